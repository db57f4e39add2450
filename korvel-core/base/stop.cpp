/*
 * Reports a fatal message, printed by length since a view need not be null-terminated, then
 * aborts.
 */
#include "korvel-core/base/stop.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvel {

void stop(std::string_view message) {
  std::fprintf(stderr, "korvel: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvel
