// korvel_standalone on a JACK server of the test's own (the dummy driver,
// 48 kHz, 1024-frame periods, a private server name) with two clients of the
// test's own: "korvel-test-keys" sends MIDI into Korvel's port and
// "korvel-test-ears" records Korvel's outputs. The program runs under a
// private Xvfb, where the test turns DETUNE to 0 and VOICE to POLY with the
// mouse as a musician would. What it plays is held against the plug-in's
// own offline render of the same events in this process.
// test-traits: threads
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "framework/instance.hpp"
#include "graphics/font.hpp"
#include "korvel/editor/panel.hpp"
#include "korvel/engine/synth_plugin.hpp"
#include "korvel/identity.hpp"
#include "korvel/params.hpp"
#include "standalone/standalone_main.hpp"
#include "tests/standalone/jack_rig.hpp"
#include "tests/standalone/window_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/panel_image.hpp"
#include "tests/support/plugin_pitch.hpp"
#include "tests/support/signal.hpp"
#include "tests/support/x11_host.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/support/voice_render.hpp"

namespace korvel::test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriod = 1024;

// One MIDI message at a frame counted from the first one.
struct Cue {
  std::uint32_t frame;
  std::array<std::uint8_t, 3> message;
};

// The plug-in in this process, offline, with VOICE POLY, DETUNE 0 and
// otherwise its defaults, playing `cues` in periods of kPeriod frames: the left output.
std::vector<double> offline_render(const std::vector<Cue>& cues, std::size_t frames) {
  static const fw::PluginDefinition definition{
      plugin_info(), [] { return std::unique_ptr<fw::Plugin>(new SynthPlugin()); }};
  fw::PluginInstance instance(definition);
  for (const char* id : {"mode", "detune"}) {
    const auto index = instance.params().index_of_id(id);
    EXPECT_TRUE(index && instance.params().set_plain(*index, 0.0));
  }
  fw::BufferConfig config;
  config.sample_rate = kRate;
  config.max_block_size = kPeriod;
  config.mode = fw::ProcessMode::offline;
  EXPECT_TRUE(instance.activate(config));
  instance.set_process_mode(fw::ProcessMode::offline);
  instance.request_reset();
  std::vector<float> left(kPeriod), right(kPeriod);
  float* channels[] = {left.data(), right.data()};
  fw::Transport transport;
  std::vector<double> out;
  std::size_t next = 0;
  for (std::size_t at = 0; at < frames; at += kPeriod) {
    fw::PluginInstance::Block block(instance, channels, 2, kPeriod, transport);
    for (; next < cues.size() && cues[next].frame < at + kPeriod; ++next) {
      const std::uint8_t data[3] = {cues[next].message[0], cues[next].message[1],
                                    cues[next].message[2]};
      block.add(*fw::decode_midi1(static_cast<std::uint32_t>(cues[next].frame - at), data));
    }
    block.finish();
    out.insert(out.end(), left.begin(), left.end());
  }
  out.resize(frames);
  return out;
}

std::size_t frames_of(double seconds) {
  return static_cast<std::size_t>(seconds * kRate);
}

// KORVEL_RECORDINGS=<folder> keeps what the test heard, for listening.
void keep_recording(const std::string& name, const std::vector<double>& samples) {
  if (const char* dir = std::getenv("KORVEL_RECORDINGS")) {
    EXPECT_TRUE(render::write_wav(std::string(dir) + "/" + name, samples, kRate));
  }
}

double rms_dbfs(const std::vector<double>& x, double from_s, double to_s) {
  const std::size_t to = std::min(frames_of(to_s), x.size());
  EXPECT_EQ(to, frames_of(to_s)) << "a window past the recording";
  return db(std::fmax(rms(x, std::min(frames_of(from_s), to), to), 1e-12));
}

class KorvelOnJack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new Xvfb(1400, 1000);
    server = new JackServer("korvel-test-" + std::to_string(getpid()), kRate, kPeriod);
    presets = new std::string(::testing::TempDir() + "korvel-jack-presets");
    fs::create_directories(*presets);
  }
  static void TearDownTestSuite() {
    delete server;
    delete xvfb;
    fs::remove_all(*presets);
    delete presets;
  }
  void SetUp() override { ASSERT_TRUE(server->ok()) << "jackd -d dummy did not start"; }

  static std::map<std::string, std::optional<std::string>> env(const std::string& jack_server,
                                                               bool display) {
    return {{"DISPLAY", display ? std::optional(xvfb->display()) : std::nullopt},
            {"JACK_DEFAULT_SERVER", jack_server},
            {"JACK_NO_START_SERVER", "1"},
            {"KORVEL_PRESETS", *presets}};
  }
  static std::vector<std::string> program(std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_STANDALONE);
    return args;
  }
  // Waits while the program runs until `ready` holds; the program's build of
  // its voices takes a second or more (much more under the sanitizers).
  static bool wait_until(ChildProcess& child, const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && child.running()) {
      if (ready()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return ready();
  }

  static Xvfb* xvfb;
  static JackServer* server;
  static std::string* presets;
};
Xvfb* KorvelOnJack::xvfb = nullptr;
JackServer* KorvelOnJack::server = nullptr;
std::string* KorvelOnJack::presets = nullptr;

