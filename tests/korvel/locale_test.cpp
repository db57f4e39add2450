// Every text Korvel writes or reads with numbers in it, made under the C
// locale and again with a decimal-comma locale set for the whole process, as
// hosts built on Qt or GTK set the user's: the editor's frames, a sound
// file, an envelope file, the host state, the value texts and the typed
// values must not change by a byte.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// First: the engine's headers mean the threads' ::platform where the editor's
// have opened korvel::platform.
#include "korvel/engine/synth_plugin.hpp"

#include "framework/host_state.hpp"
#include "framework/instance.hpp"
#include "graphics/font.hpp"
#include "korvel/editor/mseg_ui.hpp"
#include "korvel/editor/panel.hpp"
#include "korvel/editor/value_text.hpp"
#include "korvel/envelope/envelope_files.hpp"
#include "korvel/identity.hpp"
#include "korvel/sounds/apply.hpp"
#include "korvel/sounds/bank.hpp"
#include "korvel/sounds/user_library.hpp"
#include "tests/support/comma_locale.hpp"
#include "tests/support/panel_image.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sound_files.hpp"

namespace korvel {
namespace {

using test::CommaLocale;

// Where two texts part, with some of each around it.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return "byte " + std::to_string(at) + ":\n  C:     " + a.substr(from, 100) +
         "\n  comma: " + b.substr(from, 100);
}

class CommaLocaleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { locale_ = new CommaLocale(); }
  static void TearDownTestSuite() {
    delete locale_;
    locale_ = nullptr;
  }
  void SetUp() override {
    if (!locale_->ok()) GTEST_SKIP() << "no decimal-comma locale: " << locale_->problem();
  }
  void TearDown() override { CommaLocale::leave(); }

  // `make` under the C locale and under the comma locale.
  template <class F>
  auto both(F make) {
    CommaLocale::leave();
    auto c = make();
    locale_->enter();
    auto comma = make();
    CommaLocale::leave();
    return std::make_pair(std::move(c), std::move(comma));
  }
  void expect_same_text(const std::string& what, const std::function<std::string()>& make) {
    const auto [c, comma] = both(make);
    EXPECT_FALSE(c.empty()) << what;
    EXPECT_TRUE(c == comma) << what << " differs at " << first_difference(c, comma);
  }

  void set(std::string_view id, float plain) { param_by_id(*params, id)->set_plain(plain); }

  static CommaLocale* locale_;
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
};
CommaLocale* CommaLocaleTest::locale_ = nullptr;

// The premise: the C library and iostreams really write a comma in it.
TEST_F(CommaLocaleTest, TheLocaleWritesADecimalComma) {
  const auto [c, comma] = both([] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", 1.5);
    std::ostringstream s;
    s << 2.25;
    return std::string(buf) + " " + s.str();
  });
  EXPECT_EQ(c, "1.50 2.25");
  EXPECT_EQ(comma, "1,50 2,25");
}

// A drawn multi-stage envelope with a selected point, as the envelope
// editor's golden frame has it.
void draw_an_envelope(SynthParams& p, PanelState& state) {
  const auto set = [&](std::string_view id, float v) { param_by_id(p, id)->set_plain(v); };
  set("mseg_enable", 1);
  set("mseg_snap", 1);
  set("mseg_gridx", 4);
  set("mseg_gridy", 3);
  set("mseg_amount", 0.65f);
  set("mseg_mode", 1);
  set("mseg_duration", 1.37f);
  set("mseg_n3_wave", 1);
  set("mseg_n3_depth", 0.4f);
  set("mseg_n2_out", 0.6f);
  set("mseg_n3_in", -0.5f);
  state.envelope_open = true;
  state.envelope.selected_node = 3;
}

