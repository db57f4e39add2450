// Our CLAP host loads the test instrument's built bundle (installed into a
// scratch folder by the install step) and drives it the way hosts do, and
// the way careless hosts do.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "framework/host_params.hpp"
#include "framework/host_state.hpp"
#include "korvel/params.hpp"
#include "tests/host/clap_test_host.hpp"
#include "tests/host/install.hpp"
#include "tests/host/running.hpp"

namespace korvel::test {
namespace {

constexpr const char* kId = "vellanor.testinstrument.synth";

clap_id host_id(std::string_view id) {
  return fw::host_id_from_string(id);
}

// Installs the built bundle into a scratch folder once, through the build's
// install step, and opens the installed copy.
const ClapBundle& bundle() {
  // The static local makes the first caller install and open the bundle, and later tests share
  // that copy. The object is not deleted, so the library stays loaded until the process ends.
  // EXPECT stands here because gtest's ASSERT macros need a function that returns nothing; a
  // failed install shows up as a failed expectation and the code goes on.
  static const ClapBundle* opened = [] {
    const std::string path = install_test_bundle("TestInstrument.clap", "clap");
    EXPECT_FALSE(path.empty());
    return new ClapBundle(path);
  }();
  return *opened;
}

// An instance from the shared bundle that is already active and processing, so a test can send
// blocks at once. Tests of the life cycle itself use ClapInstance and make the init and activate
// calls themselves.
struct Running : ClapRunning {
  explicit Running(double rate = 48000.0, std::uint32_t max_frames = 512)
      : ClapRunning(bundle().factory(), kId, rate, max_frames) {}
};

TEST(ClapBundle, ExportsOneDescriptorWithTheIdentity) {
  const ClapBundle& b = bundle();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.entry()->clap_version.major, 1u);
  EXPECT_EQ(b.entry()->clap_version.minor, 2u);
  EXPECT_EQ(b.entry()->clap_version.revision, 2u);
  EXPECT_EQ(b.entry()->get_factory("clap.preset-discovery-factory"), nullptr);
  const clap_plugin_factory* f = b.factory();
  ASSERT_EQ(f->get_plugin_count(f), 1u);
  // The plug-in count is 1, so index 1 is the first one out of range and must give null.
  EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
  const clap_plugin_descriptor* d = f->get_plugin_descriptor(f, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 2u);
  EXPECT_EQ(d->clap_version.revision, 2u);
  EXPECT_STREQ(d->id, kId);
  EXPECT_STREQ(d->name, "Test Instrument");
  EXPECT_STREQ(d->vendor, "VELLANOR");
  EXPECT_STREQ(d->url, "");
  EXPECT_EQ(d->manual_url, nullptr);
  EXPECT_EQ(d->support_url, nullptr);
  EXPECT_STREQ(d->version, "0.2.2");
  EXPECT_STREQ(d->description, "Sine voices on the synthesizer's parameters");
  std::vector<std::string> features;
  // The array carries no length, so the walk stops at its null entry.
  for (const char* const* it = d->features; *it != nullptr; ++it) features.emplace_back(*it);
  EXPECT_EQ(features, (std::vector<std::string>{"instrument", "synthesizer", "stereo"}));
  ClapTestHost host;
  // Three refusals, each with one thing wrong: an id the factory does not have, no host, and no
  // id.
  EXPECT_EQ(f->create_plugin(f, host.host(), "vellanor.other.synth"), nullptr);
  EXPECT_EQ(f->create_plugin(f, nullptr, kId), nullptr);
  EXPECT_EQ(f->create_plugin(f, host.host(), nullptr), nullptr);
}

TEST(ClapBundle, PortsAndParametersAsHostsListThem) {
  ClapTestHost host;
  ClapInstance instance(bundle().factory(), host, kId);
  const clap_plugin* p = instance.plugin;
  ASSERT_TRUE(p->init(p));
  EXPECT_FALSE(p->init(p));  // once only
  const auto* audio = instance.ext<clap_plugin_audio_ports>(CLAP_EXT_AUDIO_PORTS);
  ASSERT_NE(audio, nullptr);
  // The second argument asks for inputs when true. The instrument has one audio output and no
  // audio input; for the note ports below it is the other way round.
  EXPECT_EQ(audio->count(p, true), 0u);
  ASSERT_EQ(audio->count(p, false), 1u);
  clap_audio_port_info port{};
  // The bad calls come first: an index past the end, the side without ports, and no place for the
  // answer.
  EXPECT_FALSE(audio->get(p, 1, false, &port));
  EXPECT_FALSE(audio->get(p, 0, true, &port));
  EXPECT_FALSE(audio->get(p, 0, false, nullptr));
  ASSERT_TRUE(audio->get(p, 0, false, &port));
  EXPECT_EQ(port.id, 0u);
  EXPECT_STREQ(port.name, "Output");
  EXPECT_EQ(port.flags, CLAP_AUDIO_PORT_IS_MAIN);
  EXPECT_EQ(port.channel_count, 2u);
  EXPECT_STREQ(port.port_type, "stereo");
  EXPECT_EQ(port.in_place_pair, CLAP_INVALID_ID);

  const auto* notes = instance.ext<clap_plugin_note_ports>(CLAP_EXT_NOTE_PORTS);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->count(p, false), 0u);
  ASSERT_EQ(notes->count(p, true), 1u);
  clap_note_port_info note{};
  ASSERT_TRUE(notes->get(p, 0, true, &note));
  EXPECT_STREQ(note.name, "Note Input");
  EXPECT_EQ(note.supported_dialects, CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI);
  EXPECT_EQ(note.preferred_dialect, CLAP_NOTE_DIALECT_CLAP);

