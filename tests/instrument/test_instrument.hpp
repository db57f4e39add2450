// A small instrument for the framework's tests and bundles: the
// synthesizer's 225 parameters and sound name, one sine voice per held key
// at `volume` / 10, pitch bend of two semitones, and an editor without a
// window whose first timer tick applies a sound (one gesture per parameter).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/plugin.hpp"
#include "korvel/params.hpp"

namespace korvel::test {

// What the instrument saw, for in-process tests.
struct InstrumentLog {
  std::atomic<int> initializes{0};
  std::atomic<int> resets{0};
  std::atomic<int> deactivates{0};
  std::atomic<int> blocks{0};
  std::atomic<float> sample_rate{0.0f};
  std::atomic<std::uint32_t> max_block_size{0};
  std::atomic<int> last_mode{-1};
  std::atomic<bool> flush_to_zero_in_process{true};
};

class TestInstrument final : public fw::Plugin {
 public:
  static constexpr std::size_t kVoices = 16;

  explicit TestInstrument(std::shared_ptr<InstrumentLog> log = std::make_shared<InstrumentLog>());

  fw::HostParamSet host_params() override;
  std::unique_ptr<fw::PluginEditor> create_editor() override;
  bool initialize(const fw::AudioLayout& layout, const fw::BufferConfig& config) override;
  void reset() override;
  fw::ProcessStatus process(const fw::AudioOutput& output,
                            const fw::ProcessContext& context) noexcept override;
  void deactivate() override;
  // States without a version name the volume "level".
  void migrate_host_state(fw::HostState& state) override;
  std::map<std::string, std::string> serialize_fields() const override;
  void deserialize_fields(const std::map<std::string, std::string>& fields) override;

  const std::shared_ptr<SynthParams>& params() const { return params_; }
  int sounding() const;

 private:
  struct Voice {
    bool on = false;
    std::uint8_t channel = 0;
    std::uint8_t key = 0;
    float velocity = 0.0f;
    double phase = 0.0;  // cycles
  };
  void handle(const fw::NoteEvent& event);
  void render(const fw::AudioOutput& output, std::uint32_t from, std::uint32_t to);

  std::shared_ptr<InstrumentLog> log_;
  std::shared_ptr<SynthParams> params_;
  double sample_rate_ = 48000.0;  // Hz
  float bend_ = 0.0f;             // -1..1
  std::array<Voice, kVoices> voices_{};
};

// The instrument's identity ("vellanor.testinstrument.synth"). [any]
const fw::PluginInfo& test_instrument_info();

}  // namespace korvel::test
