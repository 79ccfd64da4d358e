// A kill at any point of a delivery, and the folders that one agent keeps to itself.
//
// The kill table runs a build of the agent that kills itself with SIGKILL at its Nth sync
// (print-agent-killpoints, PA_KILL_AT_SYNC=N), for every N from the first sync of a received
// file until the delivery has gone past its last one, and then once more with a kill right
// after the acknowledgement. A server that saw no TRANSFER_ACK sends the file again to the
// restarted agent; the prints of a real cupsd and the saved files are counted.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "support/cups_server.h"
#include "support/test_util.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ChildProcess;
using testing_util::CupsServer;
using testing_util::Exists;
using testing_util::ListDir;
using testing_util::ReadFile;
using testing_util::ServerConn;
using testing_util::Sha256;
using testing_util::TempDir;

constexpr uint8_t kMeta = 0x10, kChunk = 0x11, kComplete = 0x12, kAck = 0x13, kPing = 0x03,
                  kPong = 0x04;

using testing_util::WaitFor;

// An agent's folder: its configuration (temp_dir "spool", transfer_dir "received" unless
// `storage` says otherwise), the test's TLS server, and the server's side of the protocol.
class AgentFolder {
 public:
  explicit AgentFolder(const std::string& storage, const std::string& printer = "Office") {
    auto server = testing_util::TlsServer::StartDefault();
    EXPECT_TRUE(server) << server.error().message();
    if (server) server_ = std::move(*server);
    const auto& certs = testing_util::SharedCerts();
    testing_util::WriteFile(
        config_, "[server]\naddress = \"" + (server_ ? server_->address() : "") +
                     "\"\nclient_key = \"ws\"\nreconnect_interval = \"50ms\"\n"
                     "[tls]\ncert_file = \"" +
                     certs.client.cert + "\"\nkey_file = \"" + certs.client.key +
                     "\"\nca_file = \"" + certs.ca_cert + "\"\n[storage]\ntemp_dir = \"spool\"\n" +
                     storage + "[status]\nfile = \"status.json\"\n" +
                     "[[printers]]\nid = \"front\"\nsystem_name = \"" + printer + "\"\n");
  }

  // Accepts the agent's connection and answers its HELLO.
  std::unique_ptr<ServerConn> Greet(const ChildProcess& agent) {
    auto conn = server_->Accept();
    EXPECT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
    if (!conn) return nullptr;
    EXPECT_TRUE((*conn)->ReadFrame());
    EXPECT_TRUE((*conn)->WriteFrame(0x02, 1));
    return std::move(*conn);
  }

  // Sends one whole file, then a PING.
  static bool Send(ServerConn& conn, const std::string& uuid, const std::string& name, bool print,
                   const std::string& data) {
    return conn.WriteFrame(kMeta, 1,
                           R"({"transfer_uuid":")" + uuid + R"(","filename":")" + name +
                               R"(","is_print":)" + (print ? "true" : "false") + "}") &&
           conn.WriteFrame(kChunk, 2, data) && conn.WriteFrame(kComplete, 3, Sha256(data)) &&
           conn.WriteFrame(kPing, 4);
  }

  // What came back for a file sent with Send: whether a TRANSFER_ACK did, and whether the
  // PONG did (false: the connection ended first).
  struct Answer {
    bool acked = false;
    bool ponged = false;
  };
  static Answer Read(ServerConn& conn) {
    Answer a;
    while (auto frame = conn.ReadFrame(std::chrono::seconds(20))) {
      if (frame->type == kAck) a.acked = true;
      if (frame->type == kPong) {
        a.ponged = true;
        break;
      }
    }
    return a;
  }

  // SIGTERM, which takes effect before the next frame is read.
  static testing_util::ProcResult Stop(ChildProcess& agent, ServerConn& conn) {
    agent.Signal(SIGTERM);
    (void)conn.WriteFrame(kPing, 99);
    return agent.Wait();
  }

  TempDir dir_;
  std::string config_ = dir_ / "config.toml";
  std::string spool_ = dir_ / "spool";
  std::string received_ = dir_ / "received";
  std::unique_ptr<testing_util::TlsServer> server_;
};

struct Keys {
  bool resume, remember, print;
};

std::string Name(const Keys& k) {
  return std::string(k.print ? "print" : "save") + (k.resume ? ", resume_print_jobs" : "") +
         (k.remember ? ", remember_transfers" : "");
}

