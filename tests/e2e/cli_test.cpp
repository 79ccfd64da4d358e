// The built print-agent, run as a user would: each mode, each failure of the command line, the
// configuration file and the launch agent, and the stop signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace {

using testing_util::AgentBinary;
using testing_util::ProcResult;
using testing_util::ReadFile;
using testing_util::RunOptions;
using testing_util::RunProgram;
using testing_util::TempDir;
using testing_util::WriteFile;

const std::string kUsage =
    "  -config string\n"
    "    \tpath to config.toml (default \"config.toml\")\n"
    "  -debug\n"
    "    \tenable debug logging (overrides config)\n"
    "  -install\n"
    "    \tinstall as auto-start system service and exit\n"
    "  -uninstall\n"
    "    \tuninstall system service and exit\n";

const char* kValidConfig =
    "[server]\naddress = \"127.0.0.1:1\"\nclient_key = \"k\"\n"
    "[tls]\ncert_file = \"c.pem\"\nkey_file = \"k.pem\"\nca_file = \"ca.pem\"\n";

// Standard error with the date and time taken off every log line.
std::string Unstamped(const std::string& err) {
  static const std::regex stamp("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  return std::regex_replace(err, stamp, "$1");
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A folder with a config file, a HOME and a fake launchctl that records its calls.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = RealPath(tmp_.path());
    ::mkdir((dir_ + "/home").c_str(), 0755);
    ::mkdir((dir_ + "/bin").c_str(), 0755);
    testing_util::WriteScript(dir_ + "/bin/launchctl",
                              "echo \"$*\" >> \"$LAUNCHCTL_CALLS\"\n"
                              "echo launchctl-noise; echo launchctl-noise >&2\n"
                              "case \"$1\" in\n"
                              "  bootstrap) exit \"${LAUNCHCTL_EXIT_BOOTSTRAP:-0}\" ;;\n"
                              "  bootout) exit \"${LAUNCHCTL_EXIT_BOOTOUT:-0}\" ;;\n"
                              "  enable) exit \"${LAUNCHCTL_EXIT_ENABLE:-0}\" ;;\n"
                              "esac\n");
  }

  RunOptions Options() const {
    RunOptions o;
    o.cwd = dir_;
    o.env["HOME"] = dir_ + "/home";
    o.env["PATH"] = dir_ + "/bin:/usr/bin:/bin";
    o.env["LAUNCHCTL_CALLS"] = dir_ + "/calls";
    return o;
  }

  ProcResult Agent(const std::vector<std::string>& args) const {
    return RunProgram(AgentBinary(), args, Options());
  }
  ProcResult Agent(const std::vector<std::string>& args, const RunOptions& o) const {
    return RunProgram(AgentBinary(), args, o);
  }

  std::string Plist() const { return dir_ + "/home/Library/LaunchAgents/ro.quelbar.printer.plist"; }
  std::string Calls() const { return ReadFile(dir_ + "/calls"); }
  std::string Domain() const { return "gui/" + std::to_string(::getuid()); }

  TempDir tmp_;
  std::string dir_;
};

TEST_F(CliTest, HelpPrintsTheUsageAndExits0) {
  for (const char* flag : {"-h", "-help", "--help", "-h=no"}) {
    RunOptions o = Options();
    o.argv0 = "./agent";  // shown as typed
    ProcResult r = Agent({flag, "-install"}, o);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "Usage of ./agent:\n" + kUsage) << flag;
    EXPECT_EQ(r.out, "") << flag;
  }
  EXPECT_EQ(Calls(), "");  // -install after -h never ran
}

TEST_F(CliTest, CommandLineProblemsExit2WithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"---config=x"}, "bad flag syntax: ---config=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-debug", "-Config", "x"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-install=yes"}, "invalid boolean value \"yes\" for -install: parse error"},
      {{"-debug=\xff"}, "invalid boolean value \"\\xff\" for -debug: parse error"},
  };
  for (const Case& c : cases) {
    RunOptions o = Options();
    o.argv0 = "print-agent";
    ProcResult r = Agent(c.args, o);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.err, c.line + "\nUsage of print-agent:\n" + kUsage);
  }
}