  const auto* params = instance.ext<clap_plugin_params>(CLAP_EXT_PARAMS);
  // The loop below takes this count as the bound for both the plug-in and the table, so a mismatch
  // stops the test here.
  ASSERT_EQ(params->count(p), kParamCount);
  const auto& table = param_table();
  for (std::uint32_t i = 0; i < kParamCount; ++i) {
    clap_param_info info{};
    ASSERT_TRUE(params->get_info(p, i, &info));
    // Hosts list parameters by index, in the order of the table's rows, but address them by the
    // numeric id computed from the row's text id. Reordering rows changes the first and not the
    // second.
    const ParamSpec& row = table[i];
    EXPECT_EQ(info.id, host_id(row.id)) << row.id;
    EXPECT_EQ(info.name, row.name);
    EXPECT_STREQ(info.module, "");
    EXPECT_EQ(info.min_value, row.min);
    EXPECT_EQ(info.max_value, row.max);
    EXPECT_EQ(info.default_value, row.default_value);
    EXPECT_TRUE(info.flags & CLAP_PARAM_IS_AUTOMATABLE);
    // CLAP's stepped flag promises whole values, so a step of 1 is not enough: counting by 1 from
    // 0.5 gives 1.5 and 2.5. The bounds must be whole as well.
    const bool whole =
        row.step == 1 && row.min == std::trunc(row.min) && row.max == std::trunc(row.max);
    EXPECT_EQ((info.flags & CLAP_PARAM_IS_STEPPED) != 0, whole) << row.id;
    EXPECT_EQ(instance.param_value(info.id), row.default_value);
  }
  clap_param_info info{};
  EXPECT_FALSE(params->get_info(p, kParamCount, &info));
  double v = 0;
  EXPECT_FALSE(params->get_value(p, 12345, &v));
  char text[64];
  EXPECT_TRUE(params->value_to_text(p, host_id("cutoff"), 1.234, text, sizeof text));
  EXPECT_STREQ(text, "1.23");
  // The text "1.23" needs five bytes with its terminator, so a buffer of three must be refused.
  EXPECT_FALSE(params->value_to_text(p, host_id("cutoff"), 1.234, text, 3));  // too small
  EXPECT_FALSE(params->value_to_text(p, host_id("cutoff"), std::nan(""), text, sizeof text));
  // Blanks around the number are accepted, and 133.33 comes back as 133.3. The comparison is made
  // in float because 133.3 has no exact binary form.
  EXPECT_TRUE(params->text_to_value(p, host_id("tempo"), " 133.33 ", &v));
  EXPECT_FLOAT_EQ(static_cast<float>(v), 133.3f);
  EXPECT_FALSE(params->text_to_value(p, host_id("tempo"), "fast", &v));
}

