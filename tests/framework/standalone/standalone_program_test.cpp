// The standalone program as a process (around the test instrument): exit
// statuses of the command line's outcomes, the ALSA back-end on a device of
// the test's own ALSA configuration, the error path when no device opens,
// the dummy back-end and "auto" falling back, each ended by SIGTERM. No X
// display and no JACK server are reachable here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "standalone/standalone_main.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kBox =
    "Test Instrument: The audio device could not be opened. Close applications using the device "
    "and try again, or load Korvel in your DAW.\n";

class StandaloneProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvel-standalone-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    raw_ = (dir_ / "out.raw").string();
    // "default" records into a file (through the null device); "null" is listed.
    write("file.conf", "pcm.!default { type file slave.pcm \"sink\" file \"" + raw_ +
                           "\" format \"raw\" }\npcm.sink { type null }\n"
                           "pcm.null { type null hint.description \"Discard all samples\" }\n");
    // "default" is a sound card that does not exist.
    write("none.conf", "pcm.!default { type hw card 31 }\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  Env env(const std::string& alsa_conf) const {
    return {{"DISPLAY", std::nullopt},
            {"ALSA_CONFIG_PATH", (dir_ / alsa_conf).string()},
            {"JACK_DEFAULT_SERVER", "korvel-absent-" + std::to_string(getpid())},
            {"JACK_NO_START_SERVER", "1"}};
  }
  std::vector<std::string> program(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_TEST_STANDALONE);
    return args;
  }
  std::uintmax_t raw_size() const {
    std::error_code ec;
    const auto n = fs::file_size(raw_, ec);
    return ec ? 0 : n;
  }

  fs::path dir_;
  std::string raw_;
};

TEST(StandaloneText, DeviceErrorTextIsExact) {
  EXPECT_EQ(kDeviceErrorText.size(), 116u);
  EXPECT_EQ(kDeviceErrorText.back(), '.');
}

// The command line's outcomes that start nothing, and the failed starts.
TEST_F(StandaloneProgram, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    const char* conf;
    int status;
    std::string out;  // expected within standard output
    std::string err;  // expected within standard error
  };
  const std::vector<Case> cases = {
      {{"--help"}, "file.conf", 0, "Usage: korvel_test_standalone [OPTIONS]", ""},
      {{"--backend", "wasapi"}, "file.conf", 2, "", "error: invalid value 'wasapi'"},
      {{"--dpi-scale", "10"}, "file.conf", 2, "", "the DPI scale must be"},
      {{"--audio-layout", ""}, "file.conf", 0, "Available audio layouts:\n  stereo\n", ""},
      {{"-lquad"},
       "file.conf",
       2,
       "",
       "error: unknown audio layout 'quad'\n\nAvailable audio layouts:\n  stereo\n"},
      {{"--output-device="}, "file.conf", 0, "Available output devices:\n  default\n  null\n", ""},
      {{"--output-device", "hw:7"},
       "file.conf",
       2,
       "",
       "error: unknown output device 'hw:7'\n\nAvailable output devices:\n  default\n  null\n"},
      {{"--midi-input", ""}, "file.conf", 0, "Available MIDI inputs:\n", ""},
      {{},
       "none.conf",
       1,
       "",
       "[ERROR] Could not initialize the ALSA backend: the ALSA device default could not be "
       "opened: "},
      {{"-b", "alsa", "--output-device", "default"},
       "none.conf",
       1,
       "",
       "[ERROR] Could not initialize the ALSA backend: "},
      {{"-bjack"},
       "file.conf",
       1,
       "",
       "[ERROR] Could not initialize the JACK backend: the JACK server is not running\n"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    const auto status = run_program(program(c.args), env(c.conf), out, err);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_TRUE(status) << what;
    EXPECT_EQ(*status, c.status) << what << "\n" << err;
    EXPECT_NE(out.find(c.out), std::string::npos) << what << "\n" << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << what << "\n" << err;
    // The box shows exactly when the start failed, as the last line.
    const bool box = err.size() >= std::strlen(kBox) &&
                     err.compare(err.size() - std::strlen(kBox), std::string::npos, kBox) == 0;
    EXPECT_EQ(box, c.status == 1) << what << "\n" << err;
  }
}

// On ALSA the program renders at the device's pace until SIGTERM, then exits 0.
TEST_F(StandaloneProgram, AlsaRendersUntilTerminated) {
  ChildProcess child(program({"-r", "44100", "-p", "256"}), env("file.conf"));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.wait_for_err("[INFO] No display: running without a window", 10s))
      << child.err();
  // Frames of two 32-bit floats: it goes on rendering, and never ahead of
  // the device's clock. 0.3 s of frames take at least 0.3 s less the buffer
  // (3 periods) it may fill at once, and a slow machine only takes longer.
  constexpr std::uintmax_t kFrames = 13230, kBufferFrames = 3 * 256;
  const std::uintmax_t first = raw_size();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return raw_size() >= first + 8 * kFrames; })) << child.err();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), 0) << child.err();
  EXPECT_GE(seconds, static_cast<double>(kFrames - kBufferFrames) / 44100.0) << first;
  EXPECT_EQ(child.err().find("[ERROR]"), std::string::npos) << child.err();
}

TEST_F(StandaloneProgram, DummyAndAutoFallBack) {
  struct Case {
    std::vector<std::string> args;
    const char* conf;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {{"--backend", "dummy"}, "none.conf", {}},
      {{"-b", "auto"},
       "none.conf",
       {"[ERROR] Could not initialize either the JACK or the ALSA backends, falling back to the "
        "dummy audio backend: JACK: the JACK server is not running; ALSA: the ALSA device default "
        "could not be opened: ",
        "\n[ERROR] Falling back to the dummy audio backend, audio and MIDI will not work\n"}},
      {{"-b=auto"}, "file.conf", {"[INFO] Using the ALSA backend\n"}},
  };
  for (const Case& c : cases) {
    ChildProcess child(program(c.args), env(c.conf));
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.wait_for_err("[INFO] No display", 10s)) << child.err();
    std::this_thread::sleep_for(200ms);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10s), 0) << c.args[0] << "\n" << child.err();
    const std::string err = child.err();
    for (const std::string& line : c.logs) EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("could not be opened. Close"), std::string::npos) << err;  // no box
  }
}

}  // namespace
}  // namespace korvel::test