// A4 from the keys client: the tone at the offline render's pitch and level,
// its decay after the note-off, silence after all-sound-off (CC 120) while
// the key is held, and on SIGTERM exit 0 with the server still running.
TEST_F(KorvelOnJack, PlaysLikeItsOfflineRenderAndEndsOnSigterm) {
  ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
  JackProbe keys(server->name(), "korvel-test-keys", true, 0, 0);
  constexpr double kRecordingSeconds = 12;  // the script below lasts 3.9 s
  JackProbe ears(server->name(), "korvel-test-ears", false, 2, kRecordingSeconds);
  ASSERT_TRUE(keys.ok() && ears.ok());
  ChildProcess child(
      program({"-b", "jack", "--connect-jack-midi-input", keys.port_name("midi_out")}),
      env(server->name(), true));
  ASSERT_TRUE(child.ok());

  // The client "Korvel": outputs connected to the server's playback ports,
  // the MIDI input to the keys as the command line asked.
  ASSERT_TRUE(wait_until(child, [&] {
    return ears.connected(keys.port_name("midi_out"), "Korvel:midi_in");
  })) << child.err();
  EXPECT_TRUE(ears.connected("Korvel:out_1", "system:playback_1"));
  EXPECT_TRUE(ears.connected("Korvel:out_2", "system:playback_2"));
  ASSERT_TRUE(ears.connect("Korvel:out_1", ears.port_name("in_1")));
  ASSERT_TRUE(ears.connect("Korvel:out_2", ears.port_name("in_2")));

  // In the editor's window: DETUNE dragged down to 0, and VOICE clicked on
  // from MONO to POLY, where an idle voice's drift stands still (so the
  // note's pitch does not depend on how long the program ran before it).
  X11Host desktop(xvfb->display(), 1, 1);
  std::uint32_t editor = 0;
  ASSERT_TRUE(wait_until(child, [&] {
    const std::uint32_t top = desktop.find_top_level("Korvel");
    editor = top != 0 ? desktop.first_child_of(top) : 0;
    const auto g = editor != 0 ? desktop.geometry(editor) : std::nullopt;
    return g && g->mapped;
  })) << child.err();
  std::this_thread::sleep_for(300ms);
  drag_detune_to_zero(*xvfb, editor);
  EXPECT_EQ(xvfb->xdotool({"mousemove", "--window", std::to_string(editor), "190", "210"}), 0);
  EXPECT_EQ(xvfb->xdotool({"click", "1"}), 0);
  std::this_thread::sleep_for(300ms);
  // The window shows both as the panel drawn here with those values does.
  {
    const auto params = SynthParams::make_default();
    param_by_id(*params, "mode")->set_plain(0);
    param_by_id(*params, "detune")->set_plain(0);
    auto fonts = graphics::FontDatabase::with_embedded_font();
    const graphics::Pixmap expected =
        rasterise_panel(render_panel_svg(*params, PanelState{}), *fonts, 1.0);
    const Area voice{48, 194, 286, 32}, detune{60, 320, 110, 120};
    graphics::Pixmap shown = capture_window(desktop, editor);
    // The next redraws show it (within 10 s under the sanitizers).
    for (int i = 0; i < 100 && shown.width() == 1120; ++i) {
      if (pixels_differing(shown, expected, voice) + pixels_differing(shown, expected, detune) == 0)
        break;
      std::this_thread::sleep_for(100ms);
      shown = capture_window(desktop, editor);
    }
    keep_screenshot(shown, "standalone_jack_poly_detune_0");
    ASSERT_EQ(shown.width(), 1120u);
    EXPECT_EQ(pixels_differing(shown, expected, voice), 0u) << "VOICE POLY";
    EXPECT_EQ(pixels_differing(shown, expected, detune), 0u) << "DETUNE 0.0%";
  }

  // The script, each message sent live a while after the one before in the
  // server's frames (which a loaded machine slows down; a late message only
  // makes the next gap longer) with its period noted, then rendered offline.
  const std::vector<std::pair<double, std::array<std::uint8_t, 3>>> script = {
      {0.0, {0x90, 69, 100}},  // A4
      {1.0, {0x80, 69, 0}},    // released
      {1.5, {0x90, 69, 100}},  // again
      {0.5, {0xB0, 120, 0}},   // all sound off, the key still held
      {0.6, {0x80, 69, 0}},
  };
  // The recording starts with it: the program's start and the window's
  // changes before, which a loaded machine can stretch well past the
  // recording's length, take none of it.
  const std::optional<std::uint32_t> recording = ears.start_recording();
  ASSERT_TRUE(recording);
  std::vector<Cue> cues;
  const auto wait_after_last = [&](double seconds) {
    while (keys.last_period() - cues.back().frame < frames_of(seconds))
      std::this_thread::sleep_for(2ms);
  };
  for (const auto& [after, message] : script) {
    if (!cues.empty()) wait_after_last(after);
    const auto sent = keys.send(message);
    ASSERT_TRUE(sent);
    cues.push_back({*sent, message});
  }
  wait_after_last(0.3);
  // Under the thread sanitizer the program renders several times slower
  // than real time and the server drops its periods: there only the run
  // itself (ports, notes sent, the end on SIGTERM) is checked.
  if (!kThreadSanitized) {
    const std::uint32_t first = cues[0].frame;
    for (Cue& c : cues) c.frame -= first;
    const double t_off = cues[1].frame / double{kRate};
    const double t_cc = cues[3].frame / double{kRate};
    const std::size_t length = cues.back().frame + frames_of(0.3);
    ASSERT_LE(first - *recording + length, frames_of(kRecordingSeconds))
        << "the script outran the recording";
    const std::vector<double> live = ears.recorded(0, first, length);
    const std::vector<double> reference = offline_render(cues, length);
    // The server runs in sync mode: no period goes unrecorded.
    EXPECT_EQ(ears.missed(), 0u);
    keep_recording("jack_live.wav", live);
    keep_recording("jack_offline.wav", reference);

    // The pitch, after the attack (the two oscillators' drifts average in
    // the measured pitch, as in the offline render); 3 cents allow for the
    // drift's walk, which the live voice may have taken further.
    const double f_live = fundamental_hz(live, frames_of(0.08), frames_of(0.3), kRate, 440.0);
    const double f_reference =
        fundamental_hz(reference, frames_of(0.08), frames_of(0.3), kRate, 440.0);
    EXPECT_NEAR(cents_between(f_live, f_reference), 0.0, 3.0)
        << f_live << " Hz live, " << f_reference << " Hz offline\n"
        << child.err() << server->log();
    // While held, the level follows the offline render's contour in 20 ms
    // steps, each within 1.5 dB of the median of its five neighbours'
    // differences: one tone, no beating of a detuned second oscillator (4 dB
    // either way with DETUNE left at 12) and no lost period, which drops one
    // or two steps at once. The difference itself is the two oscillators'
    // phase offset, whatever it was at the note-on; their drifts move it
    // slowly (up to 2 dB over half a second), which the running median takes
    // up, so the spans compared last no longer than 0.6 s.
    auto follows_offline = [&](double from, double to) {
      std::vector<double> steps;
      for (double at = from; at < to; at += 0.02)
        steps.push_back(rms_dbfs(live, at, at + 0.02) - rms_dbfs(reference, at, at + 0.02));
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto start =
            static_cast<std::ptrdiff_t>(std::min(i < 2 ? 0 : i - 2, steps.size() - 5));
        std::vector<double> near(steps.begin() + start, steps.begin() + start + 5);
        std::nth_element(near.begin(), near.begin() + 2, near.end());
        EXPECT_NEAR(steps[i], near[2], 1.5) << "at " << from + 0.02 * i << " s";
      }
    };
    follows_offline(0.1, 0.6);
    const double held = rms_dbfs(live, t_off - 0.1, t_off);
    EXPECT_GT(held, -50.0);
    // The note-off lets it decay as the offline render's does from the same
    // frame: the same 20 ms steps from 0.1 s before the note-off to 0.5 s
    // after it. (The live note-off lands wherever its MIDI event arrives,
    // and the oscillators' drifts move the level by more than the release's
    // first steps fall, so the live level alone need not fall from one step
    // to the next.) Not cut (the first step within 12 dB of the held level),
    // and far down a second later.
    follows_offline(t_off - 0.1, t_off + 0.5);
    // ...and at the same pace: half a second on, the difference has moved by
    // no more than the drifts move it (3 dB seen), twice over.
    const double held_difference = held - rms_dbfs(reference, t_off - 0.1, t_off);
    EXPECT_NEAR(
        rms_dbfs(live, t_off + 0.4, t_off + 0.5) - rms_dbfs(reference, t_off + 0.4, t_off + 0.5),
        held_difference, 6.0);
    EXPECT_GT(rms_dbfs(live, t_off, t_off + 0.05), held - 12.0);
    EXPECT_LT(rms_dbfs(live, t_off + 1.0, t_off + 1.4), held - 30.0);
    // The second note sounds; all-sound-off silences it while the key is held.
    EXPECT_GT(rms_dbfs(live, t_cc - 0.3, t_cc), -50.0) << child.err() << server->log();
    EXPECT_LT(rms_dbfs(live, t_cc + 0.05, t_cc + 0.5), -100.0);
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
  EXPECT_TRUE(server->takes_clients()) << "the server outlives the program";
  EXPECT_FALSE(ears.port_exists("Korvel:out_1"));
  EXPECT_EQ(child.err().find("[ERROR]"), std::string::npos) << child.err();
}