TEST(ClapBundle, NotesAutomationAndBlocksOfSeveralSizes) {
  Running r;
  const clap_id volume = host_id("volume");
  EventList in;
  // The note starts at frame 5 of the block, so frames 0 to 4 must be silent and the sound must
  // begin within the block, not at its edge.
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 5, 0, 69));
  ASSERT_EQ(r.instance.process(64, &in), CLAP_PROCESS_CONTINUE);
  EXPECT_TRUE(r.instance.silent(0, 5));
  // One sine at velocity 1 and volume 7: 0.7 / sqrt(2) RMS (the first
  // samples of the cycle make up for the part of a cycle missing).
  EXPECT_NEAR(r.instance.rms(0, 5, 64), 0.7 / std::sqrt(2.0), 0.05);
  EXPECT_EQ(r.instance.audio[0], r.instance.audio[1]);
  // The note is still held, so these blocks continue it. The one-frame block measures a single
  // sample, the one right after the first 64 frames, so its result depends on where the sine
  // stands there: another key or first block length could bring it near zero. The block of 0
  // frames has to be accepted but has nothing to measure.
  for (const std::uint32_t frames : {1u, 17u, 512u, 0u, 100u}) {
    ASSERT_EQ(r.instance.process(frames), CLAP_PROCESS_CONTINUE) << frames;
    if (frames > 0) {
      EXPECT_GT(r.instance.rms(0, 0, frames), 0.1) << frames;
    }
  }
  // Automation applies before the block: volume 0 silences all of it.
  in.clear();
  in.add(EventList::param(30, volume, 0.0));
  r.instance.process(128, &in);
  EXPECT_TRUE(r.instance.silent(0, 128));
  EXPECT_EQ(r.instance.param_value(volume), 0.0);
  in.clear();
  // Volume 0 muted the note without ending it, so raising the volume makes it sound again with no
  // new note on. The note off then cuts it at frame 64 exactly, with no release tail.
  in.add(EventList::param(0, volume, 10.0));
  in.add(EventList::note(CLAP_EVENT_NOTE_OFF, 64, 0, 69));
  r.instance.process(128, &in);
  EXPECT_GT(r.instance.rms(0, 0, 64), 0.5);
  EXPECT_TRUE(r.instance.silent(64, 128));
}

TEST(ClapBundle, MidiNotesWildcardNoteOffsAndACentredBend) {
  Running r;
  EventList in;
  in.add(EventList::midi(0, 0x90, 69, 127));
  r.instance.process(256, &in);
  // A copy, since later blocks write to the same buffers. The bend cases compare against it sample
  // by sample, each on a fresh instance so that the note starts from the same state.
  const auto plain = r.instance.audio[0];
  // Centred bend (8192) leaves the pitch exactly as it was.
  {
    Running bent;
    EventList b;
    // A MIDI bend sends its low seven bits first: 0x00 and 0x40 give 64 x 128 + 0 = 8192, the
    // middle of the 14-bit range.
    b.add(EventList::midi(0, 0xE0, 0x00, 0x40));
    b.add(EventList::midi(0, 0x90, 69, 127));
    bent.instance.process(256, &b);
    EXPECT_EQ(bent.instance.audio[0], plain);
  }
  // A bend up changes it.
  {
    Running bent;
    EventList b;
    // 127 x 128 + 127 = 16383, the highest bend value.
    b.add(EventList::midi(0, 0xE0, 0x7F, 0x7F));
    b.add(EventList::midi(0, 0x90, 69, 127));
    bent.instance.process(256, &b);
    EXPECT_NE(bent.instance.audio[0], plain);
  }
  in.clear();
  // Together with the MIDI note 69 from the first block, which had no note off, three notes are
  // now held: 69 on channel 0, 60 on channel 3, and 64 on channel 5 with note id 17.
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 3, 60));
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 5, 64, 1.0, 17));
  r.instance.process(64, &in);
  // Note-offs by channel wildcard, then by note id with key and channel
  // wildcards, then everything; MIDI's note on at velocity 0 for the first.
  const struct {
    int channel, key, note_id;
    bool silent_after;
  } steps[] = {{7, -1, -1, false}, {-1, -1, 17, false}, {-1, -1, -1, true}};
  // The first step names channel 7, where no note is held, so all three go on. The second ends the
  // note with id 17 and leaves 60 and 69 sounding. The third matches whatever is left, and silence
  // follows.
  for (const auto& s : steps) {
    in.clear();
    in.add(EventList::note(CLAP_EVENT_NOTE_OFF, 0, s.channel, s.key, 0.0, s.note_id));
    r.instance.process(64, &in);
    EXPECT_EQ(r.instance.silent(0, 64), s.silent_after) << s.channel << " " << s.note_id;
  }
  // A choke with wildcards ends every held note the same way.
  in.clear();
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 2, 60));
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 9, 72));
  r.instance.process(64, &in);
  EXPECT_FALSE(r.instance.silent(0, 64));
  in.clear();
  in.add(EventList::note(CLAP_EVENT_NOTE_CHOKE, 0, -1, -1, 0.0, -1));
  r.instance.process(64, &in);
  EXPECT_TRUE(r.instance.silent(0, 64));
}

