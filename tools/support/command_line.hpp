// The development tools' command lines, all read one way: options by name,
// each taking one value or none, and plain arguments. --help prints the
// tool's usage on standard output and exits 0; an unknown option, a missing
// value or a bad one is named in one line on standard error and exits with
// kUsageError. Numbers are read in any locale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::tools {

inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsageError = 2;

struct Option {
  std::string_view name;  // with its dashes: "--jobs"
  bool takes_value = true;
  std::function<void(std::string_view value)> take;  // value empty without one
};

class CommandLine {
 public:
  CommandLine(std::string_view tool, std::string_view usage) : tool_(tool), usage_(usage) {}

  // Reads argv against the options, in order; the plain arguments go to
  // `plain`, or are refused when it is null.
  void read(int argc, char** argv, const std::vector<Option>& options,
            std::vector<std::string>* plain = nullptr) const;

  // "tool: message" on standard error, then exits with kUsageError.
  [[noreturn]] void fail(std::string_view message) const;

  // The option's value as a whole number in [min, max], or fail.
  long whole(std::string_view option, std::string_view text, long min, long max) const;
  // The option's value as a finite number, or fail.
  double number(std::string_view option, std::string_view text) const;

  // Fails unless `file` names something in a folder that exists (the
  // current folder for a bare name): called before any work, so that a
  // tool never works for nothing.
  void require_output_folder(std::string_view option, const std::filesystem::path& file) const;

 private:
  std::string tool_;
  std::string usage_;
};

}  // namespace korvel::tools
