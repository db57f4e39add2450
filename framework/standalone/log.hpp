// The standalone host's logger: one line per message on standard error,
// "[INFO] text", "[WARN] text" or "[ERROR] text". Never used on an audio
// thread. [main]
#pragma once

#include <string_view>

namespace fw::standalone {

enum class LogLevel { info, warn, error };

void log(LogLevel level, std::string_view text);
inline void log_info(std::string_view text) {
  log(LogLevel::info, text);
}
inline void log_warn(std::string_view text) {
  log(LogLevel::warn, text);
}
inline void log_error(std::string_view text) {
  log(LogLevel::error, text);
}

}  // namespace fw::standalone