TEST(ClapBundle, StateRestoresEveryParameterBitForBit) {
  Running a;
  const auto* params = a.params();
  EventList in;
  const auto& table = param_table();
  // Distinct values on the step grid: row i at i/224 of its range.
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const ParamSpec& row = table[i];
    in.add(EventList::param(0, host_id(row.id), row.min + (row.max - row.min) * (i / 224.0)));
  }
  // The values reach the instance as events of a block, so one has to run before the state is
  // saved.
  a.instance.process(16, &in);
  MemoryOStream out(7);  // a host taking seven bytes per call
  const auto* state = a.instance.ext<clap_plugin_state>(CLAP_EXT_STATE);
  ASSERT_TRUE(state->save(a.p, out.stream()));
  // The state is JSON text. The preset name itself begins with a double quote, which JSON writes
  // as a backslash and a quote; hence the doubled escapes in the next literal.
  EXPECT_NE(out.bytes.find("\"version\": \"0.2.2\""), std::string::npos);
  EXPECT_NE(out.bytes.find("\"preset_name\": \"\\\"Init"), std::string::npos);

  // This instance has seen no parameter events, and it runs at another rate and block size, so
  // matching values can only come from the loaded state. Its stream is made with 5 where the
  // output had 7, so the two sides do not share chunk borders.
  Running b(96000.0, 256);  // restored into an active instance
  MemoryIStream stream(out.bytes, 5);
  // The count is taken just before the load, so that only the rescan caused by the load is
  // measured.
  const int rescans = b.host.rescans;
  ASSERT_TRUE(b.instance.ext<clap_plugin_state>(CLAP_EXT_STATE)->load(b.p, stream.stream()));
  EXPECT_EQ(b.host.rescans, rescans + 1);
  EXPECT_EQ(b.host.last_rescan_flags, CLAP_PARAM_RESCAN_VALUES);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    double va = 0, vb = 0;
    ASSERT_TRUE(params->get_value(a.p, host_id(table[i].id), &va));
    ASSERT_TRUE(b.params()->get_value(b.p, host_id(table[i].id), &vb));
    // Comparing the bits is stricter than comparing the numbers: 0.0 and -0.0 are equal as doubles
    // but differ here.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(va), std::bit_cast<std::uint64_t>(vb)) << table[i].id;
  }
  EXPECT_EQ(b.instance.process(64), CLAP_PROCESS_CONTINUE);
}

