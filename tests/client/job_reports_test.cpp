// The reports extension on a real TLS connection: what a HELLO_ACK turns on, the frames that
// follow, and the job reports of transfers that are saved or refused.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "client/outbox.h"
#include "connection_fixture.h"
#include "print/fake_tools.h"
#include "print/watch.h"
#include "support/stalled_listener.h"

namespace client_test {
namespace {

// The reports are the process's, and outlive a connection on purpose (numbers run on, reports
// not acknowledged come again): each test starts from a process's first connection.
class JobReportsTest : public ConnectionTest {
 protected:
  void SetUp() override {
    state_.outbox.ResetForTesting();
    ConnectionTest::SetUp();
  }
};

constexpr std::string_view kBoth = R"({"extensions":["job_status","printer_status","x-later"]})";
constexpr std::string_view kJobs = R"({"extensions":["job_status"]})";

// Accepts the agent and answers its HELLO with `ack` as the HELLO_ACK's payload.
std::unique_ptr<ServerConn> Greet(testing_util::TlsServer& server, std::string_view ack) {
  auto conn = server.Accept();
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return nullptr;
  auto hello = (*conn)->ReadFrame();
  EXPECT_TRUE(hello && hello->type == protocol::HELLO);
  EXPECT_TRUE((*conn)->WriteFrame(protocol::HELLO_ACK, 1, ack));
  return std::move(*conn);
}

void SendFile(ServerConn& conn, const std::string& meta, const std::string& data,
              const std::string& digest) {
  ASSERT_TRUE(conn.WriteFrame(protocol::TRANSFER_META, 1, meta));
  ASSERT_TRUE(conn.WriteFrame(protocol::TRANSFER_CHUNK, 2, data));
  ASSERT_TRUE(conn.WriteFrame(protocol::TRANSFER_COMPLETE, 3, digest));
}

// The next frame, which must be a JOB_STATUS, as JSON with its sequence number.
nlohmann::json NextReport(ServerConn& conn, uint32_t* seq = nullptr) {
  auto f = conn.ReadFrame();
  EXPECT_TRUE(f) << f.error().message();
  if (!f) return {};
  EXPECT_EQ(f->type, protocol::JOB_STATUS) << f->payload;
  if (seq) *seq = f->seq;
  auto j = nlohmann::json::parse(f->payload, nullptr, false);
  EXPECT_TRUE(j.is_object()) << f->payload;
  EXPECT_TRUE(j.value("time", "").ends_with("Z")) << f->payload;
  if (j.is_object()) j.erase("time");
  return j;
}

TEST_F(JobReportsTest, WithoutAnOfferTheConnectionIsAsBefore) {
  // What the server sees and what the agent logs must not depend on which of these it sent.
  const std::string acks[] = {"", "{}", R"({"extensions":"job_status"})", "job_status",
                              R"({"Extensions":["job_status"]})"};
  std::vector<std::string> first_lines;
  for (const std::string& ack : acks) {
    testing_util::LogCapture log;
    auto attempt = StartAttempt();
    auto conn = Greet(*server_, ack);
    ASSERT_TRUE(conn);
    SendFile(*conn, MetaJson("u-1", "a.txt", false, 3), "abc", Sha256("abc"));
    EXPECT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::TRANSFER_ACK, 3, "")) << ack;
    SendFile(*conn, MetaJson("u-2", "b.txt", false, 3), "abc", Sha256("xyz"));
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, 1));
    ExpectPong(*conn, 7);  // nothing between: no report, no acknowledgement
    conn->Close();
    EXPECT_EQ(Wait(attempt).message(), "EOF");
    const std::vector<std::string> lines = log.Messages();
    if (first_lines.empty()) {
      first_lines = lines;
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "client: unknown frame type 0x15 — ignoring");
    }
    EXPECT_EQ(lines, first_lines) << ack;
  }
  EXPECT_EQ(state_.outbox.Waiting(), 0u);
}

