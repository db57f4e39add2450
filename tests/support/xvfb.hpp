// A private X server for tests that need a display: Xvfb on a free display
// number (it picks one itself), started by the test and stopped with it; and
// xdotool run against it with an argument vector.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvel::test {

class Xvfb {
 public:
  // Starts `Xvfb -displayfd` with one 24-bit screen of the given size; ok()
  // is false when Xvfb is not installed or did not start.
  explicit Xvfb(int width = 2400, int height = 1600);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

  // Runs xdotool with these arguments on this display; its exit status.
  int xdotool(const std::vector<std::string>& args) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace korvel::test