TEST(ClapBundle, BadStatesAreRefusedAndChangeNothing) {
  Running r;
  const auto* state = r.instance.ext<clap_plugin_state>(CLAP_EXT_STATE);
  const clap_id cutoff = host_id("cutoff");
  EventList in;
  // The value 1.5 is a marker. The bad states below that carry a cutoff give it as 2.0, some of
  // them ahead of a broken detune entry, so a load that applied values before checking the whole
  // text would show up as 2.0.
  in.add(EventList::param(0, cutoff, 1.5));
  r.instance.process(8, &in);
  const std::string partial = R"({"version": "0.2.2", "params": {"cutoff": {"f32": -2.5}}})";
  const std::string bad[] = {
      "",
      "not json",
      R"({"version": "0.2.2"})",
      R"({"params": {"cutoff": {"f32": 2.0}, "detune": {"f32": "x"}}})",
      R"({"params": {"cutoff": {"f32": 2.0}, "detune": {"f64": 1}}})",
      R"({"params": {"cutoff": {"f32": 2.0, "i32": 2}}})",
      R"({"params": {}, "extra": 1})",
      R"({"params": {"cutoff": {"f32": 2.0}}})" + std::string(1 << 20, ' '),
  };
  for (const std::string& text : bad) {
    MemoryIStream stream(text);
    // The last bad state ends in 1048576 blanks; the cut to 80 characters keeps it out of a
    // failure message.
    EXPECT_FALSE(state->load(r.p, stream.stream())) << text.substr(0, 80);
    EXPECT_EQ(r.instance.param_value(cutoff), 1.5);
  }
  MemoryIStream endless("");
  // This stream does not come to an end, so the test finishes only if the load itself stops
  // reading and refuses.
  endless.endless = true;
  EXPECT_FALSE(state->load(r.p, endless.stream()));
  // A state without most parameters sets what it has and keeps the rest.
  in.clear();
  // The partial state holds a cutoff and no detune, so a detune other than its default shows that
  // the load leaves absent parameters alone.
  in.add(EventList::param(0, host_id("detune"), 33.3));
  r.instance.process(8, &in);
  MemoryIStream stream(partial);
  ASSERT_TRUE(state->load(r.p, stream.stream()));
  EXPECT_EQ(r.instance.param_value(cutoff), -2.5);
  EXPECT_FLOAT_EQ(static_cast<float>(r.instance.param_value(host_id("detune"))), 33.3f);
  // A number beyond the float range keeps the current value; the rest loads.
  MemoryIStream huge(
      R"({"version": "0.2.2", "params": {"cutoff": {"f32": 1e39}, "detune": {"f32": 20}}})");
  // The largest float is about 3.4e38, so 1e39 does not fit. The load still succeeds: the cutoff
  // stays at the -2.5 of the state before, and detune takes its 20.
  ASSERT_TRUE(state->load(r.p, huge.stream()));
  EXPECT_EQ(r.instance.param_value(cutoff), -2.5);
  EXPECT_EQ(r.instance.param_value(host_id("detune")), 20.0);
}

TEST(ClapBundle, ReactivatesAtANewRate) {
  Running r(44100.0, 128);
  EventList in;
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 69));
  r.instance.process(128, &in);
  // CLAP's order for a new rate: stop processing, deactivate, activate, start again. An activate
  // call on an instance that is still active is refused.
  r.p->stop_processing(r.p);
  r.p->deactivate(r.p);
  ASSERT_TRUE(r.p->activate(r.p, 192000.0, 32, 2048));
  ASSERT_TRUE(r.p->start_processing(r.p));
  // Processing starts with a reset: the note is gone.
  EXPECT_EQ(r.instance.process(2048), CLAP_PROCESS_CONTINUE);
  EXPECT_TRUE(r.instance.silent(0, 2048));
  // The list still holds the note on from the start of the test, so sending it again begins a new
  // note at the new rate, in a block of the full 2048 frames.
  r.instance.process(2048, &in);
  EXPECT_GT(r.instance.rms(0, 0, 2048), 0.3);
  r.p->stop_processing(r.p);
  r.p->deactivate(r.p);
  r.instance.destroy();
}

