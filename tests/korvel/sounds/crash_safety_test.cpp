// Writers killed at random points: every sound file is always the old or a
// new complete sound, and no saved sound is lost. KORVEL_CRASH_RUNS sets the
// number of killed writers (200 by default, a few seconds).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "korvel/sounds/library_listing.hpp"
#include "korvel/sounds/user_library.hpp"
#include "tests/support/sound_files.hpp"

namespace korvel {
namespace {

using test::default_sound;
namespace fs = std::filesystem;

int crash_runs() {
  const char* text = std::getenv("KORVEL_CRASH_RUNS");
  int runs = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), runs);
  return runs > 0 ? runs : 200;
}

std::string export_name(int run, int step) {
  return "Export " + std::to_string(run) + "." + std::to_string(step);
}
std::string saved_name(int run, int step) {
  return "Saved " + std::to_string(run) + "." + std::to_string(step);
}

// One step of a writer: replaces the exported file, then saves a new sound
// into the library; false when either fails.
bool write_step(const fs::path& exported, int run, int step) {
  Preset sound = default_sound(export_name(run, step));
  sound.description = std::string(static_cast<std::size_t>(step % 7) * 1000, 'd');  // lengths vary
  if (save_preset_file(exported, sound)) return false;
  return save_user_preset(default_sound(saved_name(run, step), "Pad")).ok();
}

// The child: writes step after step, reporting each completed save on
// `report`, until it is killed.
[[noreturn]] void write_until_killed(const fs::path& exported, int run, int report) {
  for (int step = 0;; ++step) {
    if (!write_step(exported, run, step)) ::_exit(2);
    const std::string line = saved_name(run, step) + "\n";
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
  }
}

std::size_t temporaries_in(const fs::path& folder) {
  std::size_t count = 0;
  for (const std::string& file : test::listing_order(folder)) count += file.ends_with(".tmp");
  return count;
}

TEST(CrashSafety, KilledWritersLeaveOldOrNewCompleteFilesAndLoseNoSound) {
  // In memory where the machine has it: a kill then lands anywhere in the
  // writer's code rather than almost always inside a disk sync.
  std::error_code ec;
  test::ScratchDir scratch(fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                            : fs::temp_directory_path());
  const fs::path library = scratch / "Presets";
  test::ScopedEnv env("KORVEL_PRESETS", library.string());
  const fs::path exported = scratch / "Exported.korvel";
  ASSERT_EQ(save_preset_file(exported, default_sound("Export start")), std::nullopt);
  ASSERT_TRUE(save_user_preset(default_sound("Keeper", "Key")));

  // The kill falls anywhere in the first few steps of a writer, whatever
  // this machine's file system takes for a step.
  const int probe_steps = 4;
  const auto probe_start = std::chrono::steady_clock::now();
  for (int step = 0; step < probe_steps; ++step) ASSERT_TRUE(write_step(exported, -1, step));
  const auto step_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - probe_start)
                           .count() /
                       probe_steps;
  std::uniform_int_distribution<useconds_t> delay(0, static_cast<useconds_t>(4 * step_us + 200));

  std::set<std::string> written_exports = {export_name(-1, probe_steps - 1)};
  std::set<std::string> reported = {"Keeper"};
  for (int step = 0; step < probe_steps; ++step) reported.insert(saved_name(-1, step));
  std::mt19937 random(21);
  const int runs = crash_runs();
  int killed_mid_write = 0;
  for (int run = 0; run < runs; ++run) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      write_until_killed(exported, run, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    const std::size_t temporaries_before = temporaries_in(scratch.path()) + temporaries_in(library);
    ::usleep(delay(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);

    std::string lines;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      lines.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    killed_mid_write +=
        temporaries_in(scratch.path()) + temporaries_in(library) > temporaries_before;
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
      reported.insert(lines.substr(at, end - at));
    }
    for (int step = 0; step < 1000; ++step) written_exports.insert(export_name(run, step));

    // The exported file: always there, complete, one of the versions written.
    const auto now = load_preset_file(exported);
    ASSERT_TRUE(now) << "run " << run << ": " << now.error();
    ASSERT_TRUE(written_exports.contains(now.value().name)) << now.value().name;
  }

  // Every file in the library is a complete sound; every reported save is
  // there; left-over temporaries never reach the listing.
  const LibraryScan scan = scan_preset_library();
  EXPECT_EQ(scan.failures, 0u);
  std::set<std::string> listed;
  for (const Preset& p : scan.sounds) listed.insert(p.name);
  for (const std::string& name : reported)
    EXPECT_TRUE(listed.contains(name)) << name << " was lost";
  std::size_t sound_files = 0;
  for (const std::string& file : test::listing_order(library)) {
    sound_files += file.ends_with(".korvel");
    EXPECT_TRUE(file.ends_with(".korvel") ||
                (file.starts_with(".korvel-") && file.ends_with(".tmp")))
        << file;
  }
  EXPECT_EQ(listed.size(), sound_files);
  RecordProperty("killed_writers", runs);
  RecordProperty("sounds_saved", static_cast<int>(listed.size()));
  RecordProperty("killed_mid_write", killed_mid_write);
  RecordProperty("step_us", static_cast<int>(step_us));
}

}  // namespace
}  // namespace korvel