TEST_F(CliTest, ConfigurationFailuresExit1) {
  const std::string cfg = dir_ + "/config.toml";
  struct Case {
    std::string content;  // empty: no file
    std::vector<std::string> args;
    std::string line;  // a prefix of the one line written
  } cases[] = {
      {"", {}, "config: config: read \"" + cfg + "\": open " + cfg + ": no such file or directory"},
      // extra stops parsing: run mode, with the default configuration path.
      {"", {"extra", "-install"}, "config: config: read \"" + cfg + "\": open " + cfg},
      // The value of -config is the next argument, whatever it looks like.
      {"", {"-config", "-install"}, "config: config: read \"" + dir_ + "/-install\": open "},
      {"",
       {"-config=sub/../.", "-debug"},
       "config: config: read \"" + dir_ + "\": read " + dir_ + ": is a directory"},
      {"\xff\xfe", {}, "config: config: parse \"" + cfg + "\": line 1, column "},
      {"[server\n", {}, "config: config: parse \"" + cfg + "\": line 1, column 8: "},
      {"[server]\naddress = 1\n",
       {},
       "config: config: parse \"" + cfg +
           "\": line 2: server.address: expected a string, found an integer"},
      {" ", {}, "config: config: server.address must not be empty"},
      {std::string(kValidConfig) + "[[printers]]\nid = \"A\"\nsystem_name = "
                                   "\"q\"\n[[printers]]\nid = \"A\"\nsystem_name = \"r\"\n",
       {"-debug"},
       "config: config: duplicate printer id \"A\""},
  };
  for (const Case& c : cases) {
    ::unlink(cfg.c_str());
    if (!c.content.empty()) WriteFile(cfg, c.content);
    ProcResult r = Agent(c.args);
    EXPECT_EQ(r.status, 1) << c.line;
    std::string err = Unstamped(r.err);
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(r.err, err) << "a log line has its date and time";
  }
}

TEST_F(CliTest, UnreadableConfigurationExits1) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  WriteFile(dir_ + "/secret.toml", kValidConfig, 0000);
  ProcResult r = Agent({"-config", "secret.toml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Unstamped(r.err), "config: config: read \"" + dir_ + "/secret.toml\": open " + dir_ +
                                  "/secret.toml: permission denied\n");
}

TEST_F(CliTest, InstallWritesTheLaunchAgent) {
  struct Case {
    std::vector<std::string> args;
    std::string config_arg;
  } cases[] = {
      {{"-install"}, "config.toml"},
      {{"-install", "-config", "conf/agent.toml"}, "conf/agent.toml"},  // not made absolute
      {{"--config=../x y.toml", "-install", "-uninstall", "-debug"}, "../x y.toml"},
      {{"-install", "false"}, "config.toml"},
  };
  const std::string exe = RealPath(AgentBinary());
  for (const Case& c : cases) {
    ::unlink((dir_ + "/calls").c_str());
    ProcResult r = Agent(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Unstamped(r.err), "service: installed launch agent ro.quelbar.printer at " + Plist() +
                                    "\n" + "Service installed successfully.\n");
    EXPECT_NE(ReadFile(Plist()).find("    <array>\n"
                                     "        <string>" +
                                     exe +
                                     "</string>\n"
                                     "        <string>-config</string>\n"
                                     "        <string>" +
                                     c.config_arg +
                                     "</string>\n"
                                     "    </array>\n"),
              std::string::npos)
        << ReadFile(Plist());
    EXPECT_EQ(Calls(), "bootout " + Domain() + " " + Plist() + "\n" + "bootstrap " + Domain() +
                           " " + Plist() + "\n" + "enable " + Domain() + "/ro.quelbar.printer\n");
  }
}

