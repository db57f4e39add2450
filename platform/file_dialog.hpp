// The desktop's file chooser, asked without blocking the host's UI thread:
// the XDG desktop portal's FileChooser over D-Bus when a portal runs on the
// session bus, else `zenity` or `kdialog` started with an argument vector
// (never through a shell) and its answer read from a pipe; else the answer
// is that no dialog is available. Answers arrive through `FdWatch`, which the
// editor serves from the host's run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvel::platform {

struct FileDialogRequest {
  enum class Mode : std::uint8_t { open, save };
  Mode mode = Mode::open;
  std::string title;
  std::string filter_name;     // "Korvel sound"
  std::string extension;       // without the dot: "korvel"
  std::string suggested_name;  // save dialogs: the file name offered
  std::uint32_t parent = 0;    // the X11 window the dialog belongs to (0: none)
};

struct FileDialogAnswer {
  // failed: no dialog could be shown after all (the portal refused the
  // request or went away, and no dialog program could take over).
  enum class Kind : std::uint8_t { chosen, cancelled, failed };
  Kind kind = Kind::cancelled;
  std::string path;  // chosen: the file, with the extension added when it was left off
};

// A descriptor watch of the host's run loop: `on_readable` runs on the UI
// thread while the descriptor is readable. [main]
class FdWatch {
 public:
  virtual ~FdWatch() = default;
  virtual bool watch(int fd, std::function<void()> on_readable) = 0;
  virtual void unwatch(int fd) = 0;
};

// One dialog at a time. [main]
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  enum class Started : std::uint8_t { yes, busy, unavailable };
  // Starts a dialog; `done` runs later, once, from the run loop (never
  // inside `ask`). Nothing starts, and `done` is never called, while a
  // dialog is open or when the desktop has no dialog to offer.
  virtual Started ask(const FileDialogRequest& request,
                      std::function<void(FileDialogAnswer)> done) = 0;
  // Whether a dialog is open.
  virtual bool busy() const = 0;
  // Forgets the open dialog: its answer, should it still come, is dropped.
  virtual void abandon() = 0;
};

// The path with ".<extension>" appended unless it already ends with it.
std::string with_extension(const std::string& path, const std::string& extension);

// The desktop's dialogs; the program names (zenity, kdialog) are looked up
// on PATH.
std::unique_ptr<FileDialogs> desktop_file_dialogs(std::shared_ptr<FdWatch> watch);

}  // namespace korvel::platform
