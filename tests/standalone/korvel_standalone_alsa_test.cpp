// korvel_standalone on ALSA, its default back-end: notes held on the
// editor's keyboards (under a private Xvfb) reach the PCM device
// of the test's own ALSA configuration, which writes what it gets into a
// file; ALSA's null device runs and ends cleanly; no sound card ends in the
// device-error path with exit status 1. The machines running these tests
// have no sound card and no sequencer, so MIDI input is off here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "standalone/standalone_main.hpp"
#include "tests/standalone/window_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/plugin_pitch.hpp"
#include "tests/support/signal.hpp"
#include "tests/support/x11_host.hpp"
#include "tests/support/xvfb.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr double kRate = 48000.0;

class KorvelOnAlsa : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("korvel-standalone-alsa-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "presets");
    raw_ = (dir_ / "out.raw").string();
    // "default" writes what it is given into a file, through the null device.
    std::ofstream(dir_ / "file.conf") << "pcm.!default { type file slave.pcm \"sink\" file \"" +
                                             raw_ + "\" format \"raw\" }\npcm.sink { type null }\n";
    std::ofstream(dir_ / "none.conf") << "pcm.!default { type hw card 31 }\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Env env(std::optional<std::string> conf, std::optional<std::string> display) const {
    return {{"DISPLAY", std::move(display)},
            {"ALSA_CONFIG_PATH", conf ? std::optional((dir_ / *conf).string()) : std::nullopt},
            {"JACK_DEFAULT_SERVER", "korvel-absent-" + std::to_string(getpid())},
            {"JACK_NO_START_SERVER", "1"},
            {"KORVEL_PRESETS", (dir_ / "presets").string()}};
  }
  static std::vector<std::string> program(std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_STANDALONE);
    return args;
  }
  // The left channel of what the file device got (interleaved 32-bit floats).
  std::vector<double> recorded_left() const {
    std::ifstream in(raw_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) {
      float v = 0.0f;
      std::memcpy(&v, bytes.data() + i * 8, sizeof v);
      left[i] = v;
    }
    return left;
  }

  fs::path dir_;
  std::string raw_;
};