TEST_F(CommaLocaleTest, EveryPageOfTheEditorIsTheSameFrame) {
  const std::vector<Preset>& bank = builtin_bank().sounds();
  ASSERT_GE(bank.size(), 3u);
  struct Page {
    const char* name;
    std::function<void(SynthParams&, PanelState&)> open;
  };
  const Page pages[] = {
      {"SYNTH page",
       [](SynthParams& p, PanelState& s) {
         param_by_id(p, "cutoff")->set_plain(1.37f);
         param_by_id(p, "detune")->set_plain(37.5f);
         s.hovered_control = 5;
         s.key_mask = 0b10010001;
         s.output_meter = 0.5625f;
         s.voice_meter = 0.28125f;
         s.status_line = "CUTOFF: 1.2 kHz";
       }},
      {"envelope editor", draw_an_envelope},
      {"FX page",
       [](SynthParams& p, PanelState& s) {
         for (const char* id : {"fx_eq_on", "fx_phaser_on", "fx_delay_on", "fx_reverb_on"})
           param_by_id(p, id)->set_plain(1);
         param_by_id(p, "fx_phaser_rate")->set_plain(1.55f);
         param_by_id(p, "fx_eq_tilt")->set_plain(-2.75f);
         s.fx_page = true;
         s.fx_scroll = 213.5;
       }},
      {"sound library",
       [&](SynthParams&, PanelState& s) {
         s.library_open = true;
         s.library_search = "a";
         s.library_view.assign(bank.begin(), bank.begin() + 3);
       }},
      {"save dialog",
       [](SynthParams&, PanelState& s) {
         s.save_open = true;
         s.save_name = "Pad 1,5";
         s.save_category = 3;
       }},
      {"about box", [](SynthParams&, PanelState& s) { s.about_open = true; }},
  };
  for (const Page& page : pages) {
    auto p = SynthParams::make_default();
    PanelState state;
    state.shown_name = "Init 0.5";
    page.open(*p, state);
    expect_same_text(page.name, [&] { return render_panel_svg(*p, state); });
  }
}

// The envelope editor under the comma locale as the window draws it: the
// same pixels as under C. Kept in docs/ when golden files are written, and
// where KORVEL_SCREENSHOTS names a folder.
TEST_F(CommaLocaleTest, TheEnvelopeEditorDrawsItsContour) {
  auto fonts = graphics::FontDatabase::with_embedded_font();
  ASSERT_NE(fonts, nullptr);
  PanelState state;
  state.shown_name = "Init";
  draw_an_envelope(*params, state);
  locale_->enter();
  const std::string svg = render_panel_svg(*params, state);
  const graphics::Pixmap comma = test::rasterise_panel(svg, *fonts, 1.0);
  CommaLocale::leave();
  const graphics::Pixmap c = test::rasterise_panel(render_panel_svg(*params, state), *fonts, 1.0);
  const test::ImageDifference d = test::compare_images(comma, c, 0);
  EXPECT_TRUE(d.same_size);
  EXPECT_EQ(d.pixels_over, 0u);
  if (test::updating_golden()) {
    ASSERT_TRUE(
        test::write_png(std::string(KORVEL_SOURCE_DIR) + "/docs/envelope_comma_locale.png", comma));
  }
  if (const char* dir = std::getenv("KORVEL_SCREENSHOTS")) {
    ASSERT_TRUE(test::write_png(std::string(dir) + "/envelope_comma_locale.png", comma));
  }
}

TEST_F(CommaLocaleTest, SoundFilesAreWrittenAndReadTheSame) {
  set("cutoff", -1.37f);
  set("detune", 37.5f);
  set("fx_delay_time_l", 0.3125f);
  set("mseg_p3_x", 0.123f);
  const Preset sound = preset_from_params(*params, "Bass 2,5", "Bass");
  test::ScratchDir dir;
  int round = 0;
  expect_same_text("sound file", [&] {
    const auto path = dir / ("sound" + std::to_string(++round) + ".korvel");
    const auto error = save_preset_file(path, sound);
    EXPECT_FALSE(error) << *error;
    return test::read_bytes(path);
  });
  // Read back under either locale: the same values, to the bit.
  const auto [c, comma] = both([&] { return load_preset_file(dir / "sound1.korvel"); });
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(comma) << comma.error();
  EXPECT_EQ(c.value(), comma.value());
  EXPECT_EQ(c.value().values.at("cutoff"), sound.values.at("cutoff"));
  EXPECT_EQ(c.value().values.at("mseg_p3_x"), sound.values.at("mseg_p3_x"));
  // And the whole bank.
  const auto banks = both([] { return deserialize_preset_list(embedded_bank_text()); });
  ASSERT_TRUE(banks.first && banks.second);
  EXPECT_EQ(banks.first.value(), banks.second.value());
}

