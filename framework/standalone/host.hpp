// The framework's standalone host: parses the command line, opens the chosen
// audio back-end, drives one plug-in instance from the back-end's audio
// thread as a host would, and shows the plug-in's editor in a top-level
// window "<plug-in name>" until the user closes it (or, without a display,
// until SIGTERM or SIGINT ends the run; either signal also ends a run with a
// window).
#pragma once

#include <span>
#include <string>

#include "framework/plugin.hpp"
#include "framework/standalone/options.hpp"

namespace fw::standalone {

struct RunResult {
  enum class Kind {
    succeeded,  // ran and was closed
    failed,     // the back-end or the plug-in could not start, or the run broke
    exited,     // the command line asked for no run (help, a usage error, a listing)
  };
  Kind kind = Kind::succeeded;
  int exit_status = 0;  // for `exited`
};

// `args` holds the program path first. `default_backend` is the back-end
// when the command line names none. [main]
RunResult run_standalone(const PluginDefinition& definition, std::span<const std::string> args,
                         Backend default_backend);

}  // namespace fw::standalone
