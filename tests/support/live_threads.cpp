#include "tests/support/live_threads.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <optional>
#include <sstream>

namespace korvel::test {

namespace {

// The kernel's per-task flag for a task inside its exit.
constexpr unsigned long kTaskExiting = 0x4;

struct TaskStat {
  char state = '?';
  unsigned long flags = 0;
};

// The task's state and flags; nothing for a task already gone.
std::optional<TaskStat> task_stat(const std::filesystem::path& task) {
  std::ifstream file(task / "stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name is in parentheses and may hold spaces; the fields after it are
  // state, ppid, pgrp, session, tty_nr, tpgid, flags.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  fields.imbue(std::locale::classic());
  TaskStat result;
  std::string skipped;
  fields >> result.state;
  for (int i = 0; i < 5; ++i) fields >> skipped;
  if (!(fields >> result.flags)) return std::nullopt;
  return result;
}

// The names of the live tasks (not exiting, not gone) that `pick` accepts.
template <class Pick>
std::vector<std::string> thread_names(Pick pick) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const auto stat = task_stat(entry.path());
    if (!stat || (stat->flags & kTaskExiting) != 0 || !pick(*stat)) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

}  // namespace

std::vector<std::string> live_thread_names() {
  return thread_names([](const TaskStat&) { return true; });
}

std::vector<std::string> sleeping_thread_names() {
  return thread_names([](const TaskStat& stat) { return stat.state == 'S'; });
}

}  // namespace korvel::test
