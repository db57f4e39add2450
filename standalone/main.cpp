// The process entry: the arguments as texts, handed to the standalone entry.
#include <string>
#include <vector>

#include "standalone/standalone_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return korvel::standalone_main(args);
}
