// The desktop file dialogs: through a stand-in `zenity` on PATH (the argument
// vector it gets, the answer read through the run loop's descriptor watch,
// the extension added to a save path, cancelling, abandoning, and no dialog
// program at all), and through the desktop portal on a private session bus
// of the test's own, answered by a stand-in portal.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/file_dialog.hpp"
#include "platform/portal_dialog.hpp"
#include "tests/support/child_process.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

// The host's run loop, reduced to the descriptors the dialogs watch.
class Loop final : public FdWatch {
 public:
  // Assigning through the map means a second watch on the same descriptor replaces the first
  // callback instead of adding one.
  bool watch(int fd, std::function<void()> f) override {
    fds[fd] = std::move(f);
    return true;
  }
  void unwatch(int fd) override { fds.erase(fd); }
  // Runs the callbacks of readable descriptors until `done` or `limit`.
  bool run(const std::function<bool()>& done,
           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // A steady clock keeps the deadline right even if the wall clock is set while a test runs.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> p;
      // The poll list is rebuilt on each round because a callback may watch or unwatch
      // descriptors.
      for (const auto& [fd, f] : fds) p.push_back({fd, POLLIN, 0});
      // With nothing watched, no callback can change the outcome, so the loop ends at once instead
      // of using up the limit.
      if (p.empty()) return done();
      // The 50 ms slice bounds how long an idle round can delay the next check of `done` and of
      // the deadline.
      poll(p.data(), p.size(), 50);
      // Any event counts, not just POLLIN, so a hang-up also reaches its callback. The descriptor
      // is looked up again because an earlier callback in this round may have unwatched it.
      for (const pollfd& q : p)
        if (q.revents != 0 && fds.count(q.fd)) {
          // The callback is copied before the call: it may unwatch its own descriptor, which would
          // destroy the stored function while it is still running.
          auto f = fds[q.fd];
          f();
        }
    }
    return done();
  }
  std::map<int, std::function<void()>> fds;
};

// An environment variable set or removed for one test.
struct ScopedEnv {
  std::string name;
  // Empty means the variable was not set, which is different from being set to an empty string;
  // the destructor needs to tell the two apart.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    // The value is copied into a string first, since setenv or unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value != nullptr)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  // Scopes on the same variable nest: each puts back what it found, so they must end in the
  // reverse order of their creation, as local objects do.
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

struct Dialogs : ::testing::Test {
  // The process id keeps test programs running at the same time out of each other's folder. Tests
  // within one process reuse the name, so TearDown has to empty it.
  fs::path dir = fs::temp_directory_path() / ("korvel-dialog-" + std::to_string(getpid()));
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::shared_ptr<Loop> loop = std::make_shared<Loop>();
  // No session bus unless a test brings its own.
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  // The runtime folder is a second way to find a session bus, so it is removed along with the
  // address.
  ScopedEnv no_runtime{"XDG_RUNTIME_DIR", nullptr};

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
    // The quoted "$@" puts each argument on a line of its own, and the record is written before
    // `body` runs, so it exists even if the body exits at once. The unnamed stream closes at the
    // end of this statement; a script still open for writing could not be executed.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                            (dir / "args").string() + "\n" + body + "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Gives the arguments of the latest run, because the script's redirection truncates the file, or
  // an empty string if the program has not run.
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
  // The whole extension is compared, not its beginning: ".korvelenv" starts with ".korvel" and
  // still gets ".korvel" added.
  EXPECT_EQ(with_extension("/home/u/a.korvelenv", "korvel"), "/home/u/a.korvelenv.korvel");
  EXPECT_EQ(with_extension("/home/u/a.korvelenv", "korvelenv"), "/home/u/a.korvelenv");
}

TEST_F(Dialogs, ASaveDialogAnswersThroughTheRunLoop) {
  // The answer has shell metacharacters and no extension, so one run shows both that the text is
  // taken literally and that the extension is added at its very end.
  fake_zenity("echo '/tmp/My sound; rm -rf x'");
  auto dialogs = desktop_file_dialogs(loop);
  std::optional<FileDialogAnswer> answer;
  // The last field is the parent window. Zenity gets it in decimal: 0x400001 is 4194304 + 1, hence
  // --attach=4194305 below.
  FileDialogRequest r{FileDialogRequest::Mode::save,
                      "Export Korvel sound",
                      "Korvel sound",
                      "korvel",
                      "Init — Korvel.korvel",
                      0x400001};
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  EXPECT_FALSE(answer.has_value());  // never inside ask
  EXPECT_TRUE(dialogs->busy());
  // A second request is turned away while the first is open, not queued, and the first one still
  // gets its answer below.
  EXPECT_EQ(dialogs->ask(r, [](FileDialogAnswer) {}), FileDialogs::Started::busy);
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, FileDialogAnswer::Kind::chosen);
  EXPECT_EQ(answer->path, "/tmp/My sound; rm -rf x.korvel");  // a name, never a command
  EXPECT_FALSE(dialogs->busy());
  // The descriptor watch has to go with the answer, or the host's loop would keep polling a
  // finished dialog.
  EXPECT_TRUE(loop->fds.empty());
  // Each argument arrived whole: no shell split or expanded them.
  EXPECT_EQ(args(),
            "--file-selection\n--title=Export Korvel sound\n--save\n"
            "--filename=Init — Korvel.korvel\n--file-filter=Korvel sound | *.korvel\n"
            "--attach=4194305\n");
}

