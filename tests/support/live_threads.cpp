#include "tests/support/live_threads.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>

namespace korvel::test {

namespace {

// The kernel's per-task flag for a task inside its exit.
constexpr unsigned long kTaskExiting = 0x4;

// False for a task that is exiting or already gone.
bool live(const std::filesystem::path& task) {
  std::ifstream file(task / "stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name is in parentheses and may hold spaces; the fields after it are
  // state, ppid, pgrp, session, tty_nr, tpgid, flags.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  fields.imbue(std::locale::classic());
  std::string skipped;
  for (int i = 0; i < 6; ++i) fields >> skipped;
  unsigned long flags = 0;
  if (!(fields >> flags)) return false;
  return (flags & kTaskExiting) == 0;
}

}  // namespace

std::vector<std::string> live_thread_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (!live(entry.path())) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

}  // namespace korvel::test
