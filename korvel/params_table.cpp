// The 225 rows of the parameter table.
#include <array>
#include <deque>
#include <string>

#include "korvel/params.hpp"

namespace korvel {
namespace {

// Rows 0 to 40.
constexpr ParamSpec kGlobalRows[] = {
    {"mode", "Voice Mode", 0, 6, 6, 1},
    {"octave", "Octave", 0, 5, 2, 1},
    {"waveform", "Waveform", 0, 5, 2, 1},
    {"detune", "Detune", 0, 100, 12, 0.1f},
    {"noise", "Noise", 0, 10, 0, 0.01f},
    {"noise_color", "Noise Color", 0, 1, 0, 1},
    {"cutoff", "Cutoff", -5, 5, 0.2f, 0.01f},
    {"emphasis", "Emphasis", 0, 10, 2, 0.01f},
    {"contour", "Contour Amount", 0, 10, 4.5f, 0.01f},
    {"attack", "Attack", 0, 10, 0, 0.01f},
    {"decay", "Decay", 0, 10, 3.6f, 0.01f},
    {"sustain", "Sustain", 0, 10, 5, 0.01f},
    {"release", "Contour Decay", 0, 1, 1, 1},
    {"lfo_rate", "LFO Rate", 0, 10, 3, 0.01f},
    {"mod_depth", "Mod Depth", 0, 10, 0, 0.01f},
    {"osc_mod", "Osc Mod", 0, 1, 0, 1},
    {"filter_mod", "Filter Mod", 0, 1, 0, 1},
    {"glide", "Glide", 0, 10, 0, 0.01f},
    {"volume", "Volume", 0, 10, 7, 0.01f},
    {"arp_on", "Arpeggiator", 0, 1, 0, 1},
    {"arp_mode", "Arp Direction", 0, 3, 0, 1},
    {"arp_rate", "Arp Division", 0, 5, 3, 1},
    {"arp_octaves", "Arp Octaves", 1, 3, 1, 1},
    {"arp_gate", "Arp Gate", 0.1f, 0.9f, 0.55f, 0.01f},
    {"arp_latch", "Arp Hold", 0, 1, 0, 1},
    {"arp_sync", "Arp Host Sync", 0, 1, 1, 1},
    {"tempo", "Tempo", 40, 240, 120, 0.1f},
    {"overload", "Overload", 0, 10, 0, 0.01f},
    {"mseg_enable", "Multi Stage", 0, 1, 0, 1},
    {"mseg_duration", "Envelope Duration", 0.05f, 10, 1, 0.001f},
    {"mseg_curve", "Envelope Curve", -1, 1, 0, 0.001f},
    {"mseg_mode", "Envelope Playback", 0, 2, 0, 1},
    {"mseg_attack", "Envelope AD Attack", 0, 1, 0, 0.001f},
    {"mseg_decay", "Envelope AD Decay", 0, 1, 0, 0.001f},
    {"mseg_amount", "Envelope Amount", -1, 1, 0, 0.001f},
    {"mseg_target", "Envelope Target", 1, 3, 1, 1},
    {"mseg_gridx", "Envelope X Grid", 1, 4, 3, 1},
    {"mseg_gridy", "Envelope Y Grid", 1, 6, 2, 1},
    {"mseg_snap", "Envelope Snap", 0, 1, 0, 1},
    {"mseg_brush", "Envelope Wave Brush", 1, 8, 1, 1},
    {"mseg_start", "Envelope Linked Ends", 0, 1, 0, 0.001f},
};

// Rows 161 to 224.
constexpr ParamSpec kFxRows[] = {
    {"fx_order", "FX Order", 0, 719, 0, 1},
    {"fx_eq_on", "K EQ ON", 0, 1, 0, 1},
    {"fx_eq_tilt", "K EQ Tilt", -12, 12, 0, 0.01f},
    {"fx_eq_pivot", "K EQ Pivot", 100, 10000, 900, 1},
    {"fx_eq_bass", "K EQ Bass", -12, 12, 0, 0.01f},
    {"fx_eq_q", "K EQ Q", 0.3f, 2, 0.707f, 0.001f},
    {"fx_eq_bass_q", "K EQ Bass Q", 0.3f, 2, 0.707f, 0.001f},
    {"fx_eq_low", "K EQ Low", 20, 2000, 20, 1},
    {"fx_eq_high", "K EQ High", 1000, 22000, 22000, 1},
    {"fx_eq_output", "K EQ Output", -24, 12, 0, 0.01f},
    {"fx_eq_mix", "K EQ Mix", 0, 1, 1, 0.001f},
    {"fx_eq_analog", "K EQ Analog", 0, 1, 0, 1},
    {"fx_eq_saturation", "K EQ Saturation", 0, 1, 0, 0.001f},
    {"fx_eq_low_slope", "K EQ Low Slope", 0, 4, 0, 1},
    {"fx_eq_high_slope", "K EQ High Slope", 0, 4, 0, 1},
    {"fx_infl_on", "Inflator ON", 0, 1, 0, 1},
    {"fx_infl_input", "Inflator Input", -18, 18, 0, 0.01f},
    {"fx_infl_amount", "Inflator Amount", 0, 1, 0.5f, 0.001f},
    {"fx_infl_curve", "Inflator Curve", -1, 1, 0, 0.001f},
    {"fx_infl_clip", "Inflator Clip", 0, 1, 1, 1},
    {"fx_infl_split", "Inflator Split", 0, 1, 0, 1},
    {"fx_infl_output", "Inflator Output", -24, 12, 0, 0.01f},
    {"fx_infl_mix", "Inflator Mix", 0, 1, 1, 0.001f},
    {"fx_phaser_on", "Phaser ON", 0, 1, 0, 1},
    {"fx_phaser_rate", "Phaser Rate", 0.01f, 10, 0.25f, 0.01f},
    {"fx_phaser_depth", "Phaser Depth", 0, 1, 0.65f, 0.001f},
    {"fx_phaser_freq", "Phaser Freq", 40, 8000, 1000, 1},
    {"fx_phaser_stages", "Phaser Stages", 1, 6, 4, 1},
    {"fx_phaser_feedback", "Phaser Feedback", -0.85f, 0.85f, 0.25f, 0.001f},
    {"fx_phaser_spread", "Phaser Spread", 0, 1, 0.5f, 0.001f},
    {"fx_phaser_mix", "Phaser Mix", 0, 1, 0.5f, 0.001f},
    {"fx_chorus_on", "Chorus ON", 0, 1, 0, 1},
    {"fx_chorus_mode", "Chorus Mode", 0, 2, 0, 1},
    {"fx_chorus_rate", "Chorus Rate", 0.05f, 5, 0.5f, 0.01f},
    {"fx_chorus_depth", "Chorus Depth", 0, 1, 0.65f, 0.001f},
    {"fx_chorus_width", "Chorus Width", 0, 1, 1, 0.001f},
    {"fx_chorus_mix", "Chorus Mix", 0, 1, 0.35f, 0.001f},
    {"fx_delay_on", "Stereo Delay ON", 0, 1, 0, 1},
    {"fx_delay_time_l", "Stereo Delay Time L", 0.01f, 8, 0.375f, 0.001f},
    {"fx_delay_time_r", "Stereo Delay Time R", 0.01f, 8, 0.5f, 0.001f},
    {"fx_delay_link", "Stereo Delay Link", 0, 1, 1, 1},
    {"fx_delay_sync", "Stereo Delay Sync", 0, 1, 1, 1},
    {"fx_delay_div_l", "Stereo Delay Div L", 0, 10, 3, 1},
    {"fx_delay_div_r", "Stereo Delay Div R", 0, 10, 2, 1},
    {"fx_delay_ping", "Stereo Delay Ping", 0, 1, 0, 1},
    {"fx_delay_feedback", "Stereo Delay Feedback", 0, 0.92f, 0.35f, 0.001f},
    {"fx_delay_low", "Stereo Delay Low", 20, 1000, 80, 1},
    {"fx_delay_high", "Stereo Delay High", 1000, 20000, 10000, 1},
    {"fx_delay_mod_rate", "Stereo Delay Mod Rate", 0.01f, 8, 0.25f, 0.01f},
    {"fx_delay_mod_depth", "Stereo Delay Mod Depth", 0, 10, 0, 0.001f},
    {"fx_delay_mix", "Stereo Delay Mix", 0, 1, 0.25f, 0.001f},
    {"fx_reverb_on", "Reverb ON", 0, 1, 0, 1},
    {"fx_reverb_size", "Reverb Size", 0, 1, 0.6f, 0.001f},
    {"fx_reverb_decay", "Reverb Decay", 0.2f, 12, 2.5f, 0.01f},
    {"fx_reverb_predelay", "Reverb Predelay", 0, 0.2f, 0.02f, 0.001f},
    {"fx_reverb_low", "Reverb Low", 20, 1000, 100, 1},
    {"fx_reverb_high", "Reverb High", 1000, 20000, 8000, 1},
    {"fx_reverb_width", "Reverb Width", 0, 1, 1, 0.001f},
    {"fx_reverb_mix", "Reverb Mix", 0, 1, 0.2f, 0.001f},
    {"fx_delay_width", "Stereo Delay Width", 0, 1, 1, 0.001f},
    {"fx_delay_duck", "Stereo Delay Duck", 0, 1, 0, 0.001f},
    {"fx_delay_drive", "Stereo Delay Drive", 0, 1, 0, 0.001f},
    {"fx_delay_wow", "Stereo Delay Wow", 0, 1, 0, 0.001f},
    {"fx_delay_diffusion", "Stereo Delay Diffusion", 0, 1, 0, 0.001f},
};

// Envelope point defaults: x, y, on. Points 6 to 15 sit at (i + 1) / 18,
// written with four decimals.
struct PointDefault {
  float x, y, on;
};
// The first six points are on and rise in x from 0.12 to 0.9; the ten others are off and start
// again at 0.3889, which is 7 / 18 rounded. Index order is therefore not x order over the whole
// table.
constexpr PointDefault kPointDefaults[16] = {
    {0.12f, 1, 1},    {0.28f, 0.2f, 1}, {0.45f, 0.75f, 1}, {0.62f, 0.15f, 1},
    {0.78f, 0.5f, 1}, {0.9f, 0.3f, 1},  {0.3889f, 0, 0},   {0.4444f, 0, 0},
    {0.5f, 0, 0},     {0.5556f, 0, 0},  {0.6111f, 0, 0},   {0.6667f, 0, 0},
    {0.7222f, 0, 0},  {0.7778f, 0, 0},  {0.8333f, 0, 0},   {0.8889f, 0, 0},
};

// The generated point rows follow these directly, so an added or removed row here would shift
// mseg_p0_x away from index 41, where kParamMsegPoints expects it.
static_assert(std::size(kGlobalRows) == kParamMsegPoints);
// With 64 rows from index 161 the last one lands on 224. Their order must also match FxIndex,
// which the count alone doesn't prove: kFxDelayOn is 37, so fx_delay_on has to be row 161 + 37 =
// 198.
static_assert(std::size(kFxRows) == kParamFxCount);

// Joins the literal rows and the generated ones into a single array. The generated rows hold views
// into texts, so a copied Table would still point at the strings of the one it was copied from;
// param_table builds its instance in place.
struct Table {
  std::deque<std::string> texts;  // storage of the generated ids and names
  std::array<ParamSpec, kParamCount> rows{};

