// The standalone program's entry: ALSA as the default back-end, the
// framework's standalone host around the plug-in, and the device-error box
// when the synthesizer could not run.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvel {

// The box's text, exactly as shown (116 bytes).
inline constexpr std::string_view kDeviceErrorText =
    "The audio device could not be opened. Close applications using the device and try again, or "
    "load Korvel in your DAW.";

// Runs the program with its arguments (the program path first); returns the
// process's exit status: 0 after a normal run, 1 after a failed start (once
// the box is dismissed), the parser's status when the command line asked
// for no run. [main]
int standalone_main(std::span<const std::string> args);

}  // namespace korvel
