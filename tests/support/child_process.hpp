// A program started by a test: its own environment changes, standard output
// and error gathered into files of the test's own, a signal sent when the
// test asks, and its exit status waited for with a time limit (then killed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

class ChildProcess {
 public:
  // `env`: variables set (a value) or removed (none) over this process's
  // environment. ok() is false when the program could not be started.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~ChildProcess();  // kills a program still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  void signal(int number);
  // The exit status (128 + the signal for a killed program); none when it
  // did not end within `limit` (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds limit);
  // What the program wrote so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard error holds `text`; false after `limit`.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// Runs a program to its end (at most `limit`) and returns its status.
std::optional<int> run_program(const std::vector<std::string>& argv,
                               const std::map<std::string, std::optional<std::string>>& env,
                               std::string& out, std::string& err,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace korvel::test
