/*
 * Checks how the sound library is listed, sorted and filtered, by running the real reader on a
 * scratch folder that `KORVEL_PRESETS` points to. Each fixture test first writes files into that
 * folder, then calls `reload_sound_library` or `scan_preset_library`, which take no path and find
 * the folder through the environment. The reloaded list holds the bank's sounds first and the
 * user's after them, so `bank.count()` is the position of the first user sound, and the tests
 * slice and filter by it. The filter tests share one list, loaded once the files are in place.
 */
#include "korvel/sounds/library_listing.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "korvel/sounds/user_library.hpp"
#include "tests/support/sound_files.hpp"

namespace korvel {
namespace {

using test::default_sound;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_bytes;

namespace fs = std::filesystem;

std::vector<std::string> names_of(const std::vector<Preset>& sounds) {
  std::vector<std::string> names;
  for (const Preset& p : sounds) names.push_back(p.name);
  return names;
}

class ListingTest : public ::testing::Test {
 protected:
  // Declaration order matters: `library` is built from `scratch` and `env` from `library`, and
  // destruction runs the other way round.
  ScratchDir scratch;
  fs::path library = scratch / "Presets";
  ScopedEnv env{"KORVEL_PRESETS", library.string()};
  const BuiltinBank& bank = builtin_bank();

  void SetUp() override { fs::create_directories(library); }