  // Stores the string and returns a view of it. A deque doesn't move its elements when it grows at
  // the end; a vector can, and views of short strings kept inside the string object would then
  // dangle.
  std::string_view keep(std::string s) { return texts.emplace_back(std::move(s)); }

  // Writes the rows in index order: 41 literal rows, 16 * 3 = 48 for points, 18 * 4 = 72 for nodes
  // and 64 for effects, 225 together. The loop bounds and the index constants in params.hpp must
  // change together.
  Table() {
    std::size_t i = 0;
    for (const ParamSpec& row : kGlobalRows) rows[i++] = row;
    // Point p fills rows 41 + 3p to 43 + 3p, so the last one ends at row 88, just before
    // kParamMsegNodes.
    for (int p = 0; p < 16; ++p) {
      const std::string id = "mseg_p" + std::to_string(p);
      // The id counts from 0 and the shown name from 1: mseg_p0 is Envelope Point 1. The nodes
      // below use the same number, from 0, in both.
      const std::string name = "Envelope Point " + std::to_string(p + 1);
      const PointDefault& d = kPointDefaults[p];
      // The finer step of 0.0001 puts four-decimal defaults such as 0.3889 on the step grid; the y
      // defaults need no more than 0.001.
      rows[i++] = {keep(id + "_x"), keep(name + " x"), 0, 1, d.x, 0.0001f};
      rows[i++] = {keep(id + "_y"), keep(name + " y"), 0, 1, d.y, 0.001f};
      rows[i++] = {keep(id + "_on"), keep(name + " on"), 0, 1, d.on, 1};
    }
    // Node n fills rows 89 + 4n to 92 + 4n; the last, n = 17, ends at row 160 and the effects
    // start at 161.
    for (int n = 0; n < 18; ++n) {
      const std::string id = "mseg_n" + std::to_string(n);
      const std::string name = "Envelope Node " + std::to_string(n);
      rows[i++] = {keep(id + "_in"), keep(name + " in"), -1, 1, 0, 0.001f};
      rows[i++] = {keep(id + "_out"), keep(name + " out"), -1, 1, 0, 0.001f};
      rows[i++] = {keep(id + "_wave"), keep(name + " wave"), 0, 8, 0, 1};
      // Depth is the one node value that starts at 1; in, out and wave start at 0.
      rows[i++] = {keep(id + "_depth"), keep(name + " depth"), 0, 1, 1, 0.001f};
    }
    for (const ParamSpec& row : kFxRows) rows[i++] = row;
  }
};

}  // namespace

const std::array<ParamSpec, kParamCount>& param_table() {
  // Built on the first call, once even if several threads arrive together, and kept until the
  // program ends. The id index and the lists from param_list hold views into its text, so neither
  // rows nor texts may change afterwards.
  static const Table table;
  return table.rows;
}

}  // namespace korvel
