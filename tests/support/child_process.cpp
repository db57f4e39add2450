/*
 * Starts a program with posix_spawnp, its output going to two temporary files that can be read
 * while it runs. running() polls without blocking and records the exit status once the child is
 * reaped; signal(), wait() and wait_for_err() all go through it. A recorded status means the pid
 * is no longer ours, so nothing signals or waits on it afterwards.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace korvel::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_path(const char* tag) {
  std::string pattern = std::string("/tmp/korvel-child-") + tag + "-XXXXXX";
  // mkstemp creates the file and writes its unique name into the pattern; only the name is kept,
  // and the file stays for the child to open.
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env)
    : out_path_(temp_path("out")), err_path_(temp_path("err")) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Names listed in `env` are left out here, so a set variable doesn't appear twice and one
    // without a value disappears.
    if (env.find(name) == env.end()) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) env_strings.push_back(name + "=" + *value);
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  // The child gets a clean signal mask, whatever this test blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // A failed spawn may leave the pid unspecified; -1 makes ok() false and keeps the other methods
  // from using it.
  if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // Kills and reaps only a child whose end was not yet recorded, so no zombie remains.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

void ChildProcess::signal(int number) {
  // running() first reaps a child that has ended, so its old pid is not signalled.
  if (running()) kill(pid_, number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // -1 marks a child killed at the limit: later calls see it as ended, and a repeated wait()
      // again returns none.
      status_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pid is tested first because status_ is empty when the start failed.
  if (pid_ <= 0 || *status_ < 0) return std::nullopt;
  return status_;
}

std::string ChildProcess::out() const {
  return read_file(out_path_);
}
std::string ChildProcess::err() const {
  return read_file(err_path_);
}

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (err().find(text) != std::string::npos) return true;
    // Reads once more after the exit, since the text may have been written between the read above
    // and the program's end.
    if (!running()) return err().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> run_program(const std::vector<std::string>& argv,
                               const std::map<std::string, std::optional<std::string>>& env,
                               std::string& out, std::string& err,
                               std::chrono::milliseconds limit) {
  ChildProcess child(argv, env);
  // When the start fails, `out` and `err` keep what the caller had in them.
  if (!child.ok()) return std::nullopt;
  const auto status = child.wait(limit);
  out = child.out();
  err = child.err();
  return status;
}

}  // namespace korvel::test
