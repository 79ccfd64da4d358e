// The built print-agent against a real TLS 1.3 server and a real cupsd: the exact bytes it sends,
// a PDF pushed for printing coming out of a CUPS queue with its copies, a file pushed for saving
// arriving byte for byte, and the stop signal ending the run.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include <string>

#include "testkit/certs.h"
#include "support/cups_server.h"
#include "support/test_util.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ChildProcess;
using testing_util::CupsServer;
using testing_util::FrameBytes;
using testing_util::ReadFile;
using testing_util::Sha256;
using testing_util::TempDir;

// META, the content in chunks of at most `chunk` bytes, COMPLETE (sequence number `seq`).
void Push(testing_util::ServerConn& conn, const std::string& meta_json, const std::string& data,
          uint32_t seq, size_t chunk = 64 * 1024) {
  ASSERT_TRUE(conn.WriteFrame(0x10, seq, meta_json));
  for (size_t off = 0; off < data.size(); off += chunk) {
    ASSERT_TRUE(conn.WriteFrame(0x11, seq, data.substr(off, chunk)));
  }
  ASSERT_TRUE(conn.WriteFrame(0x12, seq + 1, Sha256(data)));
}

TEST(Agent, PrintsAndSavesWhatTheServerPushesThenStopsOnSigint) {
  std::string why;
  CupsServer* cups = CupsServer::Shared(&why);
  if (!cups) GTEST_SKIP() << why;
  const auto& certs = testing_util::SharedCerts();
  auto server = testing_util::TlsServer::StartDefault();
  ASSERT_TRUE(server) << server.error().message();

  TempDir dir;
  const std::string config = dir / "config.toml";
  testing_util::WriteFile(
      config,
      "[server]\naddress = \"" + (*server)->address() +
          "\"\nclient_key = \"ws-<1>\"\nreconnect_interval = \"1s\"\n"
          "[tls]\ncert_file = \"" + certs.client.cert + "\"\nkey_file = \"" + certs.client.key +
          "\"\nca_file = \"" + certs.ca_cert +
          "\"\n[storage]\ntemp_dir = \"spool\"\ntransfer_dir = \"saved\"\n"
          "[cleanup]\nafter_print = true\n"
          "[[printers]]\nid = \"front\"\nname = \"Front desk\"\nsystem_name = \"office\"\n"
          "copies = 1\n");

  ChildProcess agent(testing_util::AgentBinary(), {"-config", config});
  auto conn = (*server)->Accept();
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();

  // HELLO, byte for byte.
  auto hello = (*conn)->ReadFrame();
  ASSERT_TRUE(hello) << hello.error().message();
  const std::string hello_json =
      "{\"client_key\":\"ws-\\u003c1\\u003e\",\"version\":\"1.0\",\"printers\":"
      "[{\"id\":\"front\",\"name\":\"Front desk\",\"system_name\":\"office\"}]}";
  EXPECT_EQ(hello->header + hello->payload, FrameBytes(0x01, 1, hello_json));
  ASSERT_TRUE((*conn)->WriteFrame(0x02, 1, "welcome"));

  ASSERT_TRUE((*conn)->WriteFrame(0x03, 7, "ping"));
  auto pong = (*conn)->ReadExactly(10);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(*pong, std::string("\x01\x04\x00\x00\x00\x07\x00\x00\x00\x00", 10));

  // A PDF for printing, two copies: acknowledged with the COMPLETE's sequence number, printed
  // on the CUPS queue that "office" resolves to, and removed afterwards (after_print).
  const std::string pdf = ReadFile(testing_util::SourceDir() + "/tests/data/page.pdf");
  const size_t before = cups->Outputs(CupsServer::kOffice).size();
  Push(**conn,
       R"({"transfer_uuid":"u1","filename":"report.pdf","mime_type":"application/pdf",)"
       R"("file_size":1,"is_print":true,"printer_id":"front","copies":2})",
       pdf, 40, 1000);
  auto ack = (*conn)->ReadExactly(10);
  ASSERT_TRUE(ack) << ack.error().message() << "\n" << agent.Stderr();
  EXPECT_EQ(*ack, FrameBytes(0x13, 41, ""));
  auto outputs = cups->WaitForOutputs(CupsServer::kOffice, before + 1);
  ASSERT_EQ(outputs.size(), before + 1) << agent.Stderr() << cups->ErrorLog();
  EXPECT_EQ(testing_util::PdfPages(outputs.back()), 2);
  ASSERT_TRUE(agent.WaitForStderr("print: printed"));

  // Any other file is saved under its own name.
  const std::string data(3 * 1024 * 1024 + 17, 'x');
  Push(**conn,
       R"({"transfer_uuid":"u2","filename":"../../notes.txt","is_print":false})", data, 50);
  ack = (*conn)->ReadExactly(10);
  ASSERT_TRUE(ack) << ack.error().message() << "\n" << agent.Stderr();
  EXPECT_EQ(*ack, FrameBytes(0x13, 51, ""));
  ASSERT_TRUE(agent.WaitForStderr("client: transfer u2 saved to"));
  EXPECT_EQ(ReadFile(dir / "saved/notes.txt"), data);
  EXPECT_EQ(testing_util::ListDir(dir / "spool"), std::vector<std::string>{});

  // A stop while connected takes effect after the next frame, which is still answered.
  agent.Signal(SIGINT);
  agent.Signal(SIGINT);  // a second one changes nothing
  ASSERT_TRUE((*conn)->WriteFrame(0x03, 8));
  pong = (*conn)->ReadExactly(10);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(*pong, FrameBytes(0x04, 8, ""));

  testing_util::ProcResult r = agent.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string spool = dir.path() + "/spool";
  for (const std::string& line : std::vector<std::string>{
           "client: connecting to " + (*server)->address() + "\n",
           "client: connected to " + (*server)->address() + "\n",
           "client: receiving transfer u1 (report.pdf, 1 bytes, is_print=true, printer=\"front\")\n",
           "client: print job enqueued for printer=\"office\" file=\"" + spool +
               "/u1_report.pdf\" copies=2\n",
           "print: printed \"" + spool + "/u1_report.pdf\" on \"Office\" (2 cop(ies))\n",
           "client: receiving transfer u2 (../../notes.txt, 0 bytes, is_print=false, printer=\"\")\n",
           "client: transfer u2 saved to " + dir.path() + "/saved/notes.txt\n",
       }) {
    EXPECT_NE(r.err.find(line), std::string::npos) << "missing: " << line << "in:\n" << r.err;
  }
  EXPECT_TRUE(r.err.ends_with(" run: context canceled\n")) << r.err;
  EXPECT_EQ(r.err.find("connection lost"), std::string::npos) << r.err;
}

