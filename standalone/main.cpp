// The process entry: the arguments as texts, handed to the standalone entry.
#include <string>
#include <vector>

#include "standalone/standalone_main.hpp"

// For the leak checker of the sanitizer builds (unused elsewhere): the JACK
// client library keeps allocations of its own after a client that failed to
// open.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjack.so";
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return korvel::standalone_main(args);
}
