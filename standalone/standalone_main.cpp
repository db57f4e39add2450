/*
 * Maps the outcome of the host run to the process's exit status. Two outcomes return from inside
 * the switch, so the code after it, with the box, is reached just by a failed run.
 */
#include "standalone/standalone_main.hpp"

#include "framework/plugin.hpp"
#include "framework/standalone/host.hpp"
#include "standalone/message_box.hpp"

namespace korvel {

int standalone_main(std::span<const std::string> args) {
  using fw::standalone::RunResult;
  const fw::PluginDefinition& definition = fw::plugin_definition();
  const RunResult result =
      fw::standalone::run_standalone(definition, args, fw::standalone::Backend::alsa);
  switch (result.kind) {
    case RunResult::Kind::succeeded:
      return 0;
    case RunResult::Kind::exited:
      return result.exit_status;
    case RunResult::Kind::failed:
      break;
  }
  show_error_box(definition.info.name, kDeviceErrorText);
  return 1;
}

}  // namespace korvel