TEST_F(Dialogs, CancellingAndOpenDialogs) {
  // A program that exits with status 1 and prints nothing is reported as cancelled, not as failed.
  fake_zenity("exit 1");
  auto dialogs = desktop_file_dialogs(loop);
  std::optional<FileDialogAnswer> answer;
  // Open mode, an empty suggested name and a parent window of 0 leave out --save, --filename and
  // --attach in the arguments expected below.
  FileDialogRequest r{
      FileDialogRequest::Mode::open, "Load Korvel sound", "Korvel sound", "korvel", "", 0};
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, FileDialogAnswer::Kind::cancelled);
  EXPECT_EQ(args(),
            "--file-selection\n--title=Load Korvel sound\n--file-filter=Korvel sound | *.korvel\n");
  // An opened file keeps its name as chosen.
  fake_zenity("echo /tmp/old-sound");
  // Without the reset, the wait below would end at once on the earlier answer. The same dialogs
  // object must be able to serve one request after another.
  answer.reset();
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->path, "/tmp/old-sound");
}

TEST_F(Dialogs, AnAbandonedDialogNeverAnswers) {
  // PATH holds just the test's folder, so sleep needs its full path; echo is built into the shell.
  fake_zenity("/bin/sleep 30; echo /tmp/late");
  auto dialogs = desktop_file_dialogs(loop);
  bool called = false;
  FileDialogRequest r{FileDialogRequest::Mode::save, "t", "f", "korvel", "x", 0};
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer) { called = true; }), FileDialogs::Started::yes);
  dialogs->abandon();
  // Abandoning takes effect at once: the object is free and the watch is gone before the loop runs
  // again.
  EXPECT_FALSE(dialogs->busy());
  EXPECT_TRUE(loop->fds.empty());
  loop->run([] { return false; });
  EXPECT_FALSE(called);
  dialogs.reset();  // reaps the killed program without waiting 30 s
}

TEST_F(Dialogs, WithoutADialogProgramNothingStarts) {
  auto dialogs = desktop_file_dialogs(loop);
  FileDialogRequest r;
  // Without a bus or a program, ask itself reports the failure, and the callback must not run as
  // well: FAIL() turns any call into a test failure.
  EXPECT_EQ(dialogs->ask(r, [](FileDialogAnswer) { FAIL(); }), FileDialogs::Started::unavailable);
  EXPECT_FALSE(dialogs->busy());
}

