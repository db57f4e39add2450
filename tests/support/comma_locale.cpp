#include "tests/support/comma_locale.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <system_error>

#include "tests/support/child_process.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace korvel::test {
namespace {

// glibc keeps the list it makes of LOCPATH's folders when it loads a locale
// from there and never frees it; the leak checker is told not to count it.
struct LeaksIgnored {
#if defined(__SANITIZE_ADDRESS__)
  LeaksIgnored() {
    __lsan_disable();
  }
  ~LeaksIgnored() {
    __lsan_enable();
  }
#endif
};

}  // namespace

CommaLocale::CommaLocale() {
  if (usable()) return;
  char folder_template[] = "/tmp/korvel-locale-XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (folder == nullptr) {
    problem_ = "cannot create a folder for the generated locale";
    return;
  }
  folder_ = folder;
  std::string out, err;
  const auto status =
      run_program({"localedef", "-i", "de_DE", "-f", "UTF-8", (folder_ / name_).string()}, {}, out,
                  err, std::chrono::seconds(120));
  // localedef also answers 1 for warnings about the sources; what counts is
  // whether the locale loads.
  ::setenv("LOCPATH", folder_.c_str(), 1);
  if (usable()) return;
  ::unsetenv("LOCPATH");
  if (!status) {
    problem_ =
        "localedef could not be run (the Debian package libc-bin has it, and locales the "
        "sources it needs): no decimal-comma locale can be made";
  } else {
    problem_ = "localedef -i de_DE -f UTF-8 gave no usable locale (status " +
               std::to_string(*status) + "; is the Debian package locales installed?): " + err;
  }
}

CommaLocale::~CommaLocale() {
  leave();
  if (!folder_.empty()) {
    ::unsetenv("LOCPATH");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

bool CommaLocale::usable() const {
  [[maybe_unused]] const LeaksIgnored ignored;
  if (std::setlocale(LC_ALL, name_.c_str()) == nullptr) return false;
  const bool comma = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
  std::setlocale(LC_ALL, "C");
  return comma;
}

void CommaLocale::enter() const {
  [[maybe_unused]] const LeaksIgnored ignored;
  std::locale::global(std::locale(name_));  // names the C library's locale too
  std::setlocale(LC_ALL, name_.c_str());
}

void CommaLocale::leave() {
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
}

}  // namespace korvel::test
