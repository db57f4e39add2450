// The owner of the test programs' precompiled headers; it runs no test.
int main() {
  return 0;
}
