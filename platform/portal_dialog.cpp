/*
 * Asks the desktop portal for an open or save dialog over D-Bus and hands the answer to a
 * callback. portal_file_dialogs connects, registers and subscribes to Response signals before it
 * builds the dialog object, whose constructor reads the bus name. ask sends the call and stores
 * the callback; from then on the run loop calls readable, which passes messages to handle, and
 * finish delivers the answer. The stored callback is what marks a request as running, so there is
 * one at a time.
 */
#include "platform/portal_dialog.hpp"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace korvel::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// How long the bus daemon may take to answer whether the portal runs.
constexpr int kBusTimeoutMs = 1000;

// Initialises the DBusError before libdbus sees it, as the library requires, and frees its text at
// scope end.
struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
  bool set() const { return dbus_error_is_set(&e) != 0; }
};

// Owns one reference to a message and drops it at scope end. Null is allowed, so a failed call can
// be wrapped first and tested through m. A copy would unref twice.
struct Message {
  DBusMessage* m;
  explicit Message(DBusMessage* msg) : m(msg) {}
  ~Message() {
    if (m != nullptr) dbus_message_unref(m);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

void append_string(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  // libdbus takes the address of the value, here of a char pointer, and copies the text into the
  // message, so s need not outlive the call.
  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

// One {sv} entry of the options: its key and a variant of `signature`
// filled by `fill`.
template <class Fill>
void option(DBusMessageIter* dict, const char* key, const char* signature, Fill fill) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  // The signature must match what fill appends, such as s for one string. Containers are closed in
  // the reverse order of opening.
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  fill(&variant);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

// One filter (name, [(0 glob, "*.ext")]) of the a(sa(us)) list.
void append_filter(DBusMessageIter* it, const FileDialogRequest& r) {
  DBusMessageIter filter, patterns, pattern;
  dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &filter);
  append_string(&filter, r.filter_name);
  dbus_message_iter_open_container(&filter, DBUS_TYPE_ARRAY, "(us)", &patterns);
  dbus_message_iter_open_container(&patterns, DBUS_TYPE_STRUCT, nullptr, &pattern);
  const dbus_uint32_t glob = 0;
  dbus_message_iter_append_basic(&pattern, DBUS_TYPE_UINT32, &glob);
  // The extension comes without its dot: wav gives the pattern *.wav.
  append_string(&pattern, "*." + r.extension);
  dbus_message_iter_close_container(&patterns, &pattern);
  dbus_message_iter_close_container(&filter, &patterns);
  dbus_message_iter_close_container(it, &filter);
}

// The first URI of the Response's results ("uris", as), or "".
std::string first_uri(DBusMessageIter* results) {
  // The types are checked before reading because the iterator calls do not check them, and the
  // message comes from another process.
  if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) return "";
  DBusMessageIter entries;
  dbus_message_iter_recurse(results, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&entries)) {
    DBusMessageIter entry, variant, uris;
    dbus_message_iter_recurse(&entries, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    // The short circuit steps from the key to its value only when the key matches; other entries
    // are left to the loop.
    if (std::strcmp(key, "uris") != 0 || !dbus_message_iter_next(&entry) ||
        dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
      continue;
    dbus_message_iter_recurse(&entry, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) continue;
    dbus_message_iter_recurse(&variant, &uris);
    // An empty list shows no string here, so it ends as an empty result.
    if (dbus_message_iter_get_arg_type(&uris) != DBUS_TYPE_STRING) continue;
    const char* uri = nullptr;
    dbus_message_iter_get_basic(&uris, &uri);
    // uri points into the message; the std::string result copies it.
    return uri;
  }
  return "";
}

class PortalDialogs final : public FileDialogs {
 public:
  PortalDialogs(DBusConnection* conn, int fd, std::shared_ptr<FdWatch> watch)
      : conn_(conn), fd_(fd), watch_(std::move(watch)) {
    // ":1.42" asks its portal requests under ".../request/1_42/<token>".
    std::string sender = dbus_bus_get_unique_name(conn_);
    // Follows the portal's rule for request paths: the leading colon goes and dots become
    // underscores.
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
      if (c == '.') c = '_';
    // For the first request of :1.42 the full path is
    // /org/freedesktop/portal/desktop/request/1_42/korvel1, known before the portal replies.
    request_prefix_ = std::string(kPortalPath) + "/request/" + sender + "/";
  }
  ~PortalDialogs() override {
    // The order matters: the Close message needs an open connection, and the watch, whose callback
    // holds this object, must go before its descriptor is closed.
    abandon();
    if (watching_) watch_->unwatch(fd_);
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }

  Started ask(const FileDialogRequest& request,
              std::function<void(FileDialogAnswer)> done) override {
    if (busy()) return Started::busy;
    // Asked for each request, as a portal can appear or leave while this object lives.
    if (!portal_runs()) return Started::unavailable;
    const bool save = request.mode == FileDialogRequest::Mode::save;
    Message call(dbus_message_new_method_call(kPortal, kPortalPath, kChooser,
                                              save ? "SaveFile" : "OpenFile"));
    if (call.m == nullptr) return Started::unavailable;
    // The counter gives each request its own token and so its own path; a late Response to an
    // abandoned request does not match the next one.
    const std::string token = "korvel" + std::to_string(++requests_);
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(call.m, &args);
    // The portal expects an X11 parent as x11: and the window id in hex, so 0x1f is sent as
    // x11:1f. An empty string means no parent.
    append_string(&args, request.parent != 0 ? "x11:" + hex(request.parent) : "");
    append_string(&args, request.title);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    option(&dict, "handle_token", "s", [&](DBusMessageIter* v) { append_string(v, token); });
    option(&dict, "modal", "b", [](DBusMessageIter* v) {
      // A D-Bus boolean is 32 bits wide, so the address of a C++ bool would not do.
      const dbus_bool_t yes = TRUE;
      dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &yes);
    });
    option(&dict, "filters", "a(sa(us))", [&](DBusMessageIter* v) {
      DBusMessageIter list;
      dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "(sa(us))", &list);
      append_filter(&list, request);
      dbus_message_iter_close_container(v, &list);
    });
    // Built by the same function as the entry in filters, because the portal wants the current
    // filter to equal one of the list.
    option(&dict, "current_filter", "(sa(us))",
           [&](DBusMessageIter* v) { append_filter(v, request); });
    if (save && !request.suggested_name.empty())
      option(&dict, "current_name", "s",
             [&](DBusMessageIter* v) { append_string(v, request.suggested_name); });
    dbus_message_iter_close_container(&args, &dict);
    // The watch is set up by the first request that gets this far and kept for later ones.
    if (!watching_) {
      if (!watch_ || !watch_->watch(fd_, [this] { readable(); })) return Started::unavailable;
      watching_ = true;
    }
    // The serial stored here lets handle tie the portal's method return or error to this request.
    if (!dbus_connection_send(conn_, call.m, &call_serial_)) return Started::unavailable;
    dbus_connection_flush(conn_);
    // State is set after the steps that can fail, so an unavailable result leaves busy() false and
    // the caller's callback unstored.
    handle_ = request_prefix_ + token;
    returned_handle_.clear();
    save_ = save;
    extension_ = request.extension;
    done_ = std::move(done);
    return Started::yes;
  }

