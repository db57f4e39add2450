// The XDG desktop portal's file chooser, spoken over the session bus with a
// private D-Bus connection whose descriptor the host's run loop serves: the
// request is sent at once and its answer, the portal's Response signal,
// arrives later from the run loop, so the host's UI thread never waits for
// the user. [main]
#pragma once

#include <memory>
#include <string>

#include "platform/file_dialog.hpp"

namespace korvel::platform {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS when set, else the
// user bus socket in XDG_RUNTIME_DIR when it exists; empty when there is
// none (no bus is ever started for the asking, so no "autolaunch:").
std::string session_bus_address();

// Dialogs through the portal on the bus at `address`; null when the bus
// cannot be reached. `ask` answers unavailable while no portal owns its name
// on the bus.
std::unique_ptr<FileDialogs> portal_file_dialogs(std::shared_ptr<FdWatch> watch,
                                                 const std::string& address);

// A file: URI's local path (percent escapes decoded); empty for any other
// URI.
std::string path_of_file_uri(const std::string& uri);

}  // namespace korvel::platform