void PrintTo(const Keys& k, std::ostream* os) { *os << Name(k); }

// How one kill ended: what the first run left, and what the restarted agent delivered.
struct Outcome {
  bool killed = false;  // during the delivery; false: right after the acknowledgement
  bool acked = false;   // the server saw the TRANSFER_ACK before the kill
  bool recorded = false, remembered = false, saved = false;  // on disk after the kill
  size_t prints = 0, saves = 0;
  std::string log;  // the restarted agent's
};

// One combination of the storage keys and the kind of transfer per test, so that the eight
// (each some twenty runs of the agent) can run side by side.
class KillTable : public ::testing::TestWithParam<Keys> {
 protected:
  void SetUp() override {
    std::string why;
    cups_ = CupsServer::Shared(&why);
    if (!cups_) GTEST_SKIP() << why;
    document_ = ReadFile(testing_util::SourceDir() + "/tests/data/page.pdf");
  }

  // Runs the agent with a kill at its `n`th sync (0: no kill during the delivery, a SIGKILL as
  // soon as the acknowledgement has come), then again, with the file sent once more when no
  // acknowledgement came.
  Outcome Run(const Keys& k, int n) {
    Outcome o;
    // Every run is a transfer of its own, as a server's are: the private cupsd keeps the jobs
    // of earlier runs, and the agent recognises a job of its own there by its name.
    static int runs = 0;
    const std::string uuid = "u" + std::to_string(++runs);
    AgentFolder f(std::string("transfer_dir = \"received\"\n") +
                  (k.resume ? "resume_print_jobs = true\n" : "") +
                  (k.remember ? "remember_transfers = 8\n" : ""));
    // The first run's lp waits until the test ends, so that nothing it was handed prints
    // before the kill: what prints is what the restart makes of the disk and the resend.
    const std::string tools = f.dir_ / "tools";
    ::mkdir(tools.c_str(), 0755);
    const std::string block = f.dir_ / "block";
    testing_util::WriteFile(block, "");
    testing_util::WriteScript(tools + "/lp",
                              "while [ -e '" + block + "' ]; do sleep 0.05; done\nexit 1\n");
    testing_util::RunOptions first;
    first.cwd = f.dir_.path();
    first.env["PATH"] = tools + ":/usr/bin:/bin";
    if (n > 0) first.env["PA_KILL_AT_SYNC"] = std::to_string(n);
    {
      ChildProcess agent(PA_KILLPOINTS_BINARY, {"-config", f.config_}, first);
      auto conn = f.Greet(agent);
      if (!conn) return o;
      EXPECT_TRUE(AgentFolder::Send(*conn, uuid, "report.pdf", k.print, document_));
      AgentFolder::Answer a = AgentFolder::Read(*conn);
      o.acked = a.acked;
      o.killed = !a.ponged;
      agent.Signal(SIGKILL);
      EXPECT_EQ(agent.Wait().status, 128 + SIGKILL);
    }
    for (const std::string& name : ListDir(f.spool_ + "/.print-agent/jobs")) {
      o.recorded |= !name.starts_with(".");  // not the temporary file of a record being written
    }
    o.remembered = Exists(f.spool_ + "/.print-agent/recent-transfers") &&
                   ReadFile(f.spool_ + "/.print-agent/recent-transfers").find(uuid + "\n") !=
                       std::string::npos;
    o.saved = Exists(f.received_ + "/report.pdf");

    const size_t before = cups_->Outputs(CupsServer::kOffice).size();
    testing_util::RunOptions second;
    second.cwd = f.dir_.path();
    ChildProcess agent(testing_util::AgentBinary(), {"-config", f.config_}, second);
    auto conn = f.Greet(agent);
    if (!conn) return o;
    if (!o.acked) {
      EXPECT_TRUE(AgentFolder::Send(*conn, uuid, "report.pdf", k.print, document_));
      EXPECT_TRUE(AgentFolder::Read(*conn).acked) << agent.Stderr();
    } else {
      EXPECT_TRUE(conn->WriteFrame(kPing, 4));
      EXPECT_TRUE(AgentFolder::Read(*conn).ponged);
    }
    // Every job handed to a queue prints through the real cupsd.
    const std::string handed = agent.Stderr();
    const size_t jobs =
        testing_util::CountOf(handed, "client: print job enqueued") + testing_util::CountOf(handed, "client: print job recovered");
    cups_->WaitForOutputs(CupsServer::kOffice, before + jobs);
    if (k.resume) {
      EXPECT_TRUE(WaitFor([&] {
        for (const std::string& name : ListDir(f.spool_ + "/.print-agent/jobs")) {
          if (!name.starts_with(".")) return false;
        }
        return true;
      }));
    }
    o.log = AgentFolder::Stop(agent, *conn).err;
    o.prints = cups_->Outputs(CupsServer::kOffice).size() - before;
    o.saves = (o.saved ? 1 : 0) + testing_util::CountOf(o.log, "client: transfer " + uuid + " saved to");
    ::unlink(block.c_str());
    return o;
  }

