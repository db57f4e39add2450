#include "korvel/sounds/user_library.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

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

// The folder's sync comes after the rename has published the file: its
// failure is noted for the caller, and the write has succeeded.
std::vector<fs::path> g_synced_folders;
template <int Code>
int failing_sync(const fs::path& folder) {
  g_synced_folders.push_back(folder);
  return Code;
}

TEST(WriteFileAtomically, AFolderSyncFailingAfterThePublishIsNotAFailedWrite) {
  struct Case {
    int (*sync)(const fs::path&);
    Publish publish;
    const char* note;  // empty: none
  };
  const Case cases[] = {
      {&failing_sync<EACCES>, Publish::no_replace, "Permission denied (os error 13)"},
      {&failing_sync<EIO>, Publish::no_replace, "Input/output error (os error 5)"},
      {&failing_sync<EIO>, Publish::replace, "Input/output error (os error 5)"},
      {&failing_sync<0>, Publish::no_replace, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    ScratchDir scratch;
    const fs::path target = scratch / "library" / "user-Pad.korvel";
    g_synced_folders.clear();
    FolderSyncStep step{c.sync, FileError{1, "left from before"}};
    const auto error = write_file_atomically(target, "new", c.publish, &step);
    EXPECT_FALSE(error) << error->message;
    EXPECT_EQ(g_synced_folders, std::vector<fs::path>{scratch / "library"});
    EXPECT_EQ(step.failure.has_value(), *c.note != '\0');
    if (step.failure) {
      EXPECT_EQ(step.failure->message, c.note);
    }
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_EQ(temporaries_in(scratch / "library"), 0u);
    // The file is there: saving the name again is refused as taken.
    const auto again = write_file_atomically(target, "newer", Publish::no_replace, &step);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->target_exists);
    EXPECT_EQ(read_bytes(target), "new");
  }
}

// The same through the library's save, in a folder the saving user may write
// into but not list (mode 0300), where the folder cannot be opened to sync
// it. Root reads any folder, so as root the save runs in a child process as
// the user nobody.
TEST_F(UserLibraryTest, ASaveIntoAFolderThatCannotBeListedSucceeds) {
  fs::create_directories(library);
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(library.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(library.c_str(), 0300), 0);
  const auto save_twice = [] {
    // 1: the first save failed; 2: the second was not refused as taken.
    if (!save_user_preset(default_sound("Pad"))) return 1;
    const auto again = save_user_preset(default_sound("Pad"));
    if (again || again.error() != kPresetExists) return 2;
    return 0;
  };
  if (root) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      ::_exit(save_twice());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_EQ(save_twice(), 0);
  }
  ASSERT_EQ(::chmod(library.c_str(), 0700), 0);
  EXPECT_TRUE(load_preset_file(library / "user-Pad.korvel"));
  EXPECT_EQ(temporaries_in(library), 0u);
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
