#include "korvel/sounds/user_library.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "korvel/params.hpp"
#include "korvel/sounds/files.hpp"
#include "tests/support/sound_files.hpp"

namespace korvel {
namespace {

using test::default_sound;
using test::read_bytes;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_bytes;

namespace fs = std::filesystem;

const std::string kBadName =
    "Use a preset name of 1\xE2\x80\x93"
    "64 visible characters";

// Files in a folder whose names end in ".tmp" (left-over temporaries).
std::size_t temporaries_in(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& name : test::listing_order(folder)) count += name.ends_with(".tmp");
  return count;
}

TEST(PresetLibraryDir, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> korvel_presets, xdg_data_home, home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/srv/sounds", "/data", "/home/u", "/srv/sounds"},
      {"relative/sounds", std::nullopt, std::nullopt, "relative/sounds"},  // taken as it is
      {"", "/data", "/home/u", "/data/Korvel/Presets"},                    // empty counts as unset
      {std::nullopt, "/data", "/home/u", "/data/Korvel/Presets"},
      {std::nullopt, "data", "/home/u",
       "/home/u/.local/share/Korvel/Presets"},  // XDG: not absolute
      {std::nullopt, "", "/home/u", "/home/u/.local/share/Korvel/Presets"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/Korvel/Presets"},
      {std::nullopt, std::nullopt, "home/u", std::nullopt},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // never the temporary folder
  };
  for (const Case& c : cases) {
    ScopedEnv a("KORVEL_PRESETS", c.korvel_presets);
    ScopedEnv b("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv d("HOME", c.home);
    const auto dir = preset_library_dir();
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected)
        << c.korvel_presets.value_or("-") << " " << c.xdg_data_home.value_or("-") << " "
        << c.home.value_or("-");
  }
}

TEST(PresetLibraryDir, WithNoFolderSavingRefuses) {
  ScopedEnv a("KORVEL_PRESETS", std::nullopt);
  ScopedEnv b("XDG_DATA_HOME", std::nullopt);
  ScopedEnv c("HOME", std::nullopt);
  const auto saved = save_user_preset(default_sound());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kNoLibraryFolder);
}

TEST(SanitizeFileName, KeepsAlphanumericsSpaceHyphenAndLowLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"Fat / Bass!", "Fat _ Bass_"},
      {"\u03A9mega 7", "\u03A9mega 7"},
      {"A/B", "A_B"},
      {"A?B", "A_B"},
      {"sub-bass_2", "sub-bass_2"},
      {"\U0001F3B9 Keys", "_ Keys"},  // one low line for a 4-byte character
      {"Caf\u00E9 \u00BD", "Caf\u00E9 \u00BD"},
      {"a.b\\c:d", "a_b_c_d"},
      {"tab\there", "tab_here"},
      {"bad \xFF byte", "bad _ byte"},  // an ill-formed byte
  };
  for (const auto& [name, cleaned] : cases) EXPECT_EQ(sanitize_file_name(name), cleaned) << name;
}

class UserLibraryTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path library = scratch / "nested" / "Korvel" / "Presets";  // created by the first save
  ScopedEnv env{"KORVEL_PRESETS", library.string()};
};

TEST_F(UserLibraryTest, SavesUnderTheCleanedNameAndRefusesAnExistingOne) {
  const std::pair<const char*, const char*> saves[] = {
      {"Fat / Bass!", "user-Fat _ Bass_.korvel"},
      {"  Pad  ", "user-Pad.korvel"},
      {"\u03A9mega 7", "user-\u03A9mega 7.korvel"},
      {"A/B", "user-A_B.korvel"},
  };
  for (const auto& [name, file] : saves) {
    const auto saved = save_user_preset(default_sound(name));
    ASSERT_TRUE(saved) << name << ": " << saved.error();
    EXPECT_EQ(saved.value(), library / file);
    const auto loaded = load_preset_file(library / file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded.value().name, name);
  }
  const std::string first = read_bytes(library / "user-A_B.korvel");
  const auto second = save_user_preset(default_sound("A?B"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kPresetExists);
  EXPECT_EQ(read_bytes(library / "user-A_B.korvel"), first);
  EXPECT_EQ(temporaries_in(library), 0u);
}

TEST_F(UserLibraryTest, TheExistenceTestComesBeforeTheRules) {
  // Spaces only: "user-.korvel", refused by the name rule while it is free...
  const auto blank = save_user_preset(default_sound("   "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), kBadName);
  // ...and by the existence test once anything, a dangling link too, is there.
  fs::create_directories(library);
  fs::create_symlink(scratch / "nowhere", library / "user-.korvel");
  const auto taken = save_user_preset(default_sound("   "));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), kPresetExists);
  fs::create_directory(library / "user-Folder.korvel");
  EXPECT_EQ(save_user_preset(default_sound("Folder")).error(), kPresetExists);
}

TEST_F(UserLibraryTest, ANameTooLongForTheFileSystemWritesNothing) {
  std::string name;
  for (int i = 0; i < 64; ++i) name += "\U00010400";  // 64 scalars, 256 bytes: a valid name
  const auto saved = save_user_preset(default_sound(name));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kFileNameTooLong);
  EXPECT_TRUE(test::listing_order(library).empty());
}