TEST(ClapBundle, CarelessHostsGetRefusalsNotCrashes) {
  ClapTestHost host;
  ClapInstance instance(bundle().factory(), host, kId);
  const clap_plugin* p = instance.plugin;
  // Before init: nothing works, nothing breaks.
  EXPECT_EQ(p->process(p, nullptr), CLAP_PROCESS_ERROR);
  EXPECT_FALSE(p->activate(p, 48000, 1, 512));
  // This time real buffers are passed. The call reports an error, and the output must still be
  // silent, since a host may play the buffer whatever the result says.
  EXPECT_EQ(instance.process(32), CLAP_PROCESS_ERROR);
  EXPECT_TRUE(instance.silent(0, 32));
  ASSERT_TRUE(p->init(p));
  EXPECT_EQ(p->get_extension(p, nullptr), nullptr);
  EXPECT_EQ(p->get_extension(p, "clap.unknown"), nullptr);
  // Process and start before activate.
  EXPECT_FALSE(p->start_processing(p));
  EXPECT_EQ(instance.process(32), CLAP_PROCESS_ERROR);
  EXPECT_TRUE(instance.silent(0, 32));
  p->deactivate(p);
  p->reset(p);
  // Bad rates, then double activation.
  for (const double rate : {0.0, -1.0, std::nan(""), double{INFINITY}, 768000.5, 1e300})
    EXPECT_FALSE(p->activate(p, rate, 1, 512)) << rate;
  ASSERT_TRUE(p->activate(p, 48000, 1, 512));
  // The refused second call leaves the first activation in force; the blocks below run on it.
  EXPECT_FALSE(p->activate(p, 48000, 1, 512));
  // Process without start_processing, a block beyond the maximum, events
  // beyond the block, malformed and foreign events.
  EventList in;
  // The stated size covers the 16-byte header and four bytes more, so the key and velocity would
  // lie beyond the event's own end.
  auto short_note = EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 60);
  short_note.header.size = 20;
  in.add(short_note);
  auto foreign = EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 61);
  // Event types have a meaning only within their space. Outside the core space, 0, the same type
  // number need not be a note.
  foreign.header.space_id = 7;
  in.add(foreign);
  // Keys run from 0 to 127 and channels from 0 to 15, so key 200 here and channel 16 in the next
  // event are both out of range.
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 200));
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 16, 60));
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 60, 1.0, -1, 3));  // no such port
  in.add(EventList::param(0, host_id("cutoff"), std::nan("")));
  in.add(EventList::param(0, host_id("detune"), INFINITY));
  in.add(EventList::param(0, 0xDEAD, 1.0));
  EXPECT_EQ(instance.process(2000, &in), CLAP_PROCESS_CONTINUE);
  EXPECT_TRUE(instance.silent(0, 2000));  // none of those notes exists
  // Row 6 of the table is the cutoff, so moving that row means changing this index. Both
  // parameters must still have their defaults, since NaN and infinity are ignored, not clamped.
  EXPECT_EQ(instance.param_value(host_id("cutoff")), param_table()[6].default_value);
  EXPECT_EQ(instance.param_value(host_id("detune")), 12.0);
  in.clear();
  // Time 9999 lies far outside a block of 64 frames. The event is not dropped: this block stays
  // silent and the note is heard in the next one.
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 9999, 0, 69));
  instance.process(64, &in);
  EXPECT_TRUE(instance.silent(0, 64));  // the note landed after the block
  instance.process(64);
  EXPECT_FALSE(instance.silent(0, 64));
  // Output shapes: extra channels zeroed, a mono buffer zeroed.
  EXPECT_EQ(instance.process(64, nullptr, nullptr, nullptr, 6), CLAP_PROCESS_CONTINUE);
  EXPECT_FALSE(instance.silent(0, 64));
  for (std::uint32_t c = 2; c < 6; ++c)
    for (float s : instance.audio[c]) ASSERT_EQ(s, 0.0f);
  instance.process(64, nullptr, nullptr, nullptr, 1);
  EXPECT_TRUE(instance.silent(0, 64));
  instance.process(64, nullptr, nullptr, nullptr, 0);
  // Main-thread calls from another thread are refused and logged.
  host.pretend_not_main = true;
  p->deactivate(p);
  EXPECT_EQ(instance.process(16), CLAP_PROCESS_CONTINUE);  // still active
  host.pretend_not_main = false;
  EXPECT_FALSE(host.log.empty());
  // Destroy while active.
  instance.destroy();
}