TEST_F(JobReportsTest, SavedAndRefusedTransfersAreReportedAtOnce) {
  cfg_.Printers.clear();  // no printer reports to read past
  auto attempt = StartAttempt();
  auto conn = Greet(*server_, kBoth);
  ASSERT_TRUE(conn);
  auto info = conn->ReadFrame();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, protocol::AGENT_INFO);
  EXPECT_EQ(info->seq, 0u);
  const std::string want_start = std::string(R"({"agent_version":")") + PA_VERSION +
                                 R"(","extensions":["job_status","printer_status"],"instance":")";
  EXPECT_TRUE(info->payload.starts_with(want_start)) << info->payload;
  EXPECT_TRUE(
      std::regex_match(info->payload.substr(std::min(want_start.size(), info->payload.size())),
                       std::regex(R"([0-9a-f]{32}"\})")))
      << info->payload;

  // Each report arrives without another frame from the server to wake the agent.
  SendFile(*conn, MetaJson("u-1", "a.txt", false, 3), "abc", Sha256("abc"));
  EXPECT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::TRANSFER_ACK, 3, ""));
  uint32_t seq = 0;
  EXPECT_EQ(NextReport(*conn, &seq),
            (nlohmann::json{{"transfer_uuid", "u-1"}, {"printer_id", ""}, {"state", "saved"}}));
  EXPECT_EQ(seq, 1u);

  SendFile(*conn, MetaJson("u-2", "b.txt", false, 3, "p1"), "abc", Sha256("xyz"));
  nlohmann::json wrong = NextReport(*conn, &seq);
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(wrong["state"], "rejected");
  EXPECT_EQ(wrong["printer_id"], "p1");
  EXPECT_TRUE(wrong["error"].get<std::string>().starts_with("SHA-256 mismatch for transfer u-2"));

  // A refused META is one refusal, though the chunk and the COMPLETE after it find no transfer.
  SendFile(*conn, R"({"transfer_uuid":"u-3","printer_id":"p1","copies":"two"})", "abc",
           Sha256("abc"));
  nlohmann::json refused = NextReport(*conn, &seq);
  EXPECT_EQ(seq, 3u);
  EXPECT_EQ(refused["transfer_uuid"], "u-3");
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("unmarshal TRANSFER_META: "));
  // A COMPLETE out of nowhere is a refusal of its own.
  ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_COMPLETE, 9, Sha256("abc")));
  EXPECT_EQ(NextReport(*conn, &seq),
            (nlohmann::json{{"transfer_uuid", ""},
                            {"printer_id", ""},
                            {"state", "rejected"},
                            {"error", "TRANSFER_COMPLETE received but no active transfer"}}));
  EXPECT_EQ(seq, 4u);
  ExpectPong(*conn, 10);
  conn->Close();
  EXPECT_EQ(Wait(attempt).message(), "EOF");
}

