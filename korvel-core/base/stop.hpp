// Stopping the program on a broken internal invariant (a bug, never data).
#pragma once

#include <string_view>

namespace korvel {

// Prints the message to standard error and aborts. [any]
[[noreturn]] void stop(std::string_view message);

}  // namespace korvel