TEST_F(CommaLocaleTest, EnvelopeFilesAreWrittenAndReadTheSame) {
  PanelState unused;
  draw_an_envelope(*params, unused);
  EnvelopePreset preset;
  for (auto& [id, value] : collect_envelope_values(param_list(*params)))
    preset.values.emplace(std::move(id), value);
  test::ScratchDir dir;
  int round = 0;
  expect_same_text("envelope file", [&] {
    const auto path = dir / ("shape" + std::to_string(++round) + ".korvelenv");
    const auto error = save_envelope_file(preset, path);
    EXPECT_FALSE(error) << *error;
    return test::read_bytes(path);
  });
  const auto [c, comma] = both([&] { return load_envelope_file(dir / "shape1.korvelenv"); });
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(comma) << comma.error();
  EXPECT_EQ(c.value(), comma.value());
  EXPECT_EQ(c.value(), preset);
}

struct Instance {
  fw::PluginDefinition definition{plugin_info(),
                                  [] { return std::unique_ptr<fw::Plugin>(new SynthPlugin()); }};
  fw::PluginInstance instance{definition};
};

TEST_F(CommaLocaleTest, TheHostStateIsSavedAndLoadedTheSame) {
  Instance a;
  const fw::HostParamLayer& layer = a.instance.params();
  for (std::size_t i = 0; i < layer.size(); i += 7)
    layer.set_normalized(i, 0.1 + 0.8 * static_cast<double>(i % 13) / 13.0);
  expect_same_text("host state", [&] { return fw::save_host_state(a.instance).value_or(""); });
  const std::string saved = fw::save_host_state(a.instance).value();
  // A fresh instance loads it under the comma locale to the same state.
  Instance b;
  locale_->enter();
  const auto loaded = fw::load_host_state(b.instance, saved);
  CommaLocale::leave();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(fw::save_host_state(b.instance).value_or(""), saved);
}

TEST_F(CommaLocaleTest, ValueTextsAndTypedValuesAreTheSame) {
  Instance a;
  const fw::HostParamLayer& layer = a.instance.params();
  expect_same_text("the host's value texts", [&] {
    std::string all;
    for (std::size_t i = 0; i < layer.size(); ++i) {
      const auto& range = layer.param(i).range();
      for (const double f : {0.0, 0.137, 0.5, 1.0}) {
        const double plain = range.min + f * (range.max - range.min);
        all += layer.value_text(i, plain).value_or("?");
        all += '\n';
      }
    }
    return all;
  });
  expect_same_text("the editor's value texts", [&] {
    std::string all;
    for (const auto& [id, param] : param_list(*params)) {
      all += control_value_text(*params, id);
      all += '|';
      all += fx_value_text(*params, id);
      if (id.starts_with("mseg_")) {
        all += '|';
        all += envelope_value_text(*params, id);
      }
      all += '\n';
    }
    return all;
  });
  // Typed values: a point is the decimal separator in every locale, and a
  // comma is not read as one in any.
  const std::size_t volume = layer.index_of_id("volume").value();
  const char* typed[] = {"0.5", " 0.25 ", "-3,2", "0,5", "1e-1", "+0.75", "0.5 dB", ""};
  const auto [c, comma] = both([&] {
    std::vector<std::optional<double>> read;
    for (const char* t : typed) read.push_back(layer.value_from_text(volume, t));
    return read;
  });
  EXPECT_EQ(c, comma);
  ASSERT_EQ(c.size(), std::size(typed));
  EXPECT_EQ(c[0], 0.5);
  EXPECT_EQ(c[1], 0.25);
  EXPECT_EQ(c[2], std::nullopt);
  EXPECT_EQ(c[3], std::nullopt);
  EXPECT_EQ(c[7], std::nullopt);
}

}  // namespace
}  // namespace korvel