TEST_F(CliTest, InstallFailuresAndWarnings) {
  RunOptions o = Options();
  o.env["LAUNCHCTL_EXIT_ENABLE"] = "4";
  ProcResult r = Agent({"-install"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Unstamped(r.err),
            "service: launchctl enable warning: exit status 4\n"
            "service: installed launch agent ro.quelbar.printer at " +
                Plist() + "\nService installed successfully.\n");

  o = Options();
  o.env["LAUNCHCTL_EXIT_BOOTSTRAP"] = "5";
  r = Agent({"-install"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Unstamped(r.err), "install: launchctl bootstrap: exit status 5\n");

  o = Options();
  o.env["HOME"] = "";
  r = Agent({"-install"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Unstamped(r.err), "install: home dir: $HOME is not defined\n");

  o = Options();
  WriteFile(dir_ + "/plainfile", "x");
  o.env["HOME"] = dir_ + "/plainfile";
  r = Agent({"-install"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Unstamped(r.err),
            "install: create launch agent dir: mkdir " + dir_ + "/plainfile: not a directory\n");

  // The property list's path is taken by a folder.
  ::unlink((dir_ + "/calls").c_str());
  ::mkdir((dir_ + "/home/Library").c_str(), 0755);
  ::mkdir((dir_ + "/home/Library/LaunchAgents").c_str(), 0755);
  ::rmdir(Plist().c_str());
  ::unlink(Plist().c_str());
  ::mkdir(Plist().c_str(), 0755);
  r = Agent({"-install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Unstamped(r.err), "install: create plist: open " + Plist() + ": is a directory\n");
  ::rmdir(Plist().c_str());
  EXPECT_EQ(Calls(), "");  // nothing is loaded after these failures
}

TEST_F(CliTest, InstallOnAFullDiskExits1) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to stand in for a full disk";
  ::mkdir((dir_ + "/home/Library").c_str(), 0755);
  ::mkdir((dir_ + "/home/Library/LaunchAgents").c_str(), 0755);
  ASSERT_EQ(::symlink("/dev/full", Plist().c_str()), 0);  // every write fails with ENOSPC
  ProcResult r = Agent({"-install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Unstamped(r.err),
            "install: write plist: write " + Plist() + ": no space left on device\n");
  EXPECT_EQ(Calls(), "");
}

TEST_F(CliTest, UninstallRemovesTheLaunchAgent) {
  ASSERT_EQ(Agent({"-install"}).status, 0);
  ::unlink((dir_ + "/calls").c_str());

  // -debug counts only in run mode: the lines keep the normal prefix.
  ProcResult r = Agent({"-uninstall", "-debug"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Unstamped(r.err),
            "service: uninstalled launch agent ro.quelbar.printer\n"
            "Service uninstalled successfully.\n");
  EXPECT_FALSE(testing_util::Exists(Plist()));
  EXPECT_EQ(Calls(), "bootout " + Domain() + " " + Plist() + "\n");

  // Nothing left to unload or remove: still a success.
  RunOptions o = Options();
  o.env["LAUNCHCTL_EXIT_BOOTOUT"] = "113";
  r = Agent({"-uninstall"}, o);
  EXPECT_EQ(r.status, 0);

  o.env["HOME"] = std::nullopt;
  r = Agent({"-uninstall"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Unstamped(r.err), "uninstall: home dir: $HOME is not defined\n");

  // A folder in the file's place cannot be removed.
  ::mkdir(Plist().c_str(), 0755);
  WriteFile(Plist() + "/inside", "x");
  r = Agent({"-uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Unstamped(r.err).rfind("uninstall: remove plist: remove " + Plist() + ": ", 0), 0u)
      << r.err;
}

// Starts the agent with SIGINT and SIGTERM blocked, as a parent may start it. Signals sent
// right away stay pending until the agent's signal-scoped run starts catching them, so the
// test needs no guess about when the agent is ready.
struct Child {
  pid_t pid = -1;
  int err_fd = -1;
};

Child StartBlocked(const std::vector<std::string>& args, const std::string& cwd) {
  int p[2];
  if (::pipe(p) != 0) return {};
  std::vector<std::string> argv_store{AgentBinary()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(p[1]);
  return {pid, p[0]};
}

// Reads the child's standard error to its end and waits for it. A child that has not ended
// after a minute is killed, so a broken stop shows as a failure rather than a hang.
ProcResult Finish(const Child& c) {
  ProcResult r;
  char buf[4096];
  bool killed = false;
  for (;;) {
    struct pollfd p = {c.err_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 60'000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ::kill(c.pid, SIGKILL);
      killed = true;
      break;
    }
    ssize_t n = ::read(c.err_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.err.append(buf, static_cast<size_t>(n));
  }
  ::close(c.err_fd);
  int st = 0;
  while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (killed) r.err += "(still running after a minute: killed)";
  return r;
}

TEST_F(CliTest, StopSignalsEndRunModeWithStatus1) {
  WriteFile(dir_ + "/config.toml", kValidConfig);
  struct Case {
    std::vector<int> signals;
  } cases[] = {
      {{SIGINT}}, {{SIGTERM}}, {{SIGINT, SIGINT}}, {{SIGINT, SIGTERM}}, {{SIGTERM, SIGINT}}};
  for (const Case& c : cases) {
    Child child = StartBlocked({}, dir_);
    ASSERT_GT(child.pid, 0);
    for (int sig : c.signals) ::kill(child.pid, sig);
    ProcResult r = Finish(child);
    EXPECT_EQ(r.status, 1) << c.signals.size();
    std::string err = Unstamped(r.err);
    EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), "run: context canceled\n") << err;
  }
}

TEST_F(CliTest, DebugPrefixFromFileOrCommandLine) {
  struct Case {
    std::string logging;
    std::vector<std::string> args;
    bool debug;
  } cases[] = {
      {"", {}, false},
      {"", {"-debug"}, true},
      {"[logging]\ndebug = true\n", {"-debug=false"}, true},  // the flag cannot switch it off
      {"[logging]\ndebug = false\n", {"-debug=0"}, false},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ + "/config.toml", std::string(kValidConfig) + c.logging);
    Child child = StartBlocked(c.args, dir_);
    ASSERT_GT(child.pid, 0);
    ::kill(child.pid, SIGTERM);
    ProcResult r = Finish(child);
    EXPECT_EQ(r.status, 1);
    std::string last = Unstamped(r.err);
    last = last.substr(last.rfind('\n', last.size() - 2) + 1);
    if (c.debug) {
      EXPECT_TRUE(std::regex_match(last, std::regex("main\\.cpp:[0-9]+: run: context canceled\n")))
          << last;
    } else {
      EXPECT_EQ(last, "run: context canceled\n");
    }
  }
}

// Files that are no configuration at all, or that would take the loader down: each ends the
// agent at once with one "config:" line naming the file, and status 1. (A FIFO with no writer
// used to block start-up for good, /dev/zero to be read until memory ran out, and a key of
// 32,000 parts to overflow the stack.)
TEST_F(CliTest, HostileConfigurationFilesExit1) {
  std::string parts = "a";
  for (int i = 1; i < 32000; ++i) parts += ".a";
  WriteFile(dir_ + "/header.toml", "[" + parts + "]\n");
  WriteFile(dir_ + "/dotted.toml", parts + " = 1\n");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.toml").c_str(), 0600), 0);
  {
    std::ofstream big(dir_ + "/big.toml", std::ios::binary);
    big << kValidConfig << "# " << std::string((1 << 20) + 1 - std::strlen(kValidConfig) - 3, 'x')
        << "\n";
  }
  struct Case {
    std::string file, line;
  } cases[] = {
      {dir_ + "/header.toml", "parse \"" + dir_ +
                                  "/header.toml\": line 1: a key of 32000 parts is longer than "
                                  "the 20000 allowed"},
      {dir_ + "/dotted.toml", "parse \"" + dir_ +
                                  "/dotted.toml\": line 1: a key of 32000 parts is longer than "
                                  "the 20000 allowed"},
      {dir_ + "/fifo.toml", "read \"" + dir_ + "/fifo.toml\": not a regular file"},
      {dir_ + "/big.toml",
       "read \"" + dir_ + "/big.toml\": file is larger than 1 MiB (1048577 bytes)"},
      {"/dev/zero", "read \"/dev/zero\": not a regular file"},
  };
  for (const Case& c : cases) {
    Child child = StartBlocked({"-config", c.file}, dir_);
    ASSERT_GT(child.pid, 0);
    ProcResult r = Finish(child);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(Unstamped(r.err), "config: config: " + c.line + "\n") << c.file;
  }
}

// A burst of stop signals while the agent shuts down changes nothing: every run still ends with
// the "run:" line and status 1, never with the signal's own status (143 or 130). The window is
// short, so the burst is repeated.
TEST_F(CliTest, StopSignalBurstDuringShutdownChangesNothing) {
  WriteFile(dir_ + "/config.toml", kValidConfig);
  for (int trial = 0; trial < 50; ++trial) {
    Child child = StartBlocked({}, dir_);
    ASSERT_GT(child.pid, 0);
    ::kill(child.pid, SIGTERM);
    std::atomic<bool> done{false};
    std::thread burst([&] {
      // The child is not reaped before this thread ends, so its pid stays its own.
      for (int i = 0; !done.load(); ++i) {
        ::kill(child.pid, i % 2 ? SIGINT : SIGTERM);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    std::string err;
    char buf[4096];
    for (;;) {  // standard error ends when the agent does
      struct pollfd p = {child.err_fd, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) break;
      ssize_t n = ::read(child.err_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      err.append(buf, static_cast<size_t>(n));
    }
    done = true;
    burst.join();
    ::close(child.err_fd);
    int st = 0;
    while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(st)) << "trial " << trial << ": ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 1) << "trial " << trial;
    const std::string lines = Unstamped(err);
    ASSERT_EQ(lines.substr(lines.rfind('\n', lines.size() - 2) + 1), "run: context canceled\n")
        << "trial " << trial << ":\n"
        << err;
  }
}

TEST_F(CliTest, LogFileGetsEveryLineOrOneComplaint) {
  ::mkdir((dir_ + "/etc").c_str(), 0755);
  ::mkdir((dir_ + "/etc/logs").c_str(), 0755);
  const std::string log = dir_ + "/etc/logs/agent.log";
  // A relative log_file is taken from the configuration's folder, not the working directory.
  WriteFile(dir_ + "/etc/config.toml",
            std::string(kValidConfig) + "[logging]\nlog_file = \"logs/agent.log\"\n");
  Child child = StartBlocked({"-config", "etc/config.toml"}, dir_);
  ASSERT_GT(child.pid, 0);
  ::kill(child.pid, SIGTERM);
  ProcResult r = Finish(child);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("run: context canceled\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(log), r.err);

  // A log file that cannot be opened: one line says so, and the agent runs on.
  WriteFile(dir_ + "/etc/config.toml",
            std::string(kValidConfig) + "[logging]\nlog_file = \"missing/agent.log\"\n");
  child = StartBlocked({"-config", "etc/config.toml"}, dir_);
  ASSERT_GT(child.pid, 0);
  ::kill(child.pid, SIGTERM);
  r = Finish(child);
  EXPECT_EQ(r.status, 1);
  std::string err = Unstamped(r.err);
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "log: cannot open log file \"" + dir_ +
                "/etc/missing/agent.log\" (no such file or directory); logging to standard error "
                "only\n")
      << err;
  EXPECT_NE(err.find("run: context canceled\n"), std::string::npos) << err;
  EXPECT_FALSE(testing_util::Exists(dir_ + "/etc/missing"));
}

}  // namespace
