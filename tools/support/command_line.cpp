/*
 * Walks the arguments from left to right and hands each option's value to its callback at once, so
 * callbacks run in the order typed and may already have run when a later argument is refused. Bad
 * input ends in fail, which exits the process; the code after each check relies on that and passes
 * no error back.
 */
#include "tools/support/command_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace korvel::tools {

namespace {

std::string text_of(long v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  return std::string(digits, end);
}

}  // namespace

void CommandLine::read(int argc, char** argv, const std::vector<Option>& options,
                       std::vector<std::string>* plain) const {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help") {
      std::fputs(usage_.c_str(), stdout);
      std::exit(kSuccess);
    }
    if (!a.starts_with("-") || a == "-") {
      if (plain == nullptr) fail("unexpected argument " + std::string(a));
      plain->emplace_back(a);
      continue;
    }
    const Option* found = nullptr;
    for (const Option& o : options) {
      if (o.name == a) found = &o;
    }
    if (found == nullptr) fail("unknown option " + std::string(a) + " (--help lists them)");
    if (!found->takes_value) {
      found->take({});
      continue;
    }
    if (i + 1 >= argc) fail(std::string(a) + " needs a value");
    // The next argument is taken as it stands, even with a leading dash: --jobs -3 passes on -3.
    // The increment keeps it from being read again as an option.
    found->take(argv[++i]);
  }
}

void CommandLine::fail(std::string_view message) const {
  std::fprintf(stderr, "%s: %.*s\n", tool_.c_str(), static_cast<int>(message.size()),
               message.data());
  std::exit(kUsageError);
}

long CommandLine::whole(std::string_view option, std::string_view text, long min, long max) const {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing stops at the first character that does not fit, so the end check refuses 12x; an empty
  // text or a value too large for long sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    fail(std::string(option) + " takes a whole number from " + text_of(min) + " to " +
         text_of(max) + ", not \"" + std::string(text) + "\"");
  }
  return v;
}

double CommandLine::number(std::string_view option, std::string_view text) const {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also accepts inf and nan, which isfinite turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    fail(std::string(option) + " takes a number, not \"" + std::string(text) + "\"");
  }
  return v;
}

void CommandLine::require_output_folder(std::string_view option,
                                        const std::filesystem::path& file) const {
  // A bare name such as out.png has an empty parent path, hence the dot.
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    fail(std::string(option) + ": no folder " + folder.string());
  }
}

}  // namespace korvel::tools