// Every way a verified file can fail to reach its place, as the server sees it: the TRANSFER_ACK
// (the bytes are kept, synced, at their temporary path), then a "failed" report with the log
// line's text. The file is not remembered as received, so the copy that the server sends again
// is delivered. An identifier that cannot be written costs nothing of a file that was saved.
TEST_F(JobReportsTest, EveryVerifiedFileIsAcknowledged) {
  cfg_.Printers.clear();
  cfg_.Storage.RememberTransfers = 4;
  enum class InTheWay { kNothing, kSaveFolder, kTargetFolder, kStateFolder };
  struct Case {
    const char* name;
    std::string filename;  // to save, unless it ends in ".pdf": to print
    InTheWay in_the_way;
    std::string
        error;  // "" for a saved file; SAVE and STATE stand for the folders, "*" for any text
  };
  const std::vector<Case> cases = {
      {"an empty name", "", InTheWay::kNothing, R"(save file "": file name "" cannot be used)"},
      {"a single dot", ".", InTheWay::kNothing, R"(save file ".": file name "." cannot be used)"},
      {"two dots", "..", InTheWay::kNothing, R"(save file "..": file name ".." cannot be used)"},
      {"a name ending in a slash", "a/", InTheWay::kNothing,
       R"(save file "a/": file name "" cannot be used)"},
      {"a folder at the target", "a.txt", InTheWay::kTargetFolder,
       R"(save file "SAVE/a.txt": rename SAVE/.a.txt.part-* SAVE/a.txt: is a directory)"},
      {"a save folder that cannot be made", "a.txt", InTheWay::kSaveFolder,
       "create transfer_dir SAVE: mkdir SAVE: not a directory"},
      {"an identifier that cannot be written", "a.txt", InTheWay::kStateFolder, ""},
      {"to print, with no printer configured", "a.pdf", InTheWay::kNothing,
       R"(no printer found for printer_id="" and no default — dropping job)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    testing_util::TempDir fresh;
    cfg_.Storage.TempDir = fresh / "spool";
    cfg_.Storage.TransferDir = fresh / "received";
    const std::string state = cfg_.Storage.TempDir + "/.print-agent";
    const std::string& received = cfg_.Storage.TransferDir;
    std::string error = c.error;
    for (auto [name, path] :
         {std::pair<std::string, std::string>{"STATE", state}, {"SAVE", received}}) {
      for (size_t at = 0; (at = error.find(name, at)) != std::string::npos; at += path.size()) {
        error.replace(at, name.size(), path);
      }
    }
    ASSERT_EQ(::mkdir(cfg_.Storage.TempDir.c_str(), 0750), 0);
    std::string in_the_way;
    switch (c.in_the_way) {
      case InTheWay::kNothing:
        break;
      case InTheWay::kSaveFolder:
        in_the_way = received;
        testing_util::WriteFile(in_the_way, "in the way");
        break;
      case InTheWay::kTargetFolder:
        in_the_way = received + "/a.txt";
        ASSERT_EQ(::mkdir(received.c_str(), 0750), 0);
        ASSERT_EQ(::mkdir(in_the_way.c_str(), 0750), 0);
        break;
      case InTheWay::kStateFolder:
        in_the_way = state;
        testing_util::WriteFile(in_the_way, "in the way");
        break;
    }

    auto attempt = StartAttempt();
    auto conn = Greet(*server_, kJobs);
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->ReadFrame()->type, protocol::AGENT_INFO);
    const std::string meta = MetaJson("u-1", c.filename, c.filename.ends_with(".pdf"), 3);
    SendFile(*conn, meta, "abc", Sha256("abc"));
    EXPECT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::TRANSFER_ACK, 3, ""));
    uint32_t seq = 0;
    nlohmann::json report = NextReport(*conn, &seq);
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, seq));
    ExpectPong(*conn, 4);  // nothing more for this transfer
    if (error.empty()) {   // saved
      EXPECT_EQ(report,
                (nlohmann::json{{"transfer_uuid", "u-1"}, {"printer_id", ""}, {"state", "saved"}}));
      EXPECT_EQ(testing_util::ReadFile(received + "/a.txt"), "abc");
      EXPECT_EQ(
          log.Count("client: remember transfer u-1: state folder " + state + ": not a folder"), 1u);
    } else {
      EXPECT_EQ(report.value("state", ""), "failed");
      EXPECT_EQ(report.value("printer_id", "-"), "");
      const std::string got = report.value("error", "");
      const size_t any = error.find('*');
      EXPECT_TRUE(any == std::string::npos ? got == error
                                           : got.starts_with(error.substr(0, any)) &&
                                                 got.ends_with(error.substr(any + 1)))
          << got;
      EXPECT_EQ(log.Count("client: " + got), 1u);
      // Kept where it was received, whole.
      std::vector<std::string> spool = testing_util::ListDir(cfg_.Storage.TempDir);
      ASSERT_EQ(spool.size(), 1u);
      EXPECT_TRUE(spool[0].starts_with("xfer-")) << spool[0];
      EXPECT_EQ(testing_util::ReadFile(cfg_.Storage.TempDir + "/" + spool[0]), "abc");
      struct stat st {};
      ASSERT_EQ(::stat((cfg_.Storage.TempDir + "/" + spool[0]).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0400u);  // kept: the next start does not take it for partial
    }
    for (const std::string& line : log.Messages()) {
      EXPECT_FALSE(line.starts_with("client: transfer complete error:")) << line;
    }

    // The copy that the server sends again is delivered again: saved where nothing is in the
    // way any longer, refused again where the name itself cannot be used.
    if (!in_the_way.empty()) std::filesystem::remove_all(in_the_way);
    SendFile(*conn, meta, "abc", Sha256("abc"));
    EXPECT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::TRANSFER_ACK, 3, ""));
    EXPECT_EQ(NextReport(*conn, &seq).value("state", ""),
              c.in_the_way == InTheWay::kNothing ? "failed" : "saved");
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, seq));
    ExpectPong(*conn, 5);
    if (c.in_the_way != InTheWay::kNothing) {
      EXPECT_EQ(testing_util::ReadFile(received + "/a.txt"), "abc");
    }
    conn->Close();
    EXPECT_EQ(Wait(attempt).message(), "EOF");
    EXPECT_EQ(log.Count("client: transfer u-1 was already received — acknowledged again, not "
                        "delivered twice"),
              0u);
  }
  EXPECT_EQ(state_.outbox.Waiting(), 0u);
}

