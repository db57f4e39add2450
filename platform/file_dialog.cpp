/*
 * Shows a file chooser through the desktop portal or, failing that, a child process whose standard
 * output is a pipe. ask() tries the portal first and spawn() second; the run loop then calls
 * readable(), which gathers the output until the pipe closes and hands over the answer. An open
 * descriptor marks a running program dialog. Children that have not exited when their dialog ends
 * go on a list that later calls collect.
 */
#include "platform/file_dialog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/portal_dialog.hpp"

extern char** environ;

namespace korvel::platform {
namespace {

// The program's path on PATH, or "" when it is not there.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // For "/usr/bin:/bin" the entries are 0 to 8 and 9 to 13; start then becomes 14, past the size
  // of 13, and the loop ends.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      struct stat st {};
      // Directories can carry the execute bit too, so the candidate must also be a regular file.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::vector<std::string> zenity_args(const std::string& program, const FileDialogRequest& r) {
  std::vector<std::string> a{program, "--file-selection", "--title=" + r.title};
  if (r.mode == FileDialogRequest::Mode::save) {
    a.push_back("--save");
    if (!r.suggested_name.empty()) a.push_back("--filename=" + r.suggested_name);
  }
  a.push_back("--file-filter=" + r.filter_name + " | *." + r.extension);
  if (r.parent != 0) a.push_back("--attach=" + std::to_string(r.parent));
  return a;
}

std::vector<std::string> kdialog_args(const std::string& program, const FileDialogRequest& r) {
  std::vector<std::string> a{program, "--title", r.title};
  if (r.parent != 0) {
    a.push_back("--attach");
    a.push_back(std::to_string(r.parent));
  }
  const bool save = r.mode == FileDialogRequest::Mode::save;
  a.push_back(save ? "--getsavefilename" : "--getopenfilename");
  // The start path is positional, so "." holds its place when no name is offered; otherwise the
  // filter would be read as the path.
  a.push_back(save && !r.suggested_name.empty() ? r.suggested_name : ".");
  // Pattern first and label second, the reverse of zenity's order: "*.korvel|Korvel sound".
  a.push_back("*." + r.extension + "|" + r.filter_name);
  return a;
}

class DesktopDialogs final : public FileDialogs {
 public:
  explicit DesktopDialogs(std::shared_ptr<FdWatch> watch) : watch_(std::move(watch)) {}
  // Terminates an open dialog program, then blocks until each listed child has exited, so none is
  // left as a zombie.
  ~DesktopDialogs() override {
    abandon();
    reap(true);
  }

  Started ask(const FileDialogRequest& request,
              std::function<void(FileDialogAnswer)> done) override {
    reap(false);
    if (busy()) return Started::busy;
    // The portal first, when the session bus has one (connected at the
    // first dialog, not when the window opens).
    if (!portal_tried_) {
      // Set before the attempt, so a session without a portal is not probed again at each dialog.
      portal_tried_ = true;
      portal_ = portal_file_dialogs(watch_, session_bus_address());
    }
    if (portal_) {
      // A portal that turns the request down later hands it to a program.
      const Started started = portal_->ask(request, [this, request, done](FileDialogAnswer answer) {
        // When a program takes over, readable() delivers the answer later; calling done here as
        // well would answer twice.
        if (answer.kind == FileDialogAnswer::Kind::failed && spawn(request, done) == Started::yes)
          return;
        done(std::move(answer));
      });
      // Both yes and busy are final; only unavailable falls through to a program.
      if (started != Started::unavailable) return started;
    }
    return spawn(request, std::move(done));
  }

  bool busy() const override { return fd_ >= 0 || (portal_ && portal_->busy()); }

  void abandon() override {
    if (portal_) portal_->abandon();
    if (fd_ < 0) return;
    // Unwatched before it is closed, since the system may give the same number to the next
    // descriptor opened.
    watch_->unwatch(fd_);
    close(fd_);
    fd_ = -1;
    kill(pid_, SIGTERM);
    // The signal does not collect the child; its pid is kept for reap().
    children_.push_back(pid_);
    pid_ = -1;
    done_ = nullptr;
  }

 private:
  // zenity or kdialog, its answer read from a pipe.
  Started spawn(const FileDialogRequest& request, std::function<void(FileDialogAnswer)> done) {
    std::vector<std::string> args;
    if (const std::string z = find_program("zenity"); !z.empty())
      args = zenity_args(z, request);
    else if (const std::string k = find_program("kdialog"); !k.empty())
      args = kdialog_args(k, request);
    else
      return Started::unavailable;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes as its
    // standard output does not inherit the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return Started::unavailable;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until the spawn call returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or the read end would never report end of output.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return Started::unavailable;
    }
    // readable() reads until EAGAIN, so a blocking descriptor would stall the UI thread there.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    if (!watch_ || !watch_->watch(fds[0], [this] { readable(); })) {
      close(fds[0]);
      kill(pid, SIGTERM);
      children_.push_back(pid);
      return Started::unavailable;
    }
    pid_ = pid;
    fd_ = fds[0];
    output_.clear();
    save_ = request.mode == FileDialogRequest::Mode::save;
    extension_ = request.extension;
    done_ = std::move(done);
    return Started::yes;
  }

  void readable() {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        // Output past the cap is still read but dropped, so the program cannot block on a full
        // pipe.
        if (output_.size() < 65536) output_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;  // more to come
      break;                                 // end of output
    }
    watch_->unwatch(fd_);
    close(fd_);
    fd_ = -1;
    int status = 0;
    // The pipe can close shortly before the process exits. WNOHANG avoids waiting for it; the
    // answer is then judged by its output alone and the pid is left to reap().
    const bool exited = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!exited) children_.push_back(pid_);
    pid_ = -1;
    while (!output_.empty() && (output_.back() == '\n' || output_.back() == '\r'))
      output_.pop_back();
    FileDialogAnswer answer;
    // A dialog that exits with a failure or prints nothing was cancelled.
    if ((!exited || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) && !output_.empty() &&
        output_.find('\n') == std::string::npos) {
      answer.kind = FileDialogAnswer::Kind::chosen;
      answer.path = save_ ? with_extension(output_, extension_) : output_;
    }
    // The callback is moved out and the dialog's state already cleared, so done may call ask()
    // again at once.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(answer));
  }

  // Collects dialog programs that outlived their answer.
  void reap(bool wait) {
    for (auto it = children_.begin(); it != children_.end();) {
      // Zero means still running, which only WNOHANG can return; a collected child and an error
      // both drop the entry.
      if (waitpid(*it, nullptr, wait ? 0 : WNOHANG) != 0)
        it = children_.erase(it);
      else
        ++it;
    }
  }

  std::shared_ptr<FdWatch> watch_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  bool save_ = false;
  std::string extension_;
  std::function<void(FileDialogAnswer)> done_;
  std::vector<pid_t> children_;
  bool portal_tried_ = false;
  std::unique_ptr<FileDialogs> portal_;
};

}  // namespace

// The comparison is case-sensitive and replaces nothing: with "korvel", "a.korvel" is unchanged,
// "a.txt" becomes "a.txt.korvel" and "a.KORVEL" becomes "a.KORVEL.korvel".
std::string with_extension(const std::string& path, const std::string& extension) {
  const std::string suffix = "." + extension;
  if (path.size() >= suffix.size() &&
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    return path;
  return path + suffix;
}

std::unique_ptr<FileDialogs> desktop_file_dialogs(std::shared_ptr<FdWatch> watch) {
  return std::make_unique<DesktopDialogs>(std::move(watch));
}

}  // namespace korvel::platform