// A patchbay that connects each of Korvel's ports the moment it sees it
// succeeds: the client is active before its ports appear (an inactive
// client's ports refuse connections, and the voices take a second or more
// to build). The connections stay once the program runs, beside its own to
// the playback ports, and cost no warning.
TEST_F(KorvelOnJack, PortsTakeConnectionsTheMomentTheyAppear) {
  JackProbe keys(server->name(), "korvel-test-keys", true, 0, 0);
  JackProbe ears(server->name(), "korvel-test-ears", false, 2, 0);
  ASSERT_TRUE(keys.ok() && ears.ok());
  ChildProcess child(program({"-b", "jack"}), env(server->name(), false));
  ASSERT_TRUE(child.ok());
  const std::pair<std::string, std::string> wanted[] = {
      {"Korvel:out_1", ears.port_name("in_1")},
      {"Korvel:out_2", ears.port_name("in_2")},
      {keys.port_name("midi_out"), "Korvel:midi_in"},
  };
  for (const auto& [from, to] : wanted) {
    const std::string& ours = from.rfind("Korvel:", 0) == 0 ? from : to;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ears.port_exists(ours) && child.running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(200us);
    ASSERT_TRUE(ears.port_exists(ours)) << child.err();
    EXPECT_TRUE(ears.connect(from, to)) << from << " -> " << to << " refused when it appeared";
  }
  EXPECT_FALSE(child.err().find("[INFO] No display") != std::string::npos)
      << "connected only after the program was ready: the test proves nothing";
  ASSERT_TRUE(child.wait_for_err("[INFO] No display", 60s)) << child.err();
  for (const auto& [from, to] : wanted) EXPECT_TRUE(ears.connected(from, to)) << from;
  // Its own connections, which a slow run (the thread sanitizer's) may make
  // after that line.
  EXPECT_TRUE(eventually([&] { return ears.connected("Korvel:out_1", "system:playback_1"); }));
  EXPECT_TRUE(eventually([&] { return ears.connected("Korvel:out_2", "system:playback_2"); }));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
  EXPECT_EQ(child.err(), "[INFO] No display: running without a window until SIGTERM or SIGINT\n");
}

