// The test instrument's bundles: their entry points create this.
#include "tests/instrument/test_instrument.hpp"

const fw::PluginDefinition& fw::plugin_definition() {
  static const PluginDefinition definition{
      korvel::test::test_instrument_info(),
      [] { return std::unique_ptr<Plugin>(new korvel::test::TestInstrument()); }};
  return definition;
}
