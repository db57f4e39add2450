// Running ngspice in batch mode on a netlist and reading back what its
// `wrdata` wrote, for tests that compare our circuits with it.
#pragma once

#include <string>
#include <vector>

#include "korvel-core/circuit/devices.hpp"

namespace korvel::test {

// Rows of numbers that ngspice's wrdata wrote, or why there are none.
struct SpiceOutput {
  bool ran = false;
  std::string problem;
  std::vector<std::vector<double>> rows;
};

// Runs `ngspice -b` on a netlist whose control block writes `wrdata {out}`:
// started with an argument vector (never through a shell), in a private
// temporary folder.
SpiceOutput run_ngspice(const std::string& netlist_template);

// Options that match our solver: 25 degrees C, gmin and gshunt 1e-12 S and
// tight tolerances.
extern const std::string kSpiceOptions;

// The control block: one analysis, then wrdata of the vectors.
std::string spice_control(const std::string& analysis, const std::string& vectors);

// A .model line for a transistor record (type "NPN" or "PNP").
std::string spice_bjt_model(const char* name, const BjtParams& p, const char* type);

}  // namespace korvel::test

// Runs ngspice into `var`; skips the test when ngspice is not installed and
// fails it when ngspice wrote nothing.
#define KORVEL_RUN_NGSPICE(var, netlist)                                        \
  const ::korvel::test::SpiceOutput var = ::korvel::test::run_ngspice(netlist); \
  if (!var.ran && var.problem.find("not installed") != std::string::npos)       \
    GTEST_SKIP() << var.problem;                                                \
  ASSERT_FALSE(var.rows.empty()) << var.problem
