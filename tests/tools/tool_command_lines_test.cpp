// The development tools as a script starts them: --help prints the usage on
// standard output and exits 0; an unknown option is named in one line on
// standard error with exit status 2; an input that is not a regular file
// (a FIFO, a device) is refused at once rather than read or waited on; and
// a missing output folder is named before any work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const char* const kTools[] = {"bank-audition", "bank-generate", "demo-render",
                              "sonogram",      "voice-instr",   "voice-render"};

std::string tool(const std::string& name) {
  return std::string(KORVEL_TOOLS_DIR) + "/" + name;
}

struct Ended {
  int status = -1;
  std::string out, err;
};

Ended run(std::vector<std::string> argv) {
  Ended r;
  const auto status = test::run_program(argv, {}, r.out, r.err, std::chrono::seconds(20));
  r.status = status ? *status : -1;  // -1: still running after the limit
  return r;
}

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ToolCommandLines, HelpGoesToStandardOutputAndUnknownOptionsAreNamed) {
  for (const std::string name : kTools) {
    SCOPED_TRACE(name);
    const Ended help = run({tool(name), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: " + name, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    const Ended bogus = run({tool(name), "--bogus"});
    EXPECT_EQ(bogus.status, 2);
    EXPECT_EQ(lines(bogus.err), 1u) << bogus.err;
    EXPECT_NE(bogus.err.find("--bogus"), std::string::npos) << bogus.err;
  }
}

TEST(ToolCommandLines, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
  const fs::path dir = fs::path(testing::TempDir()) / "tool_inputs";
  fs::create_directories(dir);
  const fs::path fifo = dir / "fifo";
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string out_png = (dir / "out.png").string();
  for (const std::string& input : {fifo.string(), std::string("/dev/zero")}) {
    const std::vector<std::vector<std::string>> commands = {
        {tool("sonogram"), input, out_png}, {tool("bank-audition"), "--bank", input}};
    for (const auto& argv : commands) {
      SCOPED_TRACE(argv[0] + " " + input);
      const Ended r = run(argv);
      EXPECT_EQ(r.status, 1);  // not -1: it did not wait on the FIFO
      EXPECT_NE(r.err.find("Not a regular file"), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(out_png));
}

TEST(ToolCommandLines, AMissingOutputFolderIsNamedBeforeAnyWork) {
  const std::string missing = (fs::path(testing::TempDir()) / "no_such_folder").string();
  fs::remove_all(missing);
  const std::vector<std::vector<std::string>> commands = {
      {tool("bank-generate"), "--out", missing + "/bank.json"},  // renders the bank otherwise
      {tool("voice-instr"), "--keep", missing},
  };
  for (const auto& argv : commands) {
    SCOPED_TRACE(argv[0]);
    const Ended r = run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace korvel