// ------------------------------------------------------------- the portal

TEST(DialogPaths, FileUrisAndTheSessionBus) {
  // An empty path means the URI is refused: another host, another scheme, or an encoded zero byte,
  // which would cut a C string short. A percent sign without two hex digits stays as it is, and
  // %C3%A9 becomes the two UTF-8 bytes of one letter.
  const struct {
    const char* uri;
    const char* path;
  } cases[] = {{"file:///home/u/Bass%20One.korvel", "/home/u/Bass One.korvel"},
               {"file://localhost/tmp/x", "/tmp/x"},
               {"file:///tmp/100%", "/tmp/100%"},
               {"file:///tmp/%C3%A9t%C3%A9", "/tmp/\xC3\xA9t\xC3\xA9"},
               {"file:///tmp/a%00b", ""},
               {"file://otherhost/tmp/x", ""},
               {"https://example.invalid/x", ""}};
  for (const auto& c : cases) EXPECT_EQ(path_of_file_uri(c.uri), c.path) << c.uri;

  // This points to a folder that does not exist, so the search for a bus socket there finds
  // nothing, whatever the machine running the test has.
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent-korvel-runtime");
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    EXPECT_EQ(session_bus_address(), "") << "no socket: no bus, and none is started";
  }
  // The autolaunch form asks libdbus to start a bus, so it is treated as having no bus at all.
  ScopedEnv autolaunch("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  EXPECT_EQ(session_bus_address(), "");
  ScopedEnv given("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/bus");
  EXPECT_EQ(session_bus_address(), "unix:path=/tmp/bus");
}

// A stand-in for the desktop portal on the test's bus: it records the
// file chooser requests, answers each with its request path, answers Close,
// and sends the Response signal when the test says.
class FakePortal {
 public:
  // One file chooser request as the portal received it. A refused request is recorded with every
  // field left blank.
  struct Call {
    std::string member, parent, title, token, current_name, filter, pattern;
    bool modal = false;
  };

