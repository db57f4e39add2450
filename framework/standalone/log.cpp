/*
 * Builds the whole line first, so that one write carries tag, text and newline, and flushes it
 * before returning.
 */
#include "framework/standalone/log.hpp"

#include <cstdio>
#include <string>

namespace fw::standalone {

void log(LogLevel level, std::string_view text) {
  const char* tag = level == LogLevel::info ? "INFO" : level == LogLevel::warn ? "WARN" : "ERROR";
  std::string line = std::string("[") + tag + "] ";
  line.append(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace fw::standalone
