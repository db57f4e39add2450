// A locale that writes numbers with a decimal comma (German, de_DE.UTF-8),
// for the tests that hold the program's numbers to one form whatever locale
// the host process runs under. Where the machine lacks it, it is generated
// with localedef into a folder of the test's own and found through LOCPATH.
#pragma once

#include <filesystem>
#include <string>

namespace korvel::test {

class CommaLocale {
 public:
  CommaLocale();
  // Back to the C locale; removes a generated locale.
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // Whether the locale can be entered; otherwise why not.
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // Sets the locale for the whole process as a host does: setlocale for the
  // C library (printf, strtod, isalpha...) and the C++ global locale
  // (iostreams). leave() sets both back to C.
  void enter() const;
  static void leave();

 private:
  bool usable() const;

  std::string name_ = "de_DE.UTF-8";
  std::filesystem::path folder_;  // the generated locale's, or empty
  std::string problem_;
};

}  // namespace korvel::test