  bool busy() const override { return done_ != nullptr; }

  void abandon() override {
    if (!busy()) return;
    // Dropped first, so a Response still on its way finds no callback to run.
    done_ = nullptr;
    // The dialog closes with the window that asked for it.
    const std::string& path = returned_handle_.empty() ? handle_ : returned_handle_;
    // The path the portal returned, once known, is preferred to the predicted one.
    Message close(dbus_message_new_method_call(kPortal, path.c_str(), kRequest, "Close"));
    if (close.m != nullptr) {
      dbus_message_set_no_reply(close.m, TRUE);
      dbus_connection_send(conn_, close.m, nullptr);
      dbus_connection_flush(conn_);
    }
    // Not cleared earlier, because path refers to one of these two strings.
    handle_.clear();
    returned_handle_.clear();
  }

 private:
  static std::string hex(std::uint32_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    // Digits come out lowest first and go in at the front: 0x2a gives a, then 2a. The loop runs
    // once even for 0, which gives 0.
    do {
      s.insert(s.begin(), kDigits[v & 15]);
      v >>= 4;
    } while (v != 0);
    return s;
  }

  // Whether a portal owns its name on the bus now.
  bool portal_runs() {
    // NameHasOwner just looks the name up and does not start a service.
    Message call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner"));
    if (call.m == nullptr) return false;
    const char* name = kPortal;
    dbus_message_append_args(call.m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    Error error;
    Message reply(
        dbus_connection_send_with_reply_and_block(conn_, call.m, kBusTimeoutMs, &error.e));
    dbus_bool_t owned = FALSE;
    // No reply in time, an error or a reply of another type counts as no portal.
    if (reply.m == nullptr ||
        !dbus_message_get_args(reply.m, &error.e, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID))
      return false;
    return owned != 0;
  }

  void readable() {
    // A timeout of 0 takes what has arrived without waiting, which keeps the host's thread free.
    const bool connected = dbus_connection_read_write(conn_, 0) != 0;
    // One wake-up can bring several messages, and the descriptor need not signal again for those
    // already read, so the queue is emptied. Messages are dropped while no request runs.
    while (DBusMessage* raw = dbus_connection_pop_message(conn_)) {
      Message m(raw);
      if (busy()) handle(m.m);
    }
    // Comes after the queue is emptied, so an answer that arrived before the loss is still
    // delivered. finish then has no callback left and reports no failure.
    if (!connected) {
      watch_->unwatch(fd_);
      watching_ = false;
      finish(FileDialogAnswer{FileDialogAnswer::Kind::failed, {}});  // the bus went away
    }
  }

  void handle(DBusMessage* m) {
    const int type = dbus_message_get_type(m);
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_get_reply_serial(m) == call_serial_) {
      // Older portals choose the request's path themselves.
      const char* path = nullptr;
      if (dbus_message_get_args(m, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID))
        returned_handle_ = path;
      // The return just confirms the request; the user's choice comes with the Response signal.
      return;
    }
    if (type == DBUS_MESSAGE_TYPE_ERROR && dbus_message_get_reply_serial(m) == call_serial_) {
      // The portal refused the request (a portal without a file chooser).
      finish(FileDialogAnswer{FileDialogAnswer::Kind::failed, {}});
      return;
    }
    if (!dbus_message_is_signal(m, kRequest, "Response")) return;
    const char* path = dbus_message_get_path(m);
    // Either path may carry the answer. An empty returned_handle_ matches nothing, as an object
    // path is never empty.
    if (path == nullptr || (handle_ != path && returned_handle_ != path)) return;
    DBusMessageIter it;
    // In the portal's protocol 0 is success, 1 a cancel and 2 any other end, so a Response that
    // cannot be read is not taken for success.
    dbus_uint32_t response = 2;
    FileDialogAnswer answer;
    if (dbus_message_iter_init(m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
      dbus_message_iter_get_basic(&it, &response);
      dbus_message_iter_next(&it);
      const std::string file = response == 0 ? path_of_file_uri(first_uri(&it)) : "";
      // A URI that is not a local file gives an empty path, and the answer keeps its default kind.
      if (!file.empty()) {
        answer.kind = FileDialogAnswer::Kind::chosen;
        answer.path = save_ ? with_extension(file, extension_) : file;
      }
    }
    finish(std::move(answer));
  }

  void finish(FileDialogAnswer answer) {
    // The callback is moved out and the state cleared before it runs, so it can call ask again:
    // busy() is already false, and the new request's paths are not wiped afterwards.
    auto done = std::move(done_);
    done_ = nullptr;
    handle_.clear();
    returned_handle_.clear();
    if (done) done(std::move(answer));
  }

  DBusConnection* conn_;
  int fd_;
  std::shared_ptr<FdWatch> watch_;
  bool watching_ = false;
  std::string request_prefix_;
  unsigned requests_ = 0;
  dbus_uint32_t call_serial_ = 0;
  // handle_ is the path predicted in ask; returned_handle_ is the portal's own, empty until the
  // method return arrives.
  std::string handle_, returned_handle_;
  bool save_ = false;
  std::string extension_;
  std::function<void(FileDialogAnswer)> done_;
};

// The digit's value from 0 to 15, or -1 for a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string session_bus_address() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set decides alone: an autolaunch address gives an empty result and does not
  // fall back to the runtime directory.
  if (env != nullptr && *env != '\0') return std::strncmp(env, "autolaunch:", 11) == 0 ? "" : env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return "";
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + socket;
}