// A print command that never returns holds its queue: the worker sits in lp, 32 jobs wait, and
// the read loop waits for room for the next one. A stop must still end the agent promptly (launchd
// kills an agent 20 s after its SIGTERM), and the job that could not be handed over keeps its file
// in the temp folder.
TEST(Agent, StopEndsAWaitForRoomInAFullPrintQueue) {
  const auto& certs = testing_util::SharedCerts();
  auto server = testing_util::TlsServer::StartDefault();
  ASSERT_TRUE(server) << server.error().message();
  TempDir dir;
  ::mkdir((dir / "bin").c_str(), 0755);
  testing_util::WriteScript(dir / "bin/lp",
                            "echo $$ >> '" + (dir / "lp.pids") + "'\nexec /bin/sleep 3600\n");
  const std::string config = dir / "config.toml";
  testing_util::WriteFile(config, "[server]\naddress = \"" + (*server)->address() +
                                      "\"\nclient_key = \"k\"\n"
                                      "[tls]\ncert_file = \"" +
                                      certs.client.cert + "\"\nkey_file = \"" + certs.client.key +
                                      "\"\nca_file = \"" + certs.ca_cert +
                                      "\"\n[storage]\ntemp_dir = \"spool\"\n"
                                      "[[printers]]\nid = \"front\"\nsystem_name = \"office\"\n");
  testing_util::RunOptions o;
  o.env["PATH"] = dir / "bin";  // lp only: no lpstat, no lpr
  ChildProcess agent(testing_util::AgentBinary(), {"-config", config}, o);
  struct KillLps {  // the hanging lp runs outlive the agent
    const TempDir& dir;
    ~KillLps() {
      if (!testing_util::Exists(dir / "lp.pids")) return;
      std::istringstream pids(ReadFile(dir / "lp.pids"));
      for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    }
  } kill_lps{dir};

  auto conn = (*server)->Accept();
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
  ASSERT_TRUE((*conn)->ReadFrame());
  ASSERT_TRUE((*conn)->WriteFrame(0x02, 1));
  // Job 1 goes to the worker, 2 to 33 fill the queue, 34 waits for room.
  for (int i = 1; i <= 34; ++i) {
    const std::string id = std::to_string(i);
    Push(**conn,
         R"({"transfer_uuid":"u)" + id +
             R"(","filename":"f.pdf","is_print":true,"printer_id":"front"})",
         "%PDF-1.4\n", uint32_t(10 * i));
    auto ack = (*conn)->ReadExactly(10);
    ASSERT_TRUE(ack) << id << ": " << ack.error().message() << "\n" << agent.Stderr();
  }
  ASSERT_TRUE(agent.WaitForStderr("file=\"" + dir.path() + "/spool/u33_f.pdf\" copies=1"))
      << agent.Stderr();

  const auto stop = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  testing_util::ProcResult r = agent.Wait(30000);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with(" run: context canceled\n")) << r.err;
  EXPECT_EQ(r.err.find("u34_f.pdf\" copies"), std::string::npos) << r.err;  // never enqueued
  EXPECT_TRUE(testing_util::Exists(dir / "spool/u34_f.pdf"));
}