  CupsServer* cups_ = nullptr;
  std::string document_;
};

TEST_P(KillTable, EveryKillPointDeliversAsTheDocumentationSays) {
  const Keys k = GetParam();
  const auto [resume, remember, print] = k;
  for (int n = 1;; ++n) {
    Outcome o = Run(k, n);
    const bool last = !o.killed;  // the delivery went past its last sync
    if (last) o = Run(k, 0);
    SCOPED_TRACE(Name(k) + (last ? ", killed after the acknowledgement"
                                 : ", killed at sync " + std::to_string(n)));
    // A resend is delivered unless the identifier is known to the restarted agent:
    // written before the kill, or, with resume_print_jobs, recovered from the record.
    const bool known = remember && (o.remembered || (print && resume && o.recorded));
    const size_t resent = !o.acked && !known ? 1 : 0;
    // The kill only ever loses an acknowledged print without resume_print_jobs, as a
    // stop drops a waiting job: its file is then in the temp folder.
    if (print) {
      EXPECT_EQ(o.prints, (resume && o.recorded ? 1u : 0u) + resent) << o.log;
      if (o.prints == 0) {
        EXPECT_FALSE(resume);
        EXPECT_TRUE(o.acked) << "a job the server was not told of is printed";
      }
    } else {
      EXPECT_EQ(o.saves, (o.saved ? 1u : 0u) + resent) << o.log;
      EXPECT_GE(o.saves, 1u) << o.log;
    }
    if (remember) {
      // Once at most, except a saved file whose identifier was not written yet: the
      // resend then saves the same bytes over it.
      EXPECT_LE(print ? o.prints : o.saves, o.saved && !o.remembered ? 2u : 1u) << o.log;
    }
    // "Already received" only for what is delivered.
    if (o.log.find("was already received") != std::string::npos) {
      EXPECT_TRUE(print ? (o.recorded || o.prints > 0) : o.saved) << o.log;
    }
    if (last || HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    StorageKeys, KillTable,
    ::testing::Values(Keys{false, false, true}, Keys{false, false, false}, Keys{false, true, true},
                      Keys{false, true, false}, Keys{true, false, true}, Keys{true, false, false},
                      Keys{true, true, true}, Keys{true, true, false}),
    [](const ::testing::TestParamInfo<Keys>& info) {
      const Keys& k = info.param;
      return std::string(k.print ? "Print" : "Save") + (k.resume ? "_ResumePrintJobs" : "") +
             (k.remember ? "_RememberTransfers" : "");
    });

// A second agent on the folder of a running one ends with one line and changes nothing there;
// the first goes on and delivers. With both storage keys off the temp folder holds only what
// the transfers leave: the lock needs no file.
TEST(OneAgentPerFolder, SecondAgentEndsAndTheFirstGoesOn) {
  AgentFolder f("transfer_dir = \"received\"\n");
  testing_util::RunOptions opts;
  opts.cwd = f.dir_.path();
  ChildProcess first(testing_util::AgentBinary(), {"-config", f.config_}, opts);
  auto conn = f.Greet(first);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(f.dir_ / "status.json").find("\"connected\"") != std::string::npos; }));
  EXPECT_EQ(ListDir(f.spool_), std::vector<std::string>{});
  const std::string status = ReadFile(f.dir_ / "status.json");

  testing_util::ProcResult second =
      testing_util::RunProgram(testing_util::AgentBinary(), {"-config", f.config_}, opts);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(
      second.err.find("client: storage.temp_dir " + f.spool_ + " is in use by another agent (pid " +
                      std::to_string(first.pid()) + ")\n"),
      std::string::npos)
      << second.err;
  EXPECT_EQ(testing_util::CountOf(second.err, "\n"), 1u) << second.err;
  EXPECT_EQ(ReadFile(f.dir_ / "status.json"), status);  // the first one's, untouched

  ASSERT_TRUE(AgentFolder::Send(*conn, "u1", "notes.txt", false, "notes\n"));
  EXPECT_TRUE(AgentFolder::Read(*conn).acked) << first.Stderr();
  EXPECT_EQ(ReadFile(f.received_ + "/notes.txt"), "notes\n");
  EXPECT_EQ(ListDir(f.spool_), std::vector<std::string>{});
  AgentFolder::Stop(first, *conn);

  // The lock went with the process: the next agent starts.
  ChildProcess next(testing_util::AgentBinary(), {"-config", f.config_}, opts);
  auto again = f.Greet(next);
  ASSERT_TRUE(again);
  EXPECT_EQ(AgentFolder::Stop(next, *again).err.find("in use"), std::string::npos);
}

