// Runs every ```sh block of the administrator guides the way an administrator would, in order, in a
// scratch home folder: certificates.md, then troubleshooting.md, then admin.md (whose last step
// removes everything). The built programs are on PATH; `brew` and `launchctl`, which do not exist
// here, are stand-ins that record their arguments; `lp` and `lpstat` talk to the private cupsd.
//
// A block right after the line "<!-- scripts/test.sh runs these same commands -->" is not run
// here: each of its commands must appear, verbatim, in scripts/test.sh. (The mark stays outside
// the block: a comment line inside one fails when pasted into zsh.)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cups_server.h"
#include "support/test_util.h"

namespace {

using testing_util::Dirname;
using testing_util::ReadFile;
using testing_util::ShellBlocks;
using testing_util::TempDir;

const std::string kRunElsewhere = "<!-- scripts/test.sh runs these same commands -->\n\n```sh\n";

TEST(DocCommands, EveryShellBlockOfTheGuidesRuns) {
  std::string why;
  if (!testing_util::CupsServer::Shared(&why)) GTEST_SKIP() << why;
  const std::string src = testing_util::SourceDir();
  const std::string bin_dir = Dirname(testing_util::AgentBinary());
  const bool have_doctor = testing_util::Exists(bin_dir + "/print-agent-doctor");

  TempDir tmp;
  const std::string home = tmp / "home", work = tmp / "work", fake = tmp / "fakebin";
  for (const std::string& d :
       {home, home + "/Desktop", home + "/print-agent", work, work + "/build", fake})
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  for (const char* name : {"scripts", "packaging"})
    ASSERT_EQ(::symlink((src + "/" + name).c_str(), (work + "/" + name).c_str()), 0);
  ASSERT_EQ(::symlink(bin_dir.c_str(), (work + "/build/release").c_str()), 0);
  testing_util::WriteFile(home + "/Desktop/test.pdf", ReadFile(src + "/tests/data/page.pdf"));
  // The configuration as the set-up in admin.md leaves it, for the pages run before it.
  testing_util::WriteFile(home + "/print-agent/config.toml",
                          ReadFile(src + "/config.example.toml"));
  const std::string calls = tmp / "calls";
  for (const char* tool : {"launchctl", "brew"})
    testing_util::WriteScript(fake + "/" + tool,
                              std::string("echo \"") + tool + " $*\" >> \"" + calls + "\"\n");
  // macOS's system-log reader finds nothing here; plutil reads one member of the status file
  // (written one member per line) as `plutil -extract KEY raw -o - FILE` does.
  testing_util::WriteScript(fake + "/log", "exit 0\n");
  testing_util::WriteScript(
      fake + "/plutil",
      "[ \"$1 $3 $4 $5\" = \"-extract raw -o -\" ] || exit 2\n"
      "v=$(sed -n \"s/^  \\\"$2\\\": \\(.*\\)$/\\1/p\" \"$6\" | sed 's/,$//; s/^\"//; s/\"$//')\n"
      "[ -n \"$v\" ] || exit 1\n"
      "printf '%s\\n' \"$v\"\n");
  // What a killed agent leaves behind, for the status script of admin.md.
  testing_util::WriteFile(
      home + "/print-agent/status.json",
      "{\n  \"pid\": 999999,\n  \"state\": \"connected\",\n  \"since\": \"\"\n}\n");

  testing_util::RunOptions opts;
  opts.cwd = work;
  opts.env["HOME"] = home;
  opts.env["PATH"] = fake + ":" + bin_dir + ":" + std::string(std::getenv("PATH"));
  const std::string test_sh = ReadFile(src + "/scripts/test.sh");

  for (const char* page : {"certificates.md", "troubleshooting.md", "admin.md"}) {
    const std::string text = ReadFile(src + "/docs/" + page);
    std::vector<std::string> blocks = ShellBlocks(text);
    EXPECT_FALSE(blocks.empty()) << page;
    for (const std::string& block : blocks) {
      SCOPED_TRACE(std::string(page) + ":\n" + block);
      if (text.find(kRunElsewhere + block + "```") != std::string::npos) {
        std::istringstream lines(block);
        for (std::string l; std::getline(lines, l);)
          EXPECT_NE(test_sh.find(l), std::string::npos) << "not in scripts/test.sh: " << l;
        continue;
      }
      if (block.find("print-agent-doctor") != std::string::npos) {
        if (!have_doctor) {
          std::cout << "[ NOTE     ] print-agent-doctor is not built; not run:\n" << block;
          continue;
        }
        // Which checks fail depends on this machine (a running CUPS, LibreOffice), but the
        // status must follow the report: 1 when a check says FAIL, else 0 (2 would be a wrong
        // command line, with no report at all).
        testing_util::ProcResult r = testing_util::RunProgram("/bin/bash", {"-c", block}, opts);
        ASSERT_TRUE(r.out.starts_with("print-agent-doctor ")) << r.status << "\n" << r.out << r.err;
        const bool failed = r.out.find("\nFAIL ") != std::string::npos;
        EXPECT_EQ(r.status, failed ? 1 : 0) << r.out << r.err;
        continue;
      }
      if (block.find("print-agent -debug -config") != std::string::npos) {
        // The agent in the foreground runs until Ctrl-C.
        testing_util::ChildProcess agent("/bin/bash", {"-c", "exec " + block}, opts);
        ASSERT_TRUE(agent.WaitForStderr("client: connecting to", 10000)) << agent.Stderr();
        agent.Signal(SIGINT);
        testing_util::ProcResult r = agent.Wait(10000);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("run: context canceled"), std::string::npos) << r.err;
        continue;
      }
      testing_util::ProcResult r =
          testing_util::RunProgram("/bin/bash", {"-euo", "pipefail", "-c", block}, opts);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }

  // What the stand-ins were asked to do, in order.
  const std::string uid = std::to_string(::getuid());
  const std::string label = "gui/" + uid + "/ro.quelbar.printer";
  const std::string plist = home + "/Library/LaunchAgents/ro.quelbar.printer.plist";
  EXPECT_EQ(ReadFile(calls),
            "brew tap example/print-agent "
            "https://git.example.com/example/homebrew-print-agent.git\n"
            "brew install print-agent\n"
            "brew services start print-agent\n"
            "launchctl bootout gui/" +
                uid + " " + plist +
                "\n"
                "launchctl bootstrap gui/" +
                uid + " " + plist +
                "\n"
                "launchctl enable " +
                label +
                "\n"
                "launchctl bootout " +
                label +
                "\n"
                "launchctl bootstrap gui/" +
                uid + " " + plist +
                "\n"
                "launchctl kickstart -k " +
                label +
                "\n"
                "launchctl bootout gui/" +
                uid + " " + plist + "\n");
  EXPECT_FALSE(testing_util::Exists(home + "/print-agent"));
  EXPECT_FALSE(testing_util::Exists(plist));
}

// CONTRIBUTING.md opens with two commands: the test command that CI runs on a clean clone
// (.ci/run), and the same script's quick loop, limited to the ci configuration.
TEST(DocCommands, ContributingShowsTheCommandsThatCiRuns) {
  const std::string src = testing_util::SourceDir();
  const std::vector<std::string> blocks = ShellBlocks(ReadFile(src + "/CONTRIBUTING.md"));
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], "scripts/test.sh\n");
  EXPECT_NE(ReadFile(src + "/.ci/run").find("exec bash scripts/test.sh\n"), std::string::npos);
  EXPECT_EQ(blocks[1], "scripts/test.sh quick\n");
  const std::string test_sh = ReadFile(src + "/scripts/test.sh");
  EXPECT_NE(test_sh.find("  quick) quick=1 ;;\n"), std::string::npos);
  EXPECT_NE(test_sh.find("  presets=ci\n"), std::string::npos);
}

}  // namespace