TEST_F(JobReportsTest, UnacknowledgedReportsComeAgainOnTheNextConnection) {
  cfg_.Printers.clear();
  auto run = StartRun();
  CancelOnExit cancel{token_};
  {
    auto conn = Greet(*server_, kJobs);
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->ReadFrame()->type, protocol::AGENT_INFO);
    SendFile(*conn, MetaJson("u-1", "a.txt", false, 3), "abc", Sha256("abc"));
    ASSERT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::TRANSFER_ACK, 3, ""));
    EXPECT_EQ(NextReport(*conn)["state"], "saved");
    SendFile(*conn, MetaJson("u-2", "b.txt", false, 3), "abc", Sha256("abc"));
    ASSERT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::TRANSFER_ACK, 3, ""));
    EXPECT_EQ(NextReport(*conn)["transfer_uuid"], "u-2");
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, 1));
    ExpectPong(*conn, 5);
    conn->Close();  // report 2 is not acknowledged
  }
  {
    // A connection that does not ask gets none, and a report made meanwhile waits too.
    auto conn = Greet(*server_, "");
    ASSERT_TRUE(conn);
    SendFile(*conn, MetaJson("u-3", "c.txt", false, 3), "abc", Sha256("abc"));
    ASSERT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::TRANSFER_ACK, 3, ""));
    ExpectPong(*conn, 5);
    conn->Close();
  }
  {
    auto conn = Greet(*server_, kJobs);
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->ReadFrame()->type, protocol::AGENT_INFO);
    uint32_t seq = 0;
    EXPECT_EQ(NextReport(*conn, &seq)["transfer_uuid"], "u-2");
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(NextReport(*conn, &seq)["transfer_uuid"], "u-3");
    EXPECT_EQ(seq, 3u);
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, 2));
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, 3));
    ExpectPong(*conn, 5);
    conn->Close();
  }
  {
    auto conn = Greet(*server_, kJobs);
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->ReadFrame()->type, protocol::AGENT_INFO);
    ExpectPong(*conn, 5);  // everything acknowledged: nothing comes again
    conn->Close();
  }
  EXPECT_EQ(state_.outbox.Waiting(), 0u);
}

// The instance in AGENT_INFO, which stays the same for the life of the process.
std::string InstanceOf(ServerConn& conn) {
  auto info = conn.ReadFrame();
  EXPECT_TRUE(info) << info.error().message();
  if (!info) return "";
  EXPECT_EQ(info->type, protocol::AGENT_INFO);
  const std::string instance =
      nlohmann::json::parse(info->payload, nullptr, false).value("instance", "");
  EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{32}"))) << info->payload;
  return instance;
}