// "auto" takes a running JACK server and says so; inputs to connect earn a
// warning (the plug-in has none); SIGINT ends the run too.
TEST_F(KorvelOnJack, AutoPicksJack) {
  JackProbe ears(server->name(), "korvel-test-ears", false, 0, 0);
  ChildProcess child(program({"--backend=auto", "--connect-jack-inputs", "system:capture_1"}),
                     env(server->name(), false));
  ASSERT_TRUE(wait_until(child, [&] { return ears.port_exists("Korvel:out_1"); })) << child.err();
  // The port comes with the client; the run starts once the voices are built.
  EXPECT_TRUE(child.wait_for_err("[INFO] No display", 60s));
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
  EXPECT_EQ(child.err(),
            "[INFO] Using the JACK backend\n"
            "[WARN] The plugin has no audio inputs and no MIDI output: nothing to connect them "
            "to\n"
            "[INFO] No display: running without a window until SIGTERM or SIGINT\n");
}

// The server going away ends the run as a failure: the log, the box's text
// and exit status 1. A second server, so that the suite's keeps running.
TEST_F(KorvelOnJack, ServerGoingAwayEndsWithTheBox) {
  auto own =
      std::make_unique<JackServer>("korvel-test-gone-" + std::to_string(getpid()), kRate, kPeriod);
  ASSERT_TRUE(own->ok()) << own->log();
  ChildProcess child(program({"-bjack"}), env(own->name(), false));
  ASSERT_TRUE(child.wait_for_err("[INFO] No display", 60s)) << child.err();
  own.reset();
  EXPECT_EQ(child.wait(20s), 1) << child.err();
  const std::string err = child.err();
  EXPECT_NE(err.find("[ERROR] The JACK backend stopped\n[ERROR] The plugin failed to initialize\n"
                     "Korvel: " +
                     std::string(kDeviceErrorText) + "\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace korvel::test
