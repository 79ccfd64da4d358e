// Print jobs left in the queues by a stop: with storage.resume_print_jobs they are printed at the
// next start, each once and in the order they arrived; without it they stay unprinted.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/process.h"
#include "support/cups_server.h"
#include "support/test_util.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ChildProcess;
using testing_util::Exists;
using testing_util::ListDir;
using testing_util::ReadFile;
using testing_util::Sha256;
using testing_util::TempDir;

using testing_util::WaitFor;

// The agent's folder with its stand-in lp, the test's TLS server, and a configuration whose
// [storage] table holds temp_dir = "spool" and `storage`.
class AgentWithSpool : public ::testing::Test {
 protected:
  void Prepare(const std::string& storage) {
    auto server = testing_util::TlsServer::StartDefault();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    const auto& certs = testing_util::SharedCerts();
    ASSERT_EQ(::mkdir((dir_ / "tools").c_str(), 0755), 0);
    // An lp that prints the first line of its file into "printed", or, while "block" exists,
    // notes the file as taken and hangs.
    testing_util::WriteScript(dir_ / "tools/lp",
                              "for a in \"$@\"; do f=\"$a\"; done\nread -r doc < \"$f\"\n"
                              "if [ -e '" +
                                  (dir_ / "tools/block") +
                                  "' ]; then\n"
                                  "  echo \"$doc\" > '" +
                                  (dir_ / "tools/taken") +
                                  "'\n"
                                  "  while [ -e '" +
                                  (dir_ / "tools/block") +
                                  "' ]; do sleep 0.05; done\n  exit 1\nfi\n"
                                  "echo \"$doc\" >> '" +
                                  (dir_ / "tools/printed") + "'\n");
    testing_util::WriteScript(dir_ / "tools/lpstat", "exit 1\n");
    testing_util::WriteFile(
        config_, "[server]\naddress = \"" + server_->address() +
                     "\"\nclient_key = \"ws\"\nreconnect_interval = \"100ms\"\n"
                     "[tls]\ncert_file = \"" +
                     certs.client.cert + "\"\nkey_file = \"" + certs.client.key +
                     "\"\nca_file = \"" + certs.ca_cert + "\"\n[storage]\ntemp_dir = \"spool\"\n" +
                     storage +
                     "[cleanup]\nafter_print = true\n"
                     "[[printers]]\nid = \"front\"\nsystem_name = \"office\"\n");
    opts_.env["PATH"] = dir_ / "tools" + ":/usr/bin:/bin";
  }

  // Connects the agent and answers its HELLO.
  std::unique_ptr<testing_util::ServerConn> Greet(const ChildProcess& agent) {
    auto conn = server_->Accept();
    EXPECT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
    if (!conn) return nullptr;
    EXPECT_TRUE((*conn)->ReadFrame());
    EXPECT_TRUE((*conn)->WriteFrame(0x02, 1));
    return std::move(*conn);
  }

  // Sends one file and waits for its acknowledgement.
  static void Push(testing_util::ServerConn& conn, const ChildProcess& agent,
                   const std::string& uuid, const std::string& name, bool print,
                   const std::string& doc, uint32_t seq) {
    ASSERT_TRUE(conn.WriteFrame(0x10, seq,
                                R"({"transfer_uuid":")" + uuid + R"(","filename":")" + name +
                                    R"(","is_print":)" + (print ? "true" : "false") + "}"));
    ASSERT_TRUE(conn.WriteFrame(0x11, seq, doc));
    ASSERT_TRUE(conn.WriteFrame(0x12, seq + 1, Sha256(doc)));
    auto ack = conn.ReadExactly(10);
    ASSERT_TRUE(ack) << ack.error().message() << "\n" << agent.Stderr();
  }

  // A PING answered: everything sent before has been handled.
  static void Sync(testing_util::ServerConn& conn, uint32_t seq) {
    ASSERT_TRUE(conn.WriteFrame(0x03, seq));
    auto pong = conn.ReadExactly(10);
    ASSERT_TRUE(pong) << pong.error().message();
  }

  // SIGTERM, which takes effect before the next frame is read.
  static testing_util::ProcResult Stop(ChildProcess& agent, testing_util::ServerConn& conn) {
    agent.Signal(SIGTERM);
    (void)conn.WriteFrame(0x03, 99);
    return agent.Wait();
  }

  TempDir dir_;
  std::string config_ = dir_ / "config.toml";
  std::string spool_ = dir_ / "spool";
  testing_util::RunOptions opts_;
  std::unique_ptr<testing_util::TlsServer> server_;
};

class Recovery : public AgentWithSpool, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Prepare(GetParam() ? "resume_print_jobs = true\n" : ""); }
};