// What a server needs to key reports: the instance and the number, the same whenever a report
// comes again; a JOB_STATUS_ACK that names no report waiting changes nothing, not even the
// report that later gets its number; a META that cannot be read is rejected with "" for
// identifier.
TEST_F(JobReportsTest, ReportsAreKeyedByInstanceAndNumber) {
  cfg_.Printers.clear();
  auto run = StartRun();
  CancelOnExit cancel{token_};
  std::string instance;
  {
    auto conn = Greet(*server_, kJobs);
    ASSERT_TRUE(conn);
    instance = InstanceOf(*conn);
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, 1));  // no report 1 yet
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, 0));
    SendFile(*conn, "not json", "abc", Sha256("abc"));
    uint32_t seq = 0;
    EXPECT_EQ(NextReport(*conn, &seq),
              (nlohmann::json{{"transfer_uuid", ""},
                              {"printer_id", ""},
                              {"state", "rejected"},
                              {"error",
                               "unmarshal TRANSFER_META: json: parse error at line 1, column 2: "
                               "syntax error while parsing value - invalid literal; last read: "
                               "'no'"}}));
    EXPECT_EQ(seq, 1u);
    ExpectPong(*conn, 4);  // the chunk and the COMPLETE of the refused META: no report
    conn->Close();         // report 1 not acknowledged
  }
  {
    auto conn = Greet(*server_, kJobs);
    ASSERT_TRUE(conn);
    EXPECT_EQ(InstanceOf(*conn), instance);
    uint32_t seq = 0;
    EXPECT_EQ(NextReport(*conn, &seq)["transfer_uuid"], "");
    EXPECT_EQ(seq, 1u);
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, 1));
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, 1));   // already acknowledged
    ASSERT_TRUE(conn->WriteFrame(protocol::JOB_STATUS_ACK, 77));  // never made
    ExpectPong(*conn, 5);
    conn->Close();
  }
  EXPECT_EQ(state_.outbox.Waiting(), 0u);
  EXPECT_EQ(LogLines("client: unknown frame type"), std::vector<std::string>{});
}

// Reports are written under the same 10 s limit as every frame of the agent's: a server that
// stops reading loses the connection.
TEST_F(JobReportsTest, ReportsHaveTheWriteLimit) {
  cfg_.Printers.clear();
  client::Timeouts t;
  t.write = 300ms;
  client::ScopedTimeoutsForTesting timeouts(t);
  auto attempt = StartAttempt();
  auto conn = Greet(*server_, kJobs);
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->ReadFrame()->type, protocol::AGENT_INFO);
  // Refused transfers with long identifiers make reports of about 1 MB each, which the server
  // never reads.
  const std::string uuid(400000, 'u');
  for (int i = 0; i < 20; ++i) {
    if (!conn->WriteFrame(protocol::TRANSFER_META, 1, MetaJson(uuid, "a.txt", false, 1), 2000ms) ||
        !conn->WriteFrame(protocol::TRANSFER_COMPLETE, 2, Sha256("x"), 2000ms)) {
      break;  // the agent has hung up
    }
  }
  const std::string error = Wait(attempt).message();
  EXPECT_TRUE(error.starts_with("send JOB_STATUS: write tcp ")) << error;
  EXPECT_TRUE(error.ends_with(": i/o timeout")) << error;
}

// With printer reports on, a cupsd that takes the connection and never answers does not hold the
// agent's connection up: from the server's close to the end of the attempt takes no longer than
// with no cupsd at all, give or take a deadline far below the seconds CUPS is waited for.
TEST_F(JobReportsTest, AHungCupsDoesNotHoldTheConnectionUp) {
  std::optional<print_test::ScopedEnv> env;  // until the watcher's threads are gone
  std::chrono::nanoseconds took[2] = {};
  {
    testing_util::TempDir dir;
    testing_util::SilentListener hung;
    const std::string servers[] = {dir / "no-cupsd.sock", hung.path()};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(servers[i]);
      env.reset();
      env.emplace("CUPS_SERVER", servers[i]);
      auto attempt = StartAttempt();
      auto conn = Greet(*server_, kBoth);
      ASSERT_TRUE(conn);
      ASSERT_EQ(conn->ReadFrame()->type, protocol::AGENT_INFO);
      if (i == 0) {
        ASSERT_EQ(conn->ReadFrame()->type, protocol::PRINTER_STATUS);  // "unknown", at once
      } else {
        ASSERT_TRUE(hung.WaitForAccepted(1, 10s)) << "the printer watcher asks CUPS";
      }
      const auto t0 = std::chrono::steady_clock::now();
      conn->Close();
      EXPECT_EQ(Wait(attempt).message(), "EOF");
      took[i] = std::chrono::steady_clock::now() - t0;
      if (i == 0) {
        ASSERT_TRUE(print::WaitForPrinterWatchersForTesting(10s));
      }
    }
  }
  EXPECT_LT(took[1] - took[0], 100ms)
      << "no cupsd: " << took[0].count() << " ns, a hung one: " << took[1].count() << " ns";
  EXPECT_TRUE(print::WaitForPrinterWatchersForTesting(30s));
}

}  // namespace
}  // namespace client_test
