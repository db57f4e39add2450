// Fuzz target: an envelope file as a user hands it over. Reads it, validates
// it and writes it again; a valid one is applied to a fresh parameter set
// and its envelope compiled and evaluated. Beyond "no crash": every error
// names its position; a file that reads is written and read back with the
// same bits; a valid file applies without complaint, and its envelope
// compiles to 2 to 18 breakpoints with a finite level everywhere.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/envelope/envelope_files.hpp"
#include "korvel/envelope/mseg.hpp"
#include "korvel/params.hpp"
#include "tests/fuzz/fuzz_checks.hpp"

namespace {

using korvel::fuzz::ends_with_position;
using korvel::fuzz::require;

bool same_bits(const korvel::EnvelopePreset& a, const korvel::EnvelopePreset& b) {
  return a.format == b.format && korvel::fuzz::same_bits(a.values, b.values);
}

// Sets the parameters as the editor's context does, on the set it was made for.
class SettingContext final : public fw::ParamEditContext {
 public:
  explicit SettingContext(korvel::SynthParams& params) : params_(params) {}
  void begin_gesture(const fw::FloatParam&) override {}
  void set_normalized(const fw::FloatParam& param, float normalized) override {
    for (std::size_t i = 0; i < korvel::kParamCount; ++i) {
      if (&params_[i] == &param) {
        params_[i].set_normalized(normalized);
        return;
      }
    }
    std::abort();  // a parameter outside the set
  }
  void end_gesture(const fw::FloatParam&) override {}

 private:
  korvel::SynthParams& params_;
};

// One parameter set for the whole run: a valid file sets every control the
// envelope is compiled from but the four it leaves out, which stay at their
// defaults, so each run depends on its input alone.
korvel::SynthParams& params() {
  static const std::shared_ptr<korvel::SynthParams> kept = korvel::SynthParams::make_default();
  return *kept;
}

void apply_and_compile(const korvel::EnvelopePreset& preset) {
  SettingContext context(params());
  require(!korvel::apply_envelope_preset(preset, params(), context));
  const korvel::CompiledEnvelope envelope =
      korvel::compile_envelope(korvel::envelope_snapshot(params()));
  require(envelope.count >= 2 && envelope.count <= korvel::kEnvelopeBreakpointMax);
  for (int k = 0; k <= 64; ++k) {
    require(std::isfinite(korvel::evaluate_envelope(envelope, k / 64.0)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = korvel::deserialize_envelope_preset(text);
  if (!read) {
    require(ends_with_position(read.error()));
    return 0;
  }
  const korvel::EnvelopePreset& preset = read.value();
  if (const auto written = korvel::serialize_envelope_preset(preset)) {
    const auto again = korvel::deserialize_envelope_preset(*written);
    require(again.ok() && same_bits(again.value(), preset));
  }
  if (!korvel::validate_envelope_preset(preset)) apply_and_compile(preset);
  return 0;
}