TEST_P(Recovery, JobsLeftByAStop) {
  const bool resume = GetParam();
  testing_util::WriteFile(dir_ / "tools/block", "");
  {
    ChildProcess agent(testing_util::AgentBinary(), {"-config", config_}, opts_);
    auto conn = Greet(agent);
    ASSERT_TRUE(conn);
    for (int i = 1; i <= 4; ++i) {
      const std::string doc = "doc" + std::to_string(i) + "\n";
      const uint32_t seq = 10 * i;
      ASSERT_TRUE(conn->WriteFrame(0x10, seq,
                                   R"({"transfer_uuid":"u)" + std::to_string(i) +
                                       R"(","filename":"report.pdf","is_print":true})"));
      ASSERT_TRUE(conn->WriteFrame(0x11, seq, doc));
      ASSERT_TRUE(conn->WriteFrame(0x12, seq + 1, Sha256(doc)));
      auto ack = conn->ReadExactly(10);
      ASSERT_TRUE(ack) << ack.error().message() << "\n" << agent.Stderr();
    }
    Sync(*conn, 100);
    // The first job hangs in lp; three wait in the queue when the stop comes.
    ASSERT_TRUE(WaitFor([&] { return Exists(dir_ / "tools/taken"); })) << agent.Stderr();
    EXPECT_EQ(ReadFile(dir_ / "tools/taken"), "doc1\n");
    testing_util::ProcResult r = Stop(agent, *conn);
    EXPECT_EQ(r.status, 1) << r.err;
  }
  ::unlink((dir_ / "tools/block").c_str());  // the orphaned lp gives up, printing nothing
  EXPECT_EQ(ListDir(spool_).size(), resume ? 5u : 4u);  // with the records' folder
  ::unlink((spool_ + "/u4_report.pdf").c_str());        // a job whose file has gone

  ChildProcess agent(testing_util::AgentBinary(), {"-config", config_}, opts_);
  auto conn = Greet(agent);
  ASSERT_TRUE(conn);
  Sync(*conn, 200);
  if (resume) {
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ / "tools/printed").size() >= 15; }))
        << agent.Stderr();
    // Exactly the jobs that had not printed, each once, in their order of arrival.
    ASSERT_TRUE(WaitFor([&] { return ListDir(spool_ + "/.print-agent/jobs").empty(); }))
        << agent.Stderr();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  testing_util::ProcResult r = Stop(agent, *conn);
  EXPECT_EQ(r.status, 1) << r.err;
  if (resume) {
    EXPECT_EQ(ReadFile(dir_ / "tools/printed"), "doc1\ndoc2\ndoc3\n");
    EXPECT_EQ(ListDir(spool_), std::vector<std::string>{".print-agent"});
    const std::string jobs = spool_ + "/.print-agent/jobs/";
    for (int i = 1; i <= 3; ++i) {
      const std::string line = "client: print job recovered for printer=\"office\" file=\"" +
                               spool_ + "/u" + std::to_string(i) + "_report.pdf\" copies=1\n";
      EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    }
    const std::string gone = " removed: its file \"" + spool_ + "/u4_report.pdf\" is gone\n";
    EXPECT_NE(r.err.find(gone), std::string::npos) << r.err;
    EXPECT_LT(r.err.find("recovered"), r.err.find("client: connecting to")) << r.err;
  } else {
    EXPECT_FALSE(Exists(dir_ / "tools/printed"));
    EXPECT_EQ(ListDir(spool_),
              (std::vector<std::string>{"u1_report.pdf", "u2_report.pdf", "u3_report.pdf"}));
    EXPECT_EQ(r.err.find("recovered"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(ResumePrintJobs, Recovery, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// A stop that comes while lp runs, after lp has handed the job to CUPS: the job is on record
// still, but printing it again at the next start would print it twice. A private cupsd prints.
class RecoveryWithCups : public AgentWithSpool, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    std::string why;
    cups_ = testing_util::CupsServer::Shared(&why);
    if (!cups_) GTEST_SKIP() << why;
    base::Result<std::string> lp = base::process::LookPath("lp");
    ASSERT_TRUE(lp) << lp.error().message();
    Prepare("resume_print_jobs = true\n");
    // The real lp, then a wait while "block" exists; each run noted in "calls".
    testing_util::WriteScript(dir_ / "tools/lp", "echo run >> '" + (dir_ / "tools/calls") + "'\n'" +
                                                     *lp + "' \"$@\" || exit 1\n" + "touch '" +
                                                     (dir_ / "tools/taken") + "'\n" +
                                                     "while [ -e '" + (dir_ / "tools/block") +
                                                     "' ]; do sleep 0.05; done\n");
  }

  testing_util::CupsServer* cups_ = nullptr;
};

// With the parameter on, the queue is stopped, so that the job still waits in CUPS when the agent
// starts again; off, the job has printed and ended well before the start.
TEST_P(RecoveryWithCups, JobThatReachedCupsIsNotPrintedAgain) {
  const bool queue_stopped = GetParam();
  const std::string pdf = ReadFile(testing_util::SourceDir() + "/tests/data/page.pdf");
  const size_t before = cups_->Outputs(testing_util::CupsServer::kOffice).size();
  auto tool = [](const char* name) {
    base::Result<std::string> path = base::process::LookPath(name);
    ASSERT_TRUE(path) << path.error().message();
    testing_util::ProcResult r =
        testing_util::RunProgram(*path, {testing_util::CupsServer::kOffice});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  if (queue_stopped) tool("cupsdisable");
  testing_util::WriteFile(dir_ / "tools/block", "");
  {
    ChildProcess agent(testing_util::AgentBinary(), {"-config", config_}, opts_);
    auto conn = Greet(agent);
    ASSERT_TRUE(conn);
    Push(*conn, agent, "u1", "report.pdf", true, pdf, 10);
    ASSERT_TRUE(WaitFor([&] { return Exists(dir_ / "tools/taken"); })) << agent.Stderr();
    testing_util::ProcResult r = Stop(agent, *conn);
    EXPECT_EQ(r.status, 1) << r.err;
  }
  ::unlink((dir_ / "tools/block").c_str());
  ASSERT_EQ(ListDir(spool_ + "/.print-agent/jobs").size(), 1u) << "the job is on record";
  if (!queue_stopped) {
    ASSERT_EQ(cups_->WaitForOutputs(testing_util::CupsServer::kOffice, before + 1).size(),
              before + 1)
        << cups_->ErrorLog();
    if (!cups_->WaitUntilPutAway("u1_report.pdf")) {
      GTEST_SKIP() << "this cupsd keeps ended jobs' names in memory";
    }
  }

  ChildProcess agent(testing_util::AgentBinary(), {"-config", config_}, opts_);
  auto conn = Greet(agent);
  ASSERT_TRUE(conn);
  Sync(*conn, 200);
  testing_util::ProcResult r = Stop(agent, *conn);
  if (queue_stopped) tool("cupsenable");
  EXPECT_EQ(ReadFile(dir_ / "tools/calls"), "run\n") << r.err;
  ASSERT_EQ(cups_->WaitForOutputs(testing_util::CupsServer::kOffice, before + 1).size(), before + 1)
      << cups_->ErrorLog();
  EXPECT_EQ(ListDir(spool_), std::vector<std::string>{".print-agent"}) << "cleaned up as printed";
  EXPECT_TRUE(ListDir(spool_ + "/.print-agent/jobs").empty());
  const std::string line = "client: print job not printed again for printer=\"office\" file=\"" +
                           spool_ + "/u1_report.pdf\": CUPS has it as job ";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("recovered"), std::string::npos) << r.err;
  EXPECT_EQ(cups_->Outputs(testing_util::CupsServer::kOffice).size(), before + 1) << "printed once";
}

INSTANTIATE_TEST_SUITE_P(Queue, RecoveryWithCups, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stopped" : "Printing"; });

}  // namespace

namespace {

// launchd ends a stopped agent with SIGKILL 20 seconds after SIGTERM. With both storage keys,
// a kill as soon as the acknowledgements have arrived loses no job and, when the server sends
// the transfers again, delivers none twice. Partial files of the killed run go at the next start.
class Kill : public AgentWithSpool {
 protected:
  void SetUp() override {
    // Saved files go to a folder of their own: partial files are cleaned up only then.
    Prepare("transfer_dir = \"received\"\nresume_print_jobs = true\nremember_transfers = 8\n");
  }
};

TEST_F(Kill, RightAfterTheAcknowledgement) {
  testing_util::WriteFile(dir_ / "tools/block", "");
  {
    ChildProcess agent(testing_util::AgentBinary(), {"-config", config_}, opts_);
    {
      // A transfer cut off by a lost connection leaves its partial file.
      auto conn = Greet(agent);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->WriteFrame(0x10, 2, R"({"transfer_uuid":"u0","filename":"cut.pdf"})"));
      ASSERT_TRUE(conn->WriteFrame(0x11, 3, "half"));
      Sync(*conn, 4);
    }
    auto conn = Greet(agent);
    ASSERT_TRUE(conn);
    Push(*conn, agent, "u1", "report.pdf", true, "doc1\n", 10);  // lp hangs on it
    Push(*conn, agent, "u2", "notes.txt", false, "notes\n", 20);
    // lp must be past its look at "block" before the kill: a late lp would print the job
    // after the unlink below, and the restart's recovery would print it a second time.
    ASSERT_TRUE(WaitFor([&] { return Exists(dir_ / "tools/taken"); })) << agent.Stderr();
    agent.Signal(SIGKILL);
    EXPECT_EQ(agent.Wait().status, 128 + SIGKILL);
  }
  ::unlink((dir_ / "tools/block").c_str());  // the orphaned lp gives up, printing nothing
  testing_util::WriteFile(spool_ + "/xfer-notes", "not the agent's");
  // What a kill while the remembered transfers were rewritten would leave.
  const std::string leftover = spool_ + "/.print-agent/.recent-transfers.tmp-7";
  testing_util::WriteFile(leftover, "u0\n", 0600);

  ChildProcess agent(testing_util::AgentBinary(), {"-config", config_}, opts_);
  auto conn = Greet(agent);
  ASSERT_TRUE(conn);
  // The server never learnt whether its last frames arrived: it sends both files again.
  Push(*conn, agent, "u1", "report.pdf", true, "doc1\n", 40);
  Push(*conn, agent, "u2", "notes.txt", false, "notes\n", 50);
  Sync(*conn, 60);
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_ / "tools/printed"); })) << agent.Stderr();
  ASSERT_TRUE(WaitFor([&] { return ListDir(spool_ + "/.print-agent/jobs").empty(); }))
      << agent.Stderr();
  testing_util::ProcResult r = Stop(agent, *conn);
  EXPECT_EQ(ReadFile(dir_ / "tools/printed"), "doc1\n");
  EXPECT_EQ(ListDir(spool_), (std::vector<std::string>{".print-agent", "xfer-notes"}));
  EXPECT_EQ(ListDir(spool_ + "/.print-agent"),
            (std::vector<std::string>{"jobs", "recent-transfers"}));
  EXPECT_EQ(ReadFile(dir_ / "received/notes.txt"), "notes\n");
  for (const std::string& line :
       {"client: removed leftover temporary file " + leftover + "\n",
        "client: removed 1 partial file of interrupted transfers from " + spool_ + "\n",
        "client: print job recovered for printer=\"office\" file=\"" + spool_ +
            "/u1_report.pdf\" copies=1\n",
        std::string("client: transfer u1 was already received — acknowledged again, not "
                    "delivered twice\n"),
        std::string("client: transfer u2 was already received — acknowledged again, not "
                    "delivered twice\n")}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
  EXPECT_EQ(r.err.find("saved to"), std::string::npos) << r.err;
}

