// Print jobs left in the queues by a stop: with storage.resume_print_jobs they are printed at the
// next start, each once and in the order they arrived; without it they stay unprinted.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

bool WaitFor(const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Recovery : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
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
                     (GetParam() ? "resume_print_jobs = true\n" : "") +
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

}  // namespace
