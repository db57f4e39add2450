// The plug-in as the framework drives it, whatever the host format: its
// parameters, its editor, initialize / reset / process / deactivate, and the
// host-state hooks; and the identity a bundle shows to hosts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/editor.hpp"
#include "framework/host_state.hpp"
#include "framework/param.hpp"
#include "framework/process.hpp"

namespace fw {

struct AudioLayout {
  std::uint32_t output_channels = 2;  // the main output's channel count
};

struct BufferConfig {
  float sample_rate = 48000.0f;      // Hz
  std::uint32_t max_block_size = 0;  // samples; process never gets more
  ProcessMode mode = ProcessMode::realtime;
};

// The parameters a plug-in registers with the host. `owner` keeps the
// records that the entries point to alive for as long as the wrapper lives.
struct HostParamSet {
  std::shared_ptr<const void> owner;
  std::vector<HostParamEntry> entries;
};

// The life of an instance: constructed, then initialize (activation; again
// for a new rate or block size and after a state restore while active),
// reset when processing starts or the host asks, process per block,
// deactivate, destruction. The wrapper calls initialize, reset, process and
// deactivate under its per-instance lock, so they never overlap; process and
// reset run with flush-to-zero and denormals-are-zero set.
class Plugin {
 public:
  virtual ~Plugin() = default;

  // Called once each while the wrapper is built. [main]
  virtual HostParamSet host_params() = 0;
  // Null when the plug-in has no editor.
  virtual std::unique_ptr<PluginEditor> create_editor() = 0;

  // [main]
  virtual bool initialize(const AudioLayout& layout, const BufferConfig& config) = 0;
  // [audio] or [main]
  virtual void reset() = 0;
  // Parameter changes of the block are applied before the call. [audio]
  virtual ProcessStatus process(const AudioOutput& output,
                                const ProcessContext& context) noexcept = 0;
  // [main]
  virtual void deactivate() = 0;

  // The state filter: rewrites a restored state (saved by this or an older
  // version) before the framework applies it. [main]
  virtual void migrate_host_state(HostState& state) = 0;
  // The plug-in's own saved fields, key to JSON text. [main]
  virtual std::map<std::string, std::string> serialize_fields() const = 0;
  virtual void deserialize_fields(const std::map<std::string, std::string>& fields) = 0;
};

enum class PluginFeature : std::uint8_t { instrument, synthesizer, stereo };

// What hosts see of a bundle's plug-in. Texts hold no NUL bytes.
struct PluginInfo {
  std::string_view name;
  std::string_view vendor;
  std::string_view version;  // also written into the host state
  std::string_view description;
  std::string_view clap_id;  // reverse-domain form; never changes once released
  std::string_view url;
  std::optional<std::string_view> manual_url;
  std::optional<std::string_view> support_url;
  std::span<const PluginFeature> features;
  // The VST3 class id as its 16 bytes read in text order; the VST3 wrapper
  // lays them out for the platform.
  std::array<std::uint8_t, 16> vst3_class_id{};
  std::span<const std::string_view> vst3_subcategories;
  std::string_view vst3_vendor_url;
  std::string_view vst3_vendor_email;
  // Ports: no audio input, one main output, one note input taking native
  // notes and MIDI (native preferred).
  std::uint32_t output_channels = 2;
  std::string_view output_name = "Output";
  std::string_view note_input_name = "Note Input";
};

// A bundle's plug-in: its identity and how to make an instance.
struct PluginDefinition {
  PluginInfo info;
  std::unique_ptr<Plugin> (*create)() = nullptr;
};

// Defined once in every plug-in bundle; its entry points call it. [any]
const PluginDefinition& plugin_definition();

}  // namespace fw