  explicit FakePortal(const std::string& address) {
    DBusError e;
    dbus_error_init(&e);
    // A private connection is not shared with other libdbus users in this process, and it is the
    // kind its owner may close, as the destructor does.
    conn_ = dbus_connection_open_private(address.c_str(), &e);
    // Registering must come before asking for the name. Without queueing, a name already taken
    // gives an immediate refusal, so `owned_` is true only if this object really is the portal on
    // the bus.
    if (conn_ != nullptr && dbus_bus_register(conn_, &e))
      owned_ = dbus_bus_request_name(conn_, "org.freedesktop.portal.Desktop",
                                     DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                     &e) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    dbus_error_free(&e);
    if (conn_ != nullptr) dbus_connection_get_unix_fd(conn_, &fd_);
  }
  ~FakePortal() {
    if (conn_ == nullptr) return;
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  // Tests check this before anything else, because the constructor cannot report failure and
  // serve() uses the connection without testing it.
  bool ok() const { return owned_; }
  int fd() const { return fd_; }

  void serve() {
    // The zero timeout keeps this from blocking the loop that the dialogs under test share.
    dbus_connection_read_write(conn_, 0);
    // The queue is emptied completely: messages already read from the socket no longer make the
    // descriptor readable, so poll would not bring the loop back for them.
    while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
      if (dbus_message_is_method_call(m, "org.freedesktop.portal.Request", "Close")) {
        closed.push_back(dbus_message_get_path(m));
      } else if (dbus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "SaveFile") ||
                 dbus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "OpenFile")) {
        answer_request(m);
      }
      // A popped message belongs to the caller, so each one is released here, whichever branch
      // handled it.
      dbus_message_unref(m);
    }
  }

  // The Response of the last request: 0 chosen (with `uri`), 1 cancelled.
  void respond(dbus_uint32_t code, const std::string& uri) {
    // `handle` and `caller_` come from the last accepted request, so a request must have been
    // answered before this is called.
    DBusMessage* s =
        dbus_message_new_signal(handle.c_str(), "org.freedesktop.portal.Request", "Response");
    dbus_message_set_destination(s, caller_.c_str());
    DBusMessageIter it, dict, entry, variant, uris;
    dbus_message_iter_init_append(s, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &code);
    // The signal carries a code and then a dictionary of results. The dictionary is appended even
    // when it stays empty, as on cancelling, because the receiver expects both arguments.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    if (!uri.empty()) {
      const char* key = "uris";
      const char* value = uri.c_str();
      dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
      // The value is a variant holding an array of strings, here with one URI. Containers must be
      // closed in the reverse order of opening.
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
      dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &uris);
      dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &value);
      dbus_message_iter_close_container(&variant, &uris);
      dbus_message_iter_close_container(&entry, &variant);
      dbus_message_iter_close_container(&dict, &entry);
    }
    dbus_message_iter_close_container(&it, &dict);
    dbus_connection_send(conn_, s, nullptr);
    // Sending just queues the message; the flush writes it out now, without waiting for another
    // turn of serve().
    dbus_connection_flush(conn_);
    dbus_message_unref(s);
  }

  bool refuse = false;
  std::vector<Call> calls;
  std::vector<std::string> closed;
  std::string handle;  // the last request's path

 private:
  // Gives an empty string for an argument of another type or one past the end, so a malformed
  // request shows up as a failed comparison. The text is copied because it belongs to the message.
  static std::string string_of(DBusMessageIter* it) {
    const char* s = "";
    if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(it, &s);
    return s;
  }

  void answer_request(DBusMessage* m) {
    if (refuse) {  // a portal without a file chooser
      DBusMessage* error = dbus_message_new_error(m, "org.freedesktop.DBus.Error.UnknownMethod",
                                                  "No such interface");
      dbus_connection_send(conn_, error, nullptr);
      dbus_connection_flush(conn_);
      dbus_message_unref(error);
      // The blank entry lets a test count the requests that were refused.
      calls.push_back({});
      return;
    }
    Call c;
    c.member = dbus_message_get_member(m);
    DBusMessageIter it, dict;
    // The arguments are read in order: parent window, title, then a dictionary of options.
    dbus_message_iter_init(m, &it);
    c.parent = string_of(&it);
    dbus_message_iter_next(&it);
    c.title = string_of(&it);
    dbus_message_iter_next(&it);
    dbus_message_iter_recurse(&it, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
      DBusMessageIter entry, v;
      dbus_message_iter_recurse(&dict, &entry);
      const std::string key = string_of(&entry);
      dbus_message_iter_next(&entry);
      // Each option's value is wrapped in a variant, so it takes one more step inwards to reach
      // it. Keys not listed below are ignored.
      dbus_message_iter_recurse(&entry, &v);
      if (key == "handle_token") c.token = string_of(&v);
      if (key == "current_name") c.current_name = string_of(&v);
      if (key == "modal") {
        // A D-Bus boolean is 32 bits wide, so it must be read into dbus_bool_t; a plain bool would
        // be overrun.
        dbus_bool_t b = FALSE;
        dbus_message_iter_get_basic(&v, &b);
        c.modal = b != 0;
      }
      if (key == "filters") {  // a(sa(us)): the first filter's name and pattern
        DBusMessageIter list, filter, patterns, pattern;
        dbus_message_iter_recurse(&v, &list);
        dbus_message_iter_recurse(&list, &filter);
        c.filter = string_of(&filter);
        dbus_message_iter_next(&filter);
        dbus_message_iter_recurse(&filter, &patterns);
        dbus_message_iter_recurse(&patterns, &pattern);
        // Steps over the number that gives the kind of pattern, to the pattern text itself.
        dbus_message_iter_next(&pattern);
        c.pattern = string_of(&pattern);
      }
    }
    caller_ = dbus_message_get_sender(m);
    // Object paths allow neither colons nor dots, so a sender of ":1.42" becomes "1_42" and the
    // path ends in "/request/1_42/" plus the token. The caller can work out the same path before
    // the reply arrives.
    std::string sender = caller_.substr(1);
    for (char& ch : sender)
      if (ch == '.') ch = '_';
    handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + c.token;
    calls.push_back(c);
    // The reply carries just the request's path; the user's choice comes later, in the signal sent
    // by respond().
    DBusMessage* reply = dbus_message_new_method_return(m);
    const char* path = handle.c_str();
    dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    dbus_connection_send(conn_, reply, nullptr);
    dbus_connection_flush(conn_);
    dbus_message_unref(reply);
  }

  DBusConnection* conn_ = nullptr;
  int fd_ = -1;
  bool owned_ = false;
  std::string caller_;
};