// At start-up the agent acts only on records and a state folder of its own.
TEST_F(Kill, StartUpUsesOnlyPrivateStateAndRecordsOfItsFiles) {
  const std::string jobs = spool_ + "/.print-agent/jobs";
  ASSERT_EQ(::mkdir(spool_.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((spool_ + "/.print-agent").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(jobs.c_str(), 0700), 0);
  testing_util::WriteFile(dir_ / "secret.pdf", "secret\n");
  const std::string record = jobs + "/00000000000000000001.job";
  testing_util::WriteFile(record,
                          R"({"system_name":"office","file":")" + (dir_ / "secret.pdf") +
                              R"(","copies":1,"landscape":false})" + "\n",
                          0600);
  ASSERT_EQ(::chmod((spool_ + "/.print-agent").c_str(), 0777), 0);

  // Others may write the state folder: nothing in it is used, and nothing removed.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "state folder 0777" : "state folder 0700");
    ChildProcess agent(testing_util::AgentBinary(), {"-config", config_}, opts_);
    auto conn = Greet(agent);
    ASSERT_TRUE(conn);
    Sync(*conn, 5);
    testing_util::ProcResult r = Stop(agent, *conn);
    const std::string off = "client: state folder " + spool_ +
                            "/.print-agent not used: group or others may write it; "
                            "storage.resume_print_jobs and storage.remember_transfers are off "
                            "for this run\n";
    const std::string removed = "client: print job record " + record + " removed: its file \"" +
                                (dir_ / "secret.pdf") + "\" is not directly inside " + spool_ +
                                "\n";
    EXPECT_EQ(r.err.find(off) != std::string::npos, run == 0) << r.err;
    EXPECT_EQ(r.err.find(removed) != std::string::npos, run == 1) << r.err;
    EXPECT_EQ(Exists(record), run == 0);
    EXPECT_EQ(ReadFile(dir_ / "secret.pdf"), "secret\n");
    EXPECT_FALSE(Exists(dir_ / "tools/printed"));
    ASSERT_EQ(::chmod((spool_ + "/.print-agent").c_str(), 0700), 0);
  }
}

}  // namespace
