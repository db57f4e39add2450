/*
 * Starts an Xvfb process, learns its display number through a pipe, and runs xdotool against that
 * display. The constructor blocks until the number arrives, the server exits or a wait times out;
 * display_ stays empty when nothing was read. Both programs go through spawn(), without a shell.
 */
#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace korvel::test {
namespace {

// Returns -1 when the program can't be started. The pointers refer to the caller's strings, which
// need to live only for this call.
pid_t spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
            char* const* env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), env) != 0) return -1;
  return pid;
}

}  // namespace

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                "-noreset"},
               &actions, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or read() would never see end of file when the
  // server dies early.
  close(fds[1]);
  // The server writes its display number once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Each wait lasts up to 20 seconds. The number may come in pieces, so reading goes on to the
  // newline; "99\n" becomes ":99".
  while (pid_ > 0 && poll(&p, 1, 20000) > 0) {
    char buf[16];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child, so that no zombie is left and the server is gone when the destructor
    // returns.
    waitpid(pid_, nullptr, 0);
  }
}

int Xvfb::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // This process's environment with DISPLAY replaced.
  std::vector<std::string> env_strings{"DISPLAY=" + display_};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.emplace_back(*e);
  std::vector<char*> env;
  // Pointers are taken only once env_strings is complete, since a growing vector moves its
  // strings.
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  const pid_t pid = spawn(argv, nullptr, env.data());
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and gives -1, as one that did not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korvel::test