std::unique_ptr<FileDialogs> portal_file_dialogs(std::shared_ptr<FdWatch> watch,
                                                 const std::string& address) {
  if (address.empty()) return nullptr;
  Error error;
  // A private connection is not shared with other libdbus users in the process, so it may be
  // closed here; libdbus wants that done before the last unref.
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &error.e);
  if (conn == nullptr) return nullptr;
  // A bus that goes away must never end the host.
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  int fd = -1;
  // Registering gives the connection its unique name, which the PortalDialogs constructor needs.
  if (!dbus_bus_register(conn, &error.e) || !dbus_connection_get_unix_fd(conn, &fd)) {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return nullptr;
  }
  // Passing an error makes this wait for the bus's reply, so a refused rule is noticed here.
  dbus_bus_add_match(
      conn, "type='signal',interface='org.freedesktop.portal.Request',member='Response'", &error.e);
  if (error.set()) {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return nullptr;
  }
  return std::make_unique<PortalDialogs>(conn, fd, std::move(watch));
}

std::string path_of_file_uri(const std::string& uri) {
  std::string rest;
  if (uri.rfind("file:///", 0) == 0)
    rest = uri.substr(7);
  else if (uri.rfind("file://localhost/", 0) == 0)
    rest = uri.substr(16);
  else
    return "";
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands. With them, %41 gives
    // 4 * 16 + 1 = 65, the letter A.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 &&
        hex_value(rest[i + 2]) >= 0) {
      const char c = static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      if (c == '\0') return "";  // no path holds a NUL
      path += c;
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

}  // namespace korvel::platform