TEST(ClapBundle, TheEditorsSoundApplicationReachesTheHostInOrder) {
  Running r;
  const auto* gui = r.instance.ext<clap_plugin_gui>(CLAP_EXT_GUI);
  const auto* timer = r.instance.ext<clap_plugin_timer_support>(CLAP_EXT_TIMER_SUPPORT);
  ASSERT_NE(gui, nullptr);
  ASSERT_NE(timer, nullptr);
  // The last argument asks for a floating window: only embedding into an X11 parent is offered.
  EXPECT_TRUE(gui->is_api_supported(r.p, "x11", false));
  EXPECT_FALSE(gui->is_api_supported(r.p, "x11", true));
  EXPECT_FALSE(gui->is_api_supported(r.p, "win32", false));
  std::uint32_t w = 0, h = 0;
  EXPECT_FALSE(gui->get_size(r.p, &w, &h));  // before create
  ASSERT_TRUE(gui->create(r.p, "x11", false));
  EXPECT_FALSE(gui->create(r.p, "x11", false));
  EXPECT_FALSE(gui->set_scale(r.p, 0.0));
  EXPECT_FALSE(gui->set_scale(r.p, std::nan("")));
  ASSERT_TRUE(gui->set_scale(r.p, 1.25));
  ASSERT_TRUE(gui->get_size(r.p, &w, &h));
  EXPECT_EQ(w, 500u);  // 400 x 300 logical pixels at 1.25
  EXPECT_EQ(h, 375u);
  EXPECT_FALSE(gui->can_resize(r.p));
  clap_window window{};
  window.api = "x11";
  window.x11 = 0;
  ASSERT_TRUE(gui->set_parent(r.p, &window));
  // The next line uses the first timer, so its presence is asserted and not just expected.
  ASSERT_EQ(r.host.timers.size(), 1u);
  timer->on_timer(r.p, r.host.timers[0]);  // applies the sound
  EXPECT_EQ(r.host.flush_requests, 1);
  // The host's list takes 100 events per block: the rest waits in order.
  OutputList out(100);
  const auto& table = param_table();
  std::vector<OutputList::Event> got;
  // Each parameter gives three events, and 225 x 3 = 675. At 100 events per block that takes seven
  // blocks, six full ones and one of 75; the limit of 10 ends the loop if events stop coming.
  for (int block = 0; block < 10 && got.size() < 675; ++block) {
    out.clear();
    r.instance.process(32, nullptr, &out);
    got.insert(got.end(), out.events().begin(), out.events().end());
  }
  ASSERT_EQ(got.size(), 675u);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const clap_id id = host_id(table[i].id);
    // Parameters come in table order, each as begin, value, end, so row i takes places 3i to 3i +
    // 2. A host relies on this order to record the change as one gesture.
    EXPECT_EQ(got[3 * i].type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(got[3 * i + 1].type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(got[3 * i + 2].type, CLAP_EVENT_PARAM_GESTURE_END);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[3 * i + k].param_id, id) << table[i].id;
    EXPECT_FLOAT_EQ(static_cast<float>(got[3 * i + 1].value), table[i].default_value);
  }
  // Closing the editor must also unregister its timer, or the host would go on calling it.
  gui->destroy(r.p);
  EXPECT_TRUE(r.host.timers.empty());
}

TEST(ClapBundle, EditorChangesBeyondTheQueueMakeTheHostRereadValues) {
  Running r;
  const auto* gui = r.instance.ext<clap_plugin_gui>(CLAP_EXT_GUI);
  const auto* timer = r.instance.ext<clap_plugin_timer_support>(CLAP_EXT_TIMER_SUPPORT);
  clap_window window{};
  window.api = "x11";
  // Four sound applications (4 x 675 events) while the host drains nothing.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(gui->create(r.p, "x11", false));
    ASSERT_TRUE(gui->set_parent(r.p, &window));
    // Each round opens the editor anew and gets a new timer, so the newest one is used. One tick
    // applies the sound and queues its 675 events.
    timer->on_timer(r.p, r.host.timers.back());
    gui->destroy(r.p);
  }
  EXPECT_EQ(r.host.callback_requests, 0);
  OutputList out;
  // The four rounds made 2700 events and the queue gave out 2048, so 652 did not reach the host as
  // events. The block that drains the queue also asks for a main-thread callback, because CLAP
  // allows a rescan only on the main thread.
  r.instance.process(16, nullptr, &out);
  EXPECT_EQ(out.events().size(), 2048u);  // what the queue held, in order
  EXPECT_EQ(out.events().front().type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
  EXPECT_EQ(r.host.callback_requests, 1);
  const int rescans = r.host.rescans;
  r.p->on_main_thread(r.p);
  EXPECT_EQ(r.host.rescans, rescans + 1);
  EXPECT_EQ(r.host.last_rescan_flags, CLAP_PARAM_RESCAN_VALUES);
  r.p->on_main_thread(r.p);  // reported once
  EXPECT_EQ(r.host.rescans, rescans + 1);
}

