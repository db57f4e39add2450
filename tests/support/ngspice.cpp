/*
 * Writes a netlist into a temporary folder of its own, runs ngspice on it with its output going to
 * a log, and parses the numbers it wrote into rows. The text builders produce parts of such a
 * netlist: spice_control leaves an {out} mark that run_ngspice replaces with the real path. When
 * no rows come back, the problem text says why.
 */
#include "tests/support/ngspice.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>

extern char** environ;

namespace korvel::test {

SpiceOutput run_ngspice(const std::string& netlist_template) {
  SpiceOutput result;
  char folder_template[] = "/tmp/korvel-ngspice-XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (folder == nullptr) {
    result.problem = "cannot create a temporary folder";
    return result;
  }
  const std::filesystem::path dir(folder);
  const std::string out = (dir / "out.txt").string();
  std::string netlist = netlist_template;
  // Replaces each {out} mark; the loop ends because the inserted path holds no such mark.
  for (std::size_t at; (at = netlist.find("{out}")) != std::string::npos;)
    netlist.replace(at, 5, out);
  const std::string cir = (dir / "circuit.cir").string();
  const std::string log = (dir / "log.txt").string();
  // The temporary stream is closed at the end of this statement, so the netlist is complete on
  // disk before ngspice starts.
  std::ofstream(cir) << netlist;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of descriptor 1, so that errors land in the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The argument vector needs writable characters, so the strings are named objects that outlive
  // the spawn.
  std::string arg0 = "ngspice", arg1 = "-b", arg2 = cir;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ngspice", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // KORVEL_RUN_NGSPICE looks for the words "not installed" to skip a test; changing them turns
    // the skip into a failure.
    result.problem = spawned == ENOENT ? "ngspice is not installed (scripts/setup.sh installs it)"
                                       : "ngspice could not be started";
    std::filesystem::remove_all(dir);
    return result;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    fields.imbue(std::locale::classic());  // ngspice writes a decimal point
    std::vector<double> row;
    // Reading stops at the first field that is not a number, and a line that starts with one gives
    // no row.
    for (double v; fields >> v;) row.push_back(v);
    if (!row.empty()) result.rows.push_back(row);
  }
  if (result.rows.empty()) {
    std::ifstream l(log);
    result.problem =
        "ngspice wrote no data; its log:\n" +
        std::string(std::istreambuf_iterator<char>(l), std::istreambuf_iterator<char>());
  }
  // Says that ngspice was started and waited for, even when it wrote no data.
  result.ran = true;
  std::filesystem::remove_all(dir);
  return result;
}

const std::string kSpiceOptions =
    ".options temp=25 tnom=25 gmin=1e-12 gshunt=1e-12 reltol=1e-9 vntol=1e-12 abstol=1e-15 "
    "chgtol=1e-18 trtol=1 itl4=100\n";

std::string spice_control(const std::string& analysis, const std::string& vectors) {
  return ".control\nset wr_singlescale\nset numdgt=15\n" + analysis + "\nwrdata {out} " + vectors +
         "\n.endc\n.end\n";
}

std::string spice_bjt_model(const char* name, const BjtParams& p, const char* type) {
  std::ostringstream m;
  m.imbue(std::locale::classic());  // ngspice reads a decimal point
  // 17 significant digits carry a double through text unchanged.
  m.precision(17);
  m << ".model " << name << " " << type << "(IS=" << p.IS << " BF=" << p.BF << " ISE=" << p.ISE
    << " NE=" << p.NE << " VAF=" << p.VAF << " IKF=" << p.IKF << " BR=" << p.BR << " RB=" << p.RB
    << " RE=" << p.RE << " RC=" << p.RC << " CJE=" << p.CJE << " VJE=" << p.VJE << " MJE=" << p.MJE
    << " CJC=" << p.CJC << " VJC=" << p.VJC << " MJC=" << p.MJC << " TF=" << p.TF
    << " XTI=" << p.XTI << " XTB=" << p.XTB << " EG=" << p.EG << " TNOM=" << p.TNOM
    << " FC=0.5 NF=1 NR=1)\n";
  return m.str();
}

}  // namespace korvel::test
