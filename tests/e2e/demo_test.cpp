// scripts/demo.sh end to end on the built programs (copied into a temporary folder): the agent
// saves the two pushed files and, where a private cupsd can run, prints the pushed PDF in two
// copies; afterwards nothing the script started is still running. Also what the demo server
// refuses before it listens.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/cups_server.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using testing_util::ReadFile;
using testing_util::TempDir;

std::string DemoServerBinary() {
  return PA_DEMO_SERVER_BINARY;
}

// Runs the script in a process group of its own, so that whatever it leaves behind can be found.
struct ScriptRun {
  int status = -1;
  std::string output;
  bool group_gone = false;  // no process of the script's group is left
};

ScriptRun RunDemo(const TempDir& tmp, const std::string& bin) {
  const std::string out = tmp / "demo.out";
  const std::string demo_dir = tmp / "demo";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("PA_DEMO_BIN", bin.c_str(), 1);
    ::setenv("PA_DEMO_DIR", demo_dir.c_str(), 1);
    ::setenv("PA_DEMO_PORT", "0", 1);
    // Long enough for the three files under a sanitizer on a busy machine; the run ends then.
    ::setenv("PA_DEMO_SECONDS", "10", 1);
    ::unsetenv("PA_DEMO_QUEUE");
    ::unsetenv("CUPS_SERVER");  // a cupsd of this test program must not take the jobs
    std::string script = testing_util::SourceDir() + "/scripts/demo.sh";
    ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before either side goes on
  ScriptRun r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.output = ReadFile(out);
  // A process the script did not stop would be reparented and live on in the group; give the
  // system a moment to reap what has just ended.
  for (int i = 0; i < 50 && !r.group_gone; ++i) {
    r.group_gone = ::kill(-pid, 0) != 0 && errno == ESRCH;
    if (!r.group_gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!r.group_gone) ::kill(-pid, SIGKILL);
  return r;
}

// The demo server enrols an agent that comes with the bootstrap certificate: CERT_RENEW_NOW and
// nothing else on that connection; the agent makes its own key, keeps the certificate issued
// for it by the separate client CA, and is back at once on it, where the files come. Once, not
// at every connection.
TEST(DemoServer, EnrolsAnAgentFromTheBootstrapCertificate) {
  TempDir tmp;
  testing_util::RunOptions env;
  env.cwd = tmp.path();
  testing_util::ChildProcess server(DemoServerBinary(),
                                    {"-listen", "127.0.0.1:0", "-certs", "certs", "-ping", "200ms",
                                     "-save", testing_util::SourceDir() + "/README.md"},
                                    env);
  ASSERT_TRUE(server.WaitForStderr("listening on 127.0.0.1:")) << server.Stderr();
  const std::string log = server.Stderr();
  const size_t at = log.find("listening on ") + 13;
  const std::string address = log.substr(at, log.find(' ', at) - at);
  EXPECT_FALSE(testing_util::Exists(tmp / "certs/ca.key")) << "the server's CA key is not kept";
  testing_util::WriteFile(tmp / "config.toml",
                          "[server]\naddress = \"" + address +
                              "\"\nclient_key = \"ws-7\"\n[tls]\ncert_dir = \"certs\"\n"
                              "cert_file = \"client.pem\"\nkey_file = \"client.key\"\n"
                              "ca_file = \"ca.pem\"\n[storage]\ntemp_dir = \"spool\"\n");
  testing_util::ChildProcess agent(testing_util::AgentBinary(), {"-config", "config.toml"}, env);
  EXPECT_TRUE(testing_util::WaitFor(
      [&] { return testing_util::CountOf(server.Stderr(), "TRANSFER_ACK for README.md") >= 1; },
      std::chrono::seconds(30)))
      << agent.Stderr() << server.Stderr();
  EXPECT_TRUE(server.WaitForStderr("PONG, sequence number", 5000));
  const std::string served = server.Stderr();
  EXPECT_EQ(testing_util::CountOf(served, "bootstrap certificate: CERT_RENEW_NOW"), 1u) << served;
  EXPECT_EQ(testing_util::CountOf(served, "agent \"ws-7\" connected"), 1u) << served;
  EXPECT_EQ(testing_util::CountOf(served, "(serial "), 1u) << served;
  EXPECT_EQ(
      testing_util::CountOf(agent.Stderr(), "client: reconnecting with the renewed certificate"),
      1u)
      << agent.Stderr();
}

TEST(Demo, ScriptPrintsAndSavesThenLeavesNothingRunning) {
  TempDir tmp;
  const std::string bin = tmp / "bin";
  fs::create_directories(bin);
  fs::copy_file(testing_util::AgentBinary(), bin + "/print-agent");
  fs::copy_file(DemoServerBinary(), bin + "/print-agent-demo-server");

  ScriptRun run = RunDemo(tmp, bin);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.group_gone) << "the demo left processes running\n" << run.output;

  // The server's log: the agent's HELLO and one acknowledgement per pushed file.
  EXPECT_NE(run.output.find("HELLO from"), std::string::npos) << run.output;
  const std::string received = tmp / "demo/received";
  const std::string src = testing_util::SourceDir();
  for (const char* name : {"README.md", "config.example.toml"}) {
    EXPECT_EQ(ReadFile(received + "/" + name), ReadFile(src + "/" + name)) << name;
  }

  std::string why;
  if (!testing_util::CupsServer::Shared(&why)) {
    EXPECT_NE(run.output.find("not printing:"), std::string::npos) << run.output;
    GTEST_SKIP() << "saving checked; printing not: " << why;
  }
  EXPECT_EQ(testing_util::CountOf(run.output, "TRANSFER_ACK for"), 4u) << run.output;
  const std::string printed = tmp / "demo/printed";
  std::vector<std::string> jobs;
  for (const std::string& name : testing_util::ListDir(printed)) {
    if (name.starts_with("job-") && name.ends_with(".pdf")) jobs.push_back(printed + "/" + name);
  }
  ASSERT_EQ(jobs.size(), 2u) << run.output;
  std::sort(jobs.begin(), jobs.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;  // by job number
  });
  EXPECT_EQ(testing_util::PdfPages(jobs[0]), 2) << "two copies of a one-page PDF";
  // The second one with the server's options, as CUPS handed them to the printer.
  const std::string options = ReadFile(jobs[1].substr(0, jobs[1].size() - 4) + ".options");
  for (const char* want : {"sides=two-sided-long-edge", "print-color-mode=monochrome",
                           "media=na_letter_8.5x11in", "number-up=2"}) {
    EXPECT_NE(options.find(want), std::string::npos) << want << " in " << options;
  }
  EXPECT_NE(run.output.find("options CUPS handed the printer: "), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(printed + "/page-1.png").substr(0, 8), "\x89PNG\r\n\x1a\n") << run.output;

  // The summary shows what the agent reported of the printed page, ending with its CUPS job.
  const size_t summary = run.output.find("what the agent reported of demo-page.pdf");
  ASSERT_NE(summary, std::string::npos) << run.output;
  const std::string job = jobs[1].substr(jobs[1].rfind("job-") + 4);  // "<id>.pdf"
  const std::string completed = ": completed, CUPS job " + job.substr(0, job.size() - 4);
  const size_t at = run.output.find(completed, summary);
  ASSERT_NE(at, std::string::npos) << run.output;
  const char after = run.output[at + completed.size()];
  EXPECT_TRUE(after == '\n' || after == ',') << run.output;  // not the start of a longer number
  EXPECT_NE(run.output.find(": queued\n", summary), std::string::npos) << run.output;
}