// With DETUNE dragged to 0, A4 held on the on-screen keyboard, then A3 on
// the computer keyboard ("h", once the click armed it), 0.8 s of sound
// each: the file gets both tones at their pitches (the voice's own tuning
// and slot 0's drift keep them within a few cents of 440 and 220 Hz; 10
// allowed, against 100 for a wrong key and far more for a wrong rate), at
// the pace of real time.
TEST_F(KorvelOnAlsa, PlaysTheEditorsKeyboardsIntoThePcmDevice) {
  Xvfb xvfb(1400, 1000);
  ASSERT_TRUE(xvfb.ok());
  ChildProcess child(program({"-r", "48000", "-p", "256"}), env("file.conf", xvfb.display()));
  ASSERT_TRUE(child.ok());
  X11Host desktop(xvfb.display(), 1, 1);
  std::uint32_t editor = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (editor == 0 && std::chrono::steady_clock::now() < until && child.running()) {
    const std::uint32_t top = desktop.find_top_level("Korvel");
    const std::uint32_t inside = top != 0 ? desktop.first_child_of(top) : 0;
    const auto g = inside != 0 ? desktop.geometry(inside) : std::nullopt;
    if (g && g->mapped) editor = inside;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(editor, 0u) << child.err();
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  const std::uintmax_t size_then = fs::file_size(raw_);
  const auto xdo = [&](std::vector<std::string> args) { EXPECT_EQ(xvfb.xdotool(args), 0); };
  drag_detune_to_zero(xvfb, editor);
  // Waits until the device got `seconds` more of sound: the render may fall
  // behind real time under the sanitizers on a loaded machine.
  const auto wait_for_sound = [&](double seconds) {
    const std::uintmax_t from = fs::file_size(raw_);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (fs::file_size(raw_) - from < static_cast<std::uintmax_t>(seconds * kRate) * 8 &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(10ms);
  };
  // The on-screen keyboard's 22nd key (from C3) is A4.
  xdo({"mousemove", "--window", std::to_string(editor), "936", "708"});
  xdo({"mousedown", "1"});
  wait_for_sound(0.4);
  keep_screenshot(capture_window(desktop, editor), "standalone_alsa_a4_held");
  wait_for_sound(0.4);
  xdo({"mouseup", "1"});
  wait_for_sound(1.5);
  xdo({"keydown", "h"});
  wait_for_sound(0.8);
  xdo({"keyup", "h"});
  wait_for_sound(0.3);
  const std::uintmax_t size_now = fs::file_size(raw_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
  EXPECT_EQ(child.err().find("[ERROR]"), std::string::npos) << child.err();

  // Two 32-bit floats per frame. The null device under the file takes
  // samples as fast as they come: the device holds the render to real time's
  // pace (at most three periods ahead). Under the sanitizers on a loaded
  // machine the render may fall behind it, so only a floor is asked there.
  const double rate = static_cast<double>(size_now - size_then) / 8.0 / seconds;
  EXPECT_LT(rate, kRate * 1.2);
  EXPECT_GT(rate, kRate * 0.3);
  const std::vector<double> left = recorded_left();
  const auto frames = [](double s) { return static_cast<std::size_t>(s * kRate); };
  // Each note from its first sample above 1e-3; the second after the first
  // one's release has died away (a 20 ms stretch below 1e-4 RMS).
  const auto onset = [&](std::size_t from) {
    while (from < left.size() && std::fabs(left[from]) < 1e-3) ++from;
    return from;
  };
  const std::size_t a4 = onset(0);
  std::size_t quiet = a4 + frames(0.3);
  while (quiet + frames(0.02) < left.size() && rms(left, quiet, quiet + frames(0.02)) > 1e-4)
    quiet += frames(0.01);
  const std::size_t a3 = onset(quiet);
  ASSERT_LT(a3 + frames(0.5), left.size()) << "two tones";
  for (const auto& [at, hz] : {std::pair{a4, 440.0}, std::pair{a3, 220.0}}) {
    const double f = fundamental_hz(left, at + frames(0.08), at + frames(0.5), kRate, hz);
    EXPECT_NEAR(cents_between(f, hz), 0.0, 10.0) << f << " Hz";
    EXPECT_GT(db(rms(left, at, at + frames(0.3))), -50.0) << hz;
  }
}

// ALSA's own null device (from the system's configuration) runs until
// SIGTERM; a card that does not exist ends in the error path.
TEST_F(KorvelOnAlsa, NullDeviceRunsAndMissingCardFails) {
  {
    ChildProcess child(program({"-b", "alsa", "--output-device", "null"}),
                       env(std::nullopt, std::nullopt));
    ASSERT_TRUE(child.wait_for_err("[INFO] No display", 60s)) << child.err();
    std::this_thread::sleep_for(300ms);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20s), 0) << child.err();
    EXPECT_EQ(child.err().find("[ERROR]"), std::string::npos) << child.err();
  }
  std::string out, err;
  EXPECT_EQ(run_program(program({}), env("none.conf", std::nullopt), out, err, 60s), 1) << err;
  EXPECT_EQ(err.rfind("[ERROR] Could not initialize the ALSA backend: the ALSA device default "
                      "could not be opened: ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("\nKorvel: " + std::string(kDeviceErrorText) + "\n"), std::string::npos)
      << err;
}

// A JACK library without its functions (first on the library path): "auto"
// goes on to ALSA, an explicit "jack" fails with the reason.
TEST_F(KorvelOnAlsa, AnUnusableJackLibraryIsAnotherJackError) {
  Env e = env("file.conf", std::nullopt);
  e["LD_LIBRARY_PATH"] = KORVEL_NOT_JACK_DIR;
  {
    ChildProcess child(program({"-b", "auto"}), e);
    ASSERT_TRUE(child.wait_for_err("[INFO] No display", 60s)) << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20s), 0) << child.err();
    EXPECT_NE(child.err().find("[INFO] Using the ALSA backend\n"), std::string::npos)
        << child.err();
  }
  std::string out, err;
  EXPECT_EQ(run_program(program({"-b", "jack"}), e, out, err, 60s), 1) << err;
  EXPECT_EQ(err.rfind("[ERROR] Could not initialize the JACK backend: the JACK library has no "
                      "jack_client_open\n",
                      0),
            0u)
      << err;
}

}  // namespace
}  // namespace korvel::test