TEST_F(UserLibraryTest, APublishedFileIsNeverReplacedByANoReplaceWrite) {
  // Two instances saving one name: the one that publishes second must fail.
  fs::create_directories(library);
  const fs::path target = library / "user-Twin.korvel";
  write_bytes(target, "first");
  const auto error = write_file_atomically(target, "second", Publish::no_replace);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->target_exists);
  EXPECT_EQ(read_bytes(target), "first");
  EXPECT_EQ(temporaries_in(library), 0u);
  // Export replaces.
  EXPECT_EQ(write_file_atomically(target, "third"), std::nullopt);
  EXPECT_EQ(read_bytes(target), "third");
}

TEST_F(UserLibraryTest, LegacyFilesLoadConvertedAndSaveInTheCurrentForm) {
  const std::string data = KORVEL_TEST_DATA_DIR;
  const auto loaded = load_preset_file(data + "/presets_legacy_format1_220.korvel");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded.value().format, kPresetFormat);
  EXPECT_EQ(loaded.value().values.size(), kParamCount);

  Preset legacy = default_sound("Old");
  legacy.format = kLegacyPresetFormat;
  const fs::path exported = scratch / "export" / "Old.korvel";
  ASSERT_EQ(save_preset_file(exported, legacy), std::nullopt);
  const auto back = load_preset_file(exported);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(),
            (Preset{kPresetFormat, "Old", "Bass", "A test sound.", default_sound().values}));
  EXPECT_NE(read_bytes(exported).find("\"format\": 2,"), std::string::npos);

  Preset invalid = default_sound();
  invalid.category = "User";
  EXPECT_EQ(save_preset_file(scratch / "never.korvel", invalid), "Unknown preset category");
  EXPECT_FALSE(fs::exists(scratch / "never.korvel"));
}

TEST_F(UserLibraryTest, TheSizeLimitIsTheLengthBeforeReading) {
  const std::string text = *serialize_preset(default_sound());
  ASSERT_LT(text.size(), kPresetFileMaxBytes);
  // Whitespace may follow the record, up to the limit exactly.
  write_bytes(scratch / "limit.korvel", text + std::string(kPresetFileMaxBytes - text.size(), ' '));
  EXPECT_TRUE(load_preset_file(scratch / "limit.korvel"));
  // One byte more is refused before reading: bytes that would fail any
  // other rule never get looked at.
  write_bytes(scratch / "over.korvel", std::string(kPresetFileMaxBytes + 1, '\xFF'));
  EXPECT_EQ(load_preset_file(scratch / "over.korvel").error(), kPresetTooLarge);
}

TEST_F(UserLibraryTest, HostileFilesAreRefusedWithoutBlocking) {
  for (const auto& [name, message] :
       test::make_hostile_files(scratch.path(), "korvel", kPresetTooLarge)) {
    const auto loaded = load_preset_file(scratch / name);
    ASSERT_FALSE(loaded) << name;
    EXPECT_TRUE(loaded.error().starts_with(message)) << name << ": " << loaded.error();
  }
  EXPECT_EQ(load_preset_file(scratch / "missing.korvel").error(),
            "No such file or directory (os error 2)");
}

// A file refused for its kind or its length is not even opened: opening a
// FIFO releases a writer waiting on it, opening a device can act on it.
TEST_F(UserLibraryTest, RefusedEntriesAreNeverOpened) {
  ::mkfifo((scratch / "fifo.korvel").c_str(), 0644);
  write_bytes(scratch / "big.korvel", "");
  fs::resize_file(scratch / "big.korvel", kPresetFileMaxBytes + 1);
  write_bytes(scratch / "good.korvel", *serialize_preset(default_sound()));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, scratch.path().c_str(), IN_OPEN), 0);
  EXPECT_FALSE(load_preset_file(scratch / "fifo.korvel"));
  EXPECT_FALSE(load_preset_file(scratch / "big.korvel"));
  EXPECT_TRUE(load_preset_file(scratch / "good.korvel"));  // the watch sees opens
  std::vector<std::string> opened;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) opened.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opened, std::vector<std::string>{"good.korvel"});
}

TEST(WriteFileAtomically, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  ScratchDir scratch;
  const fs::path target = scratch / "sound.korvel";
  write_bytes(target, "old");
  // A full disk, by a file size limit in a child process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto error = write_file_atomically(target, std::string(4096, 'x'));
    ::_exit(error && error->message == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(temporaries_in(scratch.path()), 0u);

  // A target that is a folder: the move fails, the temporary goes.
  fs::create_directory(scratch / "folder.korvel");
  const auto error = write_file_atomically(scratch / "folder.korvel", "new");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Is a directory (os error 21)");
  EXPECT_EQ(temporaries_in(scratch.path()), 0u);
}

TEST(WriteFileAtomically, APathWithoutAFolderWritesIntoTheCurrentOne) {
  ScratchDir scratch;
  const fs::path before = fs::current_path();
  fs::current_path(scratch.path());
  EXPECT_EQ(write_file_atomically("plain.korvel", "text"), std::nullopt);
  fs::current_path(before);
  EXPECT_EQ(read_bytes(scratch / "plain.korvel"), "text");
  EXPECT_EQ(test::listing_order(scratch.path()).size(), 1u);
}

}  // namespace
}  // namespace korvel