// A session bus of the test's own, started once.
struct PortalDialogs : Dialogs {
  static korvel::test::ChildProcess* bus;
  static std::string address;
  static void SetUpTestSuite() {
    bus = new korvel::test::ChildProcess(
        {"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The newline shows that the address has arrived whole. A daemon that exits early ends the
    // wait before the five seconds are up.
    while (bus->ok() && bus->out().find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    address = bus->out().substr(0, bus->out().find('\n'));
  }
  static void TearDownTestSuite() { delete bus; }

  // Set after the base class has removed the address, and destroyed before the base's members, so
  // the variable goes back first to unset and then to its original value.
  std::optional<ScopedEnv> on_bus;
  void SetUp() override {
    Dialogs::SetUp();
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    on_bus.emplace("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  }
  // Serves the portal from the same run loop as the dialogs.
  void serve(FakePortal& portal) {
    // The callback holds a reference, so the loop must not run once the portal is gone. This watch
    // also stays in place, so in tests that call serve() `loop->fds` does not become empty.
    loop->watch(portal.fd(), [&portal] { portal.serve(); });
  }
};
korvel::test::ChildProcess* PortalDialogs::bus = nullptr;
std::string PortalDialogs::address;

TEST_F(PortalDialogs, ASaveRequestIsAnsweredByThePortalsResponse) {
  fake_zenity("echo /tmp/from-zenity");  // present, but the portal comes first
  FakePortal portal(address);
  ASSERT_TRUE(portal.ok());
  serve(portal);
  auto dialogs = desktop_file_dialogs(loop);
  std::optional<FileDialogAnswer> answer;
  const FileDialogRequest r{FileDialogRequest::Mode::save,
                            "Export Korvel sound",
                            "Korvel sound",
                            "korvel",
                            "Init — Korvel.korvel",
                            0x400001};
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  EXPECT_FALSE(answer.has_value());  // never inside ask
  EXPECT_TRUE(dialogs->busy());
  EXPECT_EQ(dialogs->ask(r, [](FileDialogAnswer) {}), FileDialogs::Started::busy);
  // The request reaches the portal just by running the loop, since both sides live on this one
  // thread.
  ASSERT_TRUE(loop->run([&] { return !portal.calls.empty(); }));
  const FakePortal::Call& c = portal.calls[0];
  EXPECT_EQ(c.member, "SaveFile");
  // The portal takes the window in hexadecimal without a prefix: 0x400001 becomes "x11:400001".
  EXPECT_EQ(c.parent, "x11:400001");
  EXPECT_EQ(c.title, "Export Korvel sound");
  EXPECT_EQ(c.current_name, "Init — Korvel.korvel");
  EXPECT_EQ(c.filter, "Korvel sound");
  EXPECT_EQ(c.pattern, "*.korvel");
  EXPECT_TRUE(c.modal);
  EXPECT_FALSE(c.token.empty());
  // The URI is decoded before the extension is added: "Bass%20One" becomes "Bass One" and then
  // "Bass One.korvel".
  portal.respond(0, "file:///tmp/Bass%20One");
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, FileDialogAnswer::Kind::chosen);
  EXPECT_EQ(answer->path, "/tmp/Bass One.korvel");
  EXPECT_FALSE(dialogs->busy());
  EXPECT_FALSE(fs::exists(dir / "args")) << "zenity never ran";
}

TEST_F(PortalDialogs, CancelledAndAbandonedRequests) {
  FakePortal portal(address);
  ASSERT_TRUE(portal.ok());
  serve(portal);
  auto dialogs = desktop_file_dialogs(loop);
  std::optional<FileDialogAnswer> answer;
  const FileDialogRequest r{
      FileDialogRequest::Mode::open, "Load Korvel sound", "Korvel sound", "korvel", "", 0};
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  ASSERT_TRUE(loop->run([&] { return portal.calls.size() == 1; }));
  EXPECT_EQ(portal.calls[0].member, "OpenFile");
  // A parent window of 0 is sent as an empty string, not as "x11:0".
  EXPECT_EQ(portal.calls[0].parent, "");
  portal.respond(1, "");
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, FileDialogAnswer::Kind::cancelled);

  // Abandoned (the window closed): the portal is asked to close the dialog,
  // and its answer, should it still come, reaches nobody.
  bool called = false;
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer) { called = true; }), FileDialogs::Started::yes);
  // Waiting until the portal has the second request makes `portal.handle` refer to it, so the
  // Close below can be matched.
  ASSERT_TRUE(loop->run([&] { return portal.calls.size() == 2; }));
  // A fresh token gives each request its own path, so a late response to one cannot be taken for
  // the answer to another.
  EXPECT_NE(portal.calls[1].token, portal.calls[0].token);
  dialogs->abandon();
  EXPECT_FALSE(dialogs->busy());
  ASSERT_TRUE(loop->run([&] { return !portal.closed.empty(); }));
  EXPECT_EQ(portal.closed[0], portal.handle);
  portal.respond(0, "file:///tmp/late");
  // The portal's descriptor is still watched, so the loop runs for the full 200 ms and gives the
  // late signal time to arrive.
  loop->run([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(called);
}

TEST_F(PortalDialogs, APortalThatRefusesHandsTheRequestToZenity) {
  FakePortal portal(address);
  ASSERT_TRUE(portal.ok());
  portal.refuse = true;
  serve(portal);
  auto dialogs = desktop_file_dialogs(loop);
  std::optional<FileDialogAnswer> answer;
  const FileDialogRequest r{FileDialogRequest::Mode::open, "t", "f", "korvel", "", 0};
  // No program either: the answer says no dialog could be shown.
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  // The refusal arrives after ask has already returned yes, so the failure has to come through the
  // callback; with no bus at all, ask returns unavailable instead.
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, FileDialogAnswer::Kind::failed);
  fake_zenity("echo /tmp/from-zenity");
  answer.reset();
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, FileDialogAnswer::Kind::chosen);
  EXPECT_EQ(answer->path, "/tmp/from-zenity");
  // One call for each ask: an earlier refusal is not remembered, and the portal is tried first
  // again.
  EXPECT_EQ(portal.calls.size(), 2u);
}

TEST_F(PortalDialogs, ABusWithoutAPortalLeavesItToZenity) {
  fake_zenity("echo /tmp/from-zenity");
  auto dialogs = desktop_file_dialogs(loop);
  std::optional<FileDialogAnswer> answer;
  FileDialogRequest r{FileDialogRequest::Mode::open, "t", "f", "korvel", "", 0};
  ASSERT_EQ(dialogs->ask(r, [&](FileDialogAnswer a) { answer = a; }), FileDialogs::Started::yes);
  ASSERT_TRUE(loop->run([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->path, "/tmp/from-zenity");
}

}  // namespace
}  // namespace korvel::platform
