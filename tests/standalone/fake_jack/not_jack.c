/* A shared object named libjack.so.0 that has none of the JACK client
   library's functions: put first on the library path, it stands for a JACK
   installation the program cannot use. */
int korvel_not_jack(void) {
  return 0;
}
