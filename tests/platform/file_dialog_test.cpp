// The desktop file dialogs through a stand-in `zenity` on PATH: the argument
// vector it gets, the answer read through the run loop's descriptor watch,
// the extension added to a save path, cancelling, abandoning, and no dialog
// program at all.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/file_dialog.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

// The host's run loop, reduced to the descriptors the dialogs watch.
class Loop final : public FdWatch {
 public:
  bool watch(int fd, std::function<void()> f) override {
    fds[fd] = std::move(f);
    return true;
  }
  void unwatch(int fd) override { fds.erase(fd); }
  // Runs the callbacks of readable descriptors until `done` or 5 s.
  bool run(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> p;
      for (const auto& [fd, f] : fds) p.push_back({fd, POLLIN, 0});
      if (p.empty()) return done();
      poll(p.data(), p.size(), 50);
      for (const pollfd& q : p)
        if (q.revents != 0 && fds.count(q.fd)) {
          auto f = fds[q.fd];
          f();
        }
    }
    return done();
  }
  std::map<int, std::function<void()>> fds;
};

struct Dialogs : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("korvel-dialog-" + std::to_string(getpid()));
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::shared_ptr<Loop> loop = std::make_shared<Loop>();

  void SetUp() override {
    fs::create_directories(dir);
    setenv("PATH", dir.c_str(), 1);  // only the stand-in programs
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
  // A stand-in zenity that records its arguments and prints `answer`.
  void fake_zenity(const std::string& body) {
    const fs::path p = dir / "zenity";
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                            (dir / "args").string() + "\n" + body + "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string args() {
    std::ifstream in(dir / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(DialogPaths, TheExtensionIsAddedWhenLeftOff) {
  EXPECT_EQ(with_extension("/home/u/Bass One", "korvel"), "/home/u/Bass One.korvel");
  EXPECT_EQ(with_extension("/home/u/a.korvel", "korvel"), "/home/u/a.korvel");
  EXPECT_EQ(with_extension("/home/u/a.korvelenv", "korvel"), "/home/u/a.korvelenv.korvel");
  EXPECT_EQ(with_extension("/home/u/a.korvelenv", "korvelenv"), "/home/u/a.korvelenv");
}

TEST_F(Dialogs, ASaveDialogAnswersThroughTheRunLoop) {
  fake_zenity("echo '/tmp/My sound; rm -rf x'");
  auto dialogs = desktop_file_dialogs(loop);
  std::optional<FileDialogAnswer> answer;
  FileDialogRequest r{FileDialogRequest::Mode::save,
                      "Export Korvel sound",
                      "Korvel sound",
                      "korvel",
                      "Init — Korvel.korvel",
                      0x400001};
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  EXPECT_FALSE(answer.has_value());  // never inside ask
  EXPECT_TRUE(dialogs->busy());
  EXPECT_EQ(dialogs->ask(r, [](FileDialogAnswer) {}), FileDialogs::Started::busy);
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, FileDialogAnswer::Kind::chosen);
  EXPECT_EQ(answer->path, "/tmp/My sound; rm -rf x.korvel");  // a name, never a command
  EXPECT_FALSE(dialogs->busy());
  EXPECT_TRUE(loop->fds.empty());
  // Each argument arrived whole: no shell split or expanded them.
  EXPECT_EQ(args(),
            "--file-selection\n--title=Export Korvel sound\n--save\n"
            "--filename=Init — Korvel.korvel\n--file-filter=Korvel sound | *.korvel\n"
            "--attach=4194305\n");
}

TEST_F(Dialogs, CancellingAndOpenDialogs) {
  fake_zenity("exit 1");
  auto dialogs = desktop_file_dialogs(loop);
  std::optional<FileDialogAnswer> answer;
  FileDialogRequest r{
      FileDialogRequest::Mode::open, "Load Korvel sound", "Korvel sound", "korvel", "", 0};
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, FileDialogAnswer::Kind::cancelled);
  EXPECT_EQ(args(),
            "--file-selection\n--title=Load Korvel sound\n--file-filter=Korvel sound | *.korvel\n");
  // An opened file keeps its name as chosen.
  fake_zenity("echo /tmp/old-sound");
  answer.reset();
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->path, "/tmp/old-sound");
}

TEST_F(Dialogs, AnAbandonedDialogNeverAnswers) {
  fake_zenity("/bin/sleep 30; echo /tmp/late");
  auto dialogs = desktop_file_dialogs(loop);
  bool called = false;
  FileDialogRequest r{FileDialogRequest::Mode::save, "t", "f", "korvel", "x", 0};
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer) { called = true; }), FileDialogs::Started::yes);
  dialogs->abandon();
  EXPECT_FALSE(dialogs->busy());
  EXPECT_TRUE(loop->fds.empty());
  loop->run([] { return false; });
  EXPECT_FALSE(called);
  dialogs.reset();  // reaps the killed program without waiting 30 s
}

TEST_F(Dialogs, WithoutADialogProgramNothingStarts) {
  auto dialogs = desktop_file_dialogs(loop);
  FileDialogRequest r;
  EXPECT_EQ(dialogs->ask(r, [](FileDialogAnswer) { FAIL(); }), FileDialogs::Started::unavailable);
  EXPECT_FALSE(dialogs->busy());
}

}  // namespace
}  // namespace korvel::platform