  // Writes a valid sound file under `file`.
  void add_sound(const std::string& file, Preset sound) {
    // A failed assertion here returns from this helper only; the calling test goes on and is still
    // reported as failed.
    ASSERT_EQ(save_preset_file(library / file, sound), std::nullopt);
  }
};

TEST_F(ListingTest, TheTestBankIsEmbedded) {
  // The test tree's own bank: twice through the categories.
  ASSERT_EQ(bank.count(), 12u);
  EXPECT_EQ(bank.sounds().front().name, "Foundation");
  const char* order[] = {"Bass", "Lead", "Key", "Pad", "FX", "Arp"};
  for (std::size_t i = 0; i < bank.count(); ++i) {
    // Position 6 wraps round to Bass again, so the bank's Bass sounds are at 0 and 6.
    EXPECT_EQ(bank.sounds()[i].category, order[i % 6]);
    EXPECT_EQ(validate_preset(bank.sounds()[i]), std::nullopt) << bank.sounds()[i].name;
  }
}

TEST(BuiltinBankDeathTest, ABankThatCannotBeReadStopsTheProgram) {
  // The object is closed but the array is not. The missing field is the error expected, and the
  // message is matched against what the dying child process prints to stderr.
  EXPECT_DEATH(BuiltinBank("[{\"format\": 2}"),
               "validated built-in Korvel bank: missing field `name`");
}

TEST_F(ListingTest, AnEmptyOrMissingFolderListsTheBankAloneAndKeepsTheStatus) {
  // The missing folder has to come second, as nothing creates it again. `fs::remove` takes away an
  // empty directory only, which holds here because no sound was added.
  for (const bool missing : {false, true}) {
    if (missing) fs::remove(library);
    // The stale entry shows that a reload replaces the list instead of adding to it; the status
    // text shows that a reload without failures leaves the line alone.
    std::vector<Preset> entries{default_sound("stale")};
    std::string status = "Envelope saved.";
    reload_sound_library(entries, status);
    EXPECT_EQ(entries, bank.sounds());
    EXPECT_EQ(status, "Envelope saved.");
  }
}

TEST_F(ListingTest, UserSoundsFollowTheBankInNameOrder) {
  // File names and sound names sort differently (`b.korvel` holds "Bass Two", `x1.korvel` holds
  // "apple"), so an order taken from file names would fail.
  const std::pair<const char*, const char*> files[] = {
      {"b.korvel", "Bass Two"},
      {"x1.korvel", "apple"},
      {"x2.korvel", "Apple"},
      {"p.korvel", "apple pie"},
      {"e.korvel", "\xC3\x89t\xC3\xA9"},
      {"f.korvel", "fig"},
  };
  for (const auto& [file, name] : files) add_sound(file, default_sound(name));

  // Equal names after lower-casing keep the folder's listing order.
  std::vector<std::string> apples;
  // The order within a directory is up to the file system, so the expected order of the two apples
  // is read at run time, not written down.
  for (const std::string& file : test::listing_order(library)) {
    if (file == "x1.korvel") apples.push_back("apple");
    if (file == "x2.korvel") apples.push_back("Apple");
  }
  ASSERT_EQ(apples.size(), 2u);
  const std::vector<std::string> expected = {
      apples[0],  apples[1], "apple pie",
      "Bass Two", "fig",     "\xC3\x89t\xC3\xA9"};  // é sorts after f by its bytes
  EXPECT_EQ(names_of(scan_preset_library().sounds), expected);

  std::vector<Preset> entries;
  std::string status;
  reload_sound_library(entries, status);
  // This must stop the test on a mismatch: the three-iterator `std::equal` and the slice below
  // both rely on `entries` being at least as long as the bank.
  ASSERT_EQ(entries.size(), bank.count() + expected.size());
  EXPECT_TRUE(std::equal(bank.sounds().begin(), bank.sounds().end(), entries.begin()));
  EXPECT_EQ(names_of({entries.begin() + static_cast<std::ptrdiff_t>(bank.count()), entries.end()}),
            expected);
  EXPECT_EQ(status, "");
}

TEST(PresetNameOrder, LowerCasedBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  // The order is strict: "apple" and "Apple" are not before each other in either direction, which
  // makes them equal for sorting. A name that is a prefix of another comes first, as "bass" does
  // before "bass two".
  const Case cases[] = {
      {"apple", "Apple", false},
      {"Apple", "apple", false},  // equal after lower-casing
      {"Apple", "apple pie", true},
      {"apple pie", "Bass Two", true},
      {"BASS", "bass two", true},
      {"fig", "\xC3\x89t\xC3\xA9", true},
      // A final sigma (U+03C2) sorts before the ordinary one (U+03C3).
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3", true},
      {"", "a", true},
      {"a", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(preset_name_order(c.a, c.b), c.before) << c.a << " < " << c.b;
}

TEST_F(ListingTest, OnlyTheExactExtensionIsListed) {
  add_sound("listed.korvel", default_sound("Listed"));
  for (const char* ignored : {"upper.KORVEL", "mixed.Korvel", ".korvel", "noext",
                              "sound.korvel.bak", ".korvel-123-456.tmp", "trail.korvel."}) {
    // Each ignored file holds a valid sound, so only its name can keep it out. The zero failures
    // below show that such files are skipped, not counted as unreadable.
    add_sound(ignored, default_sound(ignored));
  }
  const LibraryScan scan = scan_preset_library();
  EXPECT_EQ(names_of(scan.sounds), std::vector<std::string>{"Listed"});
  EXPECT_EQ(scan.failures, 0u);
}

TEST_F(ListingTest, UnreadableFilesAreCountedInTheStatus) {
  add_sound("good.korvel", default_sound("Good"));
  write_bytes(library / "huge.korvel", std::string(300000, ' '));
  write_bytes(library / "broken.korvel", "{\"format\": 2,");
  Preset bad = default_sound("Bad");
  bad.category = "Drums";
  // Written as raw bytes because `add_sound` insists that the save succeeds. The text is well
  // formed and only the category is wrong, unlike the cut-off JSON above.
  write_bytes(library / "bad.korvel", *serialize_preset(bad));
  std::vector<Preset> entries;
  std::string status = "kept?";
  reload_sound_library(entries, status);
  // With failures the old status is overwritten; the three are huge, broken and bad, and the good
  // sound is still listed.
  EXPECT_EQ(status, "3 user preset file(s) could not be read");
  EXPECT_EQ(names_of({entries.begin() + static_cast<std::ptrdiff_t>(bank.count()), entries.end()}),
            std::vector<std::string>{"Good"});
}

// The listing in a child process, so that a reader that blocks shows as a
// failure instead of a test that never ends: the child reports the status
// line and the user sounds' names, one per line.
std::optional<std::string> reload_in_child(int deadline_ms) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  // The child inherits the environment, so it lists the same scratch folder as the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::vector<Preset> entries;
    std::string status;
    reload_sound_library(entries, status);
    std::string report = status + "\n";
    for (std::size_t i = builtin_bank().count(); i < entries.size(); ++i)
      report += entries[i].name + "\n";
    // `_exit` then ends the child without running destructors, so its copy of the fixture cleans
    // up nothing the parent still uses.
    const bool sent =
        ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string report;
  pollfd poll_fd{pipe_fds[0], POLLIN, 0};
  for (;;) {
    // The deadline applies to each wait, not to the whole listing. The child's exit also wakes the
    // poll, since the parent has closed its own write end; the read then returns 0 and ends the
    // loop.
    if (::poll(&poll_fd, 1, deadline_ms) <= 0) {
      ::kill(child, SIGKILL);
      // Replaces anything received so far, so the caller's comparison fails with a readable word.
      report = "blocked";
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return report;
}

TEST_F(ListingTest, AHostileFolderIsListedAndEachBadEntryCounted) {
  add_sound("one.korvel", default_sound("One"));
  add_sound("two.korvel", default_sound("Two", "Pad"));
  const auto hostile = test::make_hostile_files(library, "korvel", kPresetTooLarge);
  // Generous: a listing of this folder takes milliseconds; only a reader
  // that blocks comes near it.
  const auto report = reload_in_child(10000);
  ASSERT_TRUE(report);
  // Each hostile entry must count exactly once, and the two good sounds must still follow in name
  // order.
  EXPECT_EQ(*report,
            std::to_string(hostile.size()) + " user preset file(s) could not be read\nOne\nTwo\n");
}

class FilterTest : public ListingTest {
 protected:
  // The base set-up creates the folder and so has to run first; the reload comes last, as files
  // added after it would not be in `entries`.
  void SetUp() override {
    ListingTest::SetUp();
    add_sound("a.korvel", default_sound("BIG BASS", "Lead"));
    Preset described = default_sound("Low End", "Key");
    described.description = "Warm bass under keys.";
    add_sound("b.korvel", described);
    add_sound("c.korvel", default_sound("\u039F\u0394\u039F\u03A3", "Bass"));  // ΟΔΟΣ
    reload_sound_library(entries, status);
  }
  std::vector<std::string> shown(std::string_view category, std::string_view search) const {
    return names_of(filtered_library_entries(entries, category, search));
  }
  std::vector<Preset> entries;
  std::string status;
};

TEST_F(FilterTest, CategoriesAndTheUserTab) {
  // A user sound of category Bass follows the bank's Bass sounds.
  EXPECT_EQ(shown("Bass", ""),
            (std::vector<std::string>{"Foundation", "Deep Current", "\u039F\u0394\u039F\u03A3"}));
  // "User" is every user sound whatever its category, and no bank sound.
  EXPECT_EQ(shown("User", ""),
            (std::vector<std::string>{"BIG BASS", "Low End", "\u039F\u0394\u039F\u03A3"}));
  EXPECT_TRUE(shown("bass", "").empty());  // the category is matched byte for byte
  // library_filter on its own: positions decide "User".
  const Preset bank_bass = bank.sounds().front();
  // The same sound is passed both times and only the position differs: with 12 bank sounds, 11 is
  // the last of the bank and 12 the first user sound.
  EXPECT_FALSE(library_filter(bank.count() - 1, bank_bass, "User", bank.count(), ""));
  EXPECT_TRUE(library_filter(bank.count(), bank_bass, "User", bank.count(), ""));
}

TEST_F(FilterTest, SearchInNameThenDescriptionLowerCased) {
  // "BIG BASS" matches by name, "Low End" only through "Warm bass" in its description.
  EXPECT_EQ(shown("User", "bass"), (std::vector<std::string>{"BIG BASS", "Low End"}));
  // Category and search must both match: "Low End" also contains "bass" but is a Key.
  EXPECT_EQ(shown("Lead", "BaSs"), (std::vector<std::string>{"BIG BASS"}));
  EXPECT_EQ(shown("Key", "under keys"), (std::vector<std::string>{"Low End"}));
  EXPECT_TRUE(shown("User", "no such sound").empty());
  // ΟΔΟΣ lower-cases with a final sigma: searching the ordinary sigma misses.
  EXPECT_TRUE(shown("User", "\u03BF\u03B4\u03BF\u03C3").empty());
  EXPECT_EQ(shown("User", "\u03BF\u03B4\u03BF\u03C2"),
            (std::vector<std::string>{"\u039F\u0394\u039F\u03A3"}));
  // The search text is lower-cased like the name, so the capitals also end in a final sigma and
  // match.
  EXPECT_EQ(shown("User", "\u039F\u0394\u039F\u03A3"),
            (std::vector<std::string>{"\u039F\u0394\u039F\u03A3"}));
}

}  // namespace
}  // namespace korvel