// print-agent-doctor looks at the lock of a temp folder with a shared lock that it lets go at
// once: an agent that starts meanwhile waits a moment for it and starts. A lock held for longer
// than that wait stops the agent as another agent's does.
TEST(OneAgentPerFolder, BriefLookAtTheLockDoesNotStopAStart) {
  AgentFolder f("transfer_dir = \"received\"\n");
  testing_util::RunOptions opts;
  opts.cwd = f.dir_.path();
  ASSERT_EQ(::mkdir(f.spool_.c_str(), 0750), 0);
  for (bool brief : {true, false}) {
    SCOPED_TRACE(brief ? "held for a moment" : "held throughout");
    const int look = ::open(f.spool_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(look, 0);
    ASSERT_EQ(::flock(look, LOCK_SH | LOCK_NB), 0);
    if (brief) {
      ChildProcess agent(testing_util::AgentBinary(), {"-config", f.config_}, opts);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it finds the lock held
      ::close(look);
      auto conn = f.Greet(agent);
      ASSERT_TRUE(conn);
      EXPECT_EQ(AgentFolder::Stop(agent, *conn).err.find("in use"), std::string::npos);
    } else {
      testing_util::ProcResult r =
          testing_util::RunProgram(testing_util::AgentBinary(), {"-config", f.config_}, opts);
      ::close(look);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.ends_with(" client: storage.temp_dir " + f.spool_ +
                                  " is in use by another agent\n"))
          << r.err;
      EXPECT_EQ(testing_util::CountOf(r.err, "\n"), 1u) << r.err;
    }
  }
}

// Folders are told apart by what they are, not by how they are written: a transfer_dir that is
// a link to the temp folder is the temp folder, whose saved files stay at the next start, and
// a file to save under the name of the state folder there is not saved (acknowledged, and
// kept under its temporary name).
TEST(FolderIdentity, LinkedTransferDirAndTheStateFolderName) {
  AgentFolder f("transfer_dir = \"link\"\nremember_transfers = 8\n");
  testing_util::RunOptions opts;
  opts.cwd = f.dir_.path();
  ASSERT_EQ(::mkdir(f.spool_.c_str(), 0750), 0);
  ASSERT_EQ(::symlink("spool", (f.dir_ / "link").c_str()), 0);
  for (int run = 0; run < 2; ++run) {
    ChildProcess agent(testing_util::AgentBinary(), {"-config", f.config_}, opts);
    auto conn = f.Greet(agent);
    ASSERT_TRUE(conn);
    if (run == 0) {
      for (const char* name : {"xfer-7", ".print-agent"}) {
        ASSERT_TRUE(AgentFolder::Send(*conn, std::string("id") + name, name, false, "saved\n"));
        EXPECT_TRUE(AgentFolder::Read(*conn).acked) << agent.Stderr();
      }
    } else {
      ASSERT_TRUE(conn->WriteFrame(kPing, 4));
      EXPECT_TRUE(AgentFolder::Read(*conn).ponged);
    }
    testing_util::ProcResult r = AgentFolder::Stop(agent, *conn);
    EXPECT_EQ(ReadFile(f.spool_ + "/xfer-7"), "saved\n") << r.err;
    EXPECT_EQ(r.err.find("partial file"), std::string::npos) << r.err;
    if (run == 0) {
      EXPECT_NE(r.err.find("client: save file \".print-agent\": file name \".print-agent\" "
                           "cannot be used\n"),
                std::string::npos)
          << r.err;
    }
    // The state folder is still a folder, and the identifiers are in it.
    EXPECT_EQ(ReadFile(f.spool_ + "/.print-agent/recent-transfers"), "idxfer-7\n") << r.err;
  }
}

}  // namespace