TEST(DemoServer, RefusesBadInvocationsBeforeListeningAndHelps) {
  TempDir tmp;
  fs::create_directories(tmp / "partial");
  testing_util::WriteFile(tmp / "partial/ca.pem", "");  // a certificate folder someone started
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"-listen", "127.0.0.1"}, 2, "-listen wants host:port"},
      {{"-listen", "127.0.0.1:70000"}, 2, "bad port"},
      {{"-ping", "0s"}, 2, "-ping wants a duration"},
      {{"-ping", "soon"}, 2, "-ping wants a duration"},
      {{"-copies", "two"}, 2, "-copies: bad number"},
      {{"-print"}, 2, "flag needs an argument"},
      {{"-bogus"}, 2, "unknown flag -bogus"},
      {{tmp / "missing.pdf"}, 2, "cannot read"},
      {{"-certs", tmp / "partial", "-listen", "127.0.0.1:0"}, 1, "holds only part of"},
  };
  for (const Case& c : cases) {
    auto r = testing_util::RunProgram(DemoServerBinary(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << "\n" << r.err;
  }
  auto help = testing_util::RunProgram(DemoServerBinary(), {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("not a\nproduction server"), std::string::npos) << help.out;
  // The partial folder is left as it was.
  EXPECT_EQ(testing_util::ListDir(tmp / "partial"), std::vector<std::string>{"ca.pem"});
}

}  // namespace