// A print command run while the connection is open holds nothing of the agent's: not the TLS
// socket (which would keep the connection up after the agent closed it), not the resolver's or
// the run's wake-up pipes, not a log or transfer file.
TEST(Agent, PrintCommandsInheritNoDescriptorsBeyondTheStandardThree) {
  const auto& certs = testing_util::SharedCerts();
  auto server = testing_util::TlsServer::StartDefault();
  ASSERT_TRUE(server) << server.error().message();

  TempDir dir, tools;
  testing_util::WriteFdReporter(tools / "lp");  // no lpstat: the queue is "office" as given
  const std::string config = dir / "config.toml";
  testing_util::WriteFile(
      config, "[server]\naddress = \"" + (*server)->address() +
                  "\"\nclient_key = \"ws-1\"\n"
                  "[tls]\ncert_file = \"" +
                  certs.client.cert + "\"\nkey_file = \"" + certs.client.key + "\"\nca_file = \"" +
                  certs.ca_cert +
                  "\"\n[storage]\ntemp_dir = \"spool\"\ntransfer_dir = \"saved\"\n"
                  "[[printers]]\nid = \"front\"\nname = \"Front\"\nsystem_name = \"office\"\n");

  testing_util::RunOptions only_tools;
  only_tools.env["PATH"] = tools.path();
  ChildProcess agent(testing_util::AgentBinary(), {"-config", config}, only_tools);
  auto conn = (*server)->Accept();
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
  ASSERT_TRUE((*conn)->ReadFrame());
  ASSERT_TRUE((*conn)->WriteFrame(0x02, 1, "welcome"));

  Push(**conn,
       R"({"transfer_uuid":"u1","filename":"a.pdf","is_print":true,"printer_id":"front",)"
       R"("copies":1})",
       "%PDF-1.4\n", 10);
  auto ack = (*conn)->ReadExactly(10);
  ASSERT_TRUE(ack) << ack.error().message() << "\n" << agent.Stderr();
  EXPECT_EQ(*ack, FrameBytes(0x13, 11, ""));
  ASSERT_TRUE(agent.WaitForStderr("print: printed")) << agent.Stderr();
  EXPECT_EQ(testing_util::ReportedFds(tools / "lp"), "");

  agent.Signal(SIGTERM);  // takes effect after the next frame
  ASSERT_TRUE((*conn)->WriteFrame(0x03, 12));
  EXPECT_EQ(agent.Wait().status, 1);
}

}  // namespace