// A parameter event is a global change whatever its note id, port, channel
// and key (one DAW fills the note id with 0), and a value the host sets is in
// the next saved state whether a block ran since or not.
TEST(ClapBundle, HostValuesApplyGloballyAndReachTheNextStateAtOnce) {
  Running r;
  const auto* params = r.params();
  const auto* state = r.instance.ext<clap_plugin_state>(CLAP_EXT_STATE);
  const auto saved = [&](std::string_view id) {
    MemoryOStream out;
    EXPECT_TRUE(state->save(r.p, out.stream()));
    // Reads the value back from a complete saved state, not from the running instance. A parameter
    // that is absent or not stored as a float throws here and so fails the test.
    return std::get<float>(fw::read_host_state(out.bytes).value().params.at(std::string(id)));
  };
  const auto addressed = [](clap_id id, double value, int note_id, int port, int channel, int key) {
    clap_event_param_value e = EventList::param(0, id, value);
    e.note_id = note_id;
    e.port_index = static_cast<std::int16_t>(port);
    e.channel = static_cast<std::int16_t>(channel);
    e.key = static_cast<std::int16_t>(key);
    return e;
  };
  EventList in;
  in.add(addressed(host_id("volume"), 8.0, 0, 0, 3, 60));
  // No block runs between this flush and the save below, so the saved 8.0 shows that the flush
  // alone is enough. There is no output list, which must be accepted too.
  params->flush(r.p, in.input(), nullptr);  // active, no block since
  EXPECT_EQ(r.instance.param_value(host_id("volume")), 8.0);
  EXPECT_EQ(saved("volume"), 8.0f);
  in.clear();
  in.add(addressed(host_id("glide"), 2.5, 7, -1, -1, -1));
  in.add(addressed(host_id("cutoff"), 1.25, -1, 0, 0, 64));
  r.instance.process(32, &in);
  EXPECT_EQ(saved("glide"), 2.5f);
  EXPECT_EQ(saved("cutoff"), 1.25f);
}

TEST(ClapBundle, FlushAppliesHostChangesWhileInactive) {
  ClapTestHost host;
  ClapInstance instance(bundle().factory(), host, kId);
  const clap_plugin* p = instance.plugin;
  // The instance is initialised but not activated, so flush is the only way for a host's change to
  // get in.
  ASSERT_TRUE(p->init(p));
  const auto* params = instance.ext<clap_plugin_params>(CLAP_EXT_PARAMS);
  EventList in;
  in.add(EventList::param(0, host_id("glide"), 4.5));
  OutputList out;
  params->flush(p, in.input(), out.output());
  params->flush(p, nullptr, nullptr);
  EXPECT_EQ(instance.param_value(host_id("glide")), 4.5);
  EXPECT_TRUE(out.events().empty());  // host changes are not echoed back
  const auto* render = instance.ext<clap_plugin_render>(CLAP_EXT_RENDER);
  // With no hard real-time requirement a host may render faster than real time. Both of CLAP's
  // render modes are accepted, and a number that is neither is refused.
  EXPECT_FALSE(render->has_hard_realtime_requirement(p));
  EXPECT_TRUE(render->set(p, CLAP_RENDER_OFFLINE));
  EXPECT_TRUE(render->set(p, CLAP_RENDER_REALTIME));
  EXPECT_FALSE(render->set(p, 7));
}

}  // namespace
}  // namespace korvel::test
