#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "base/files.h"
#include "client/transfer.h"
#include "connection_fixture.h"
#include "support/log_capture.h"

namespace client_test {
namespace {

using TransferTest = ConnectionTest;

// Sends a whole file: META (seq 1), the chunks (seq 2...) and COMPLETE with `digest`.
void SendFile(ServerConn& conn, const std::string& meta, const std::string& data, size_t chunk_size,
              uint32_t complete_seq, const std::string& digest) {
  ASSERT_TRUE(conn.WriteFrame(protocol::TRANSFER_META, 1, meta));
  uint32_t seq = 2;
  for (size_t off = 0; off < data.size(); off += chunk_size) {
    ASSERT_TRUE(conn.WriteFrame(protocol::TRANSFER_CHUNK, seq++, data.substr(off, chunk_size)));
  }
  ASSERT_TRUE(conn.WriteFrame(protocol::TRANSFER_COMPLETE, complete_seq, digest));
}

TEST_F(TransferTest, VerifiedFilesAreAcknowledgedAndDelivered) {
  struct Case {
    const char* name;
    std::string data;
    size_t chunk;
  };
  const std::vector<Case> cases = {
      {"small", "hello, printer\n", 4},
      {"empty", "", 1},
      {"several MiB in 1 MiB chunks", Pattern((5 << 20) + 123), 1 << 20},
  };
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  uint32_t complete_seq = 40;
  for (const auto& c : cases) {
    const std::string uuid = std::string("u-") + std::to_string(complete_seq);
    const std::string name = uuid + ".bin";
    SendFile(*conn, MetaJson(uuid, name, false, 1), c.data, c.chunk, complete_seq, Sha256(c.data));
    auto ack = conn->ReadExactly(10);
    ASSERT_TRUE(ack) << c.name << ": " << ack.error().message();
    EXPECT_EQ(*ack, FrameBytes(protocol::TRANSFER_ACK, complete_seq, "")) << c.name;
    ExpectPong(*conn, complete_seq + 1);  // delivery is done once the next frame is answered
    EXPECT_TRUE(testing_util::ReadFile(dir_ / ("received/" + name)) == c.data) << c.name;
    EXPECT_EQ(log_.Count("client: receiving transfer " + uuid + " (" + name +
                         ", 1 bytes, is_print=false, printer=\"\")"),
              1u)
        << c.name;
    complete_seq += 10;
  }
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
  conn->Close();
  EXPECT_EQ(Wait(attempt).message(), "EOF");
}

// Control characters in values from the server are escaped in the log, so a line feed in a
// name cannot start a line of its own: the server cannot forge log lines.
TEST_F(TransferTest, WireValuesCannotForgeLogLines) {
  const std::string forged = "2099/01/01 00:00:00 client: transfer forged saved to /etc/shadow";
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  SendFile(*conn, MetaJson("u\\r1\\u001b[2J", "a\\n" + forged + "\\t\u00e9", false, 1), "x", 1, 5,
           Sha256("x"));
  ASSERT_TRUE(conn->ReadExactly(10));
  ExpectPong(*conn, 6);
  ASSERT_TRUE(conn->WriteFrame(protocol::ERROR, 7, R"({"error":"bye\n)" + forged + R"("})"));
  EXPECT_EQ(Wait(attempt).message(), "server sent error: bye\\n" + forged);

  EXPECT_EQ(LogLines("client: receiving transfer "),
            std::vector<std::string>{"client: receiving transfer u\\r1\\x1b[2J (a\\n" + forged +
                                     "\t\u00e9, 1 bytes, is_print=false, printer=\"\")"});
  EXPECT_EQ(LogLines("client: transfer "),
            std::vector<std::string>{"client: transfer u\\r1\\x1b[2J saved to " +
                                     (dir_ / "received/shadow\t\u00e9")});
  EXPECT_EQ(LogLines("2099"), std::vector<std::string>{});
}

TEST_F(TransferTest, FileForPrintingGoesToItsPrinterQueue) {
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  SendFile(*conn, MetaJson("u-print", "doc.pdf", true, 3, "p1"), "%PD", 2, 9, Sha256("%PD"));
  auto ack = conn->ReadExactly(10);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, FrameBytes(protocol::TRANSFER_ACK, 9, ""));
  ExpectPong(*conn, 10);
  EXPECT_EQ(LogLines("client: print job enqueued for printer=\"HP_Front\"").size(), 1u);
  conn->Close();
  EXPECT_EQ(Wait(attempt).message(), "EOF");
}

TEST_F(TransferTest, FailuresAreLoggedAndNeverAcknowledged) {
  const std::string data = "some file bytes";
  const std::string hex_text = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";
  const std::string wrong = Sha256("other bytes");
  struct Case {
    const char* name;
    std::string meta;              // empty: no META
    std::string digest;            // the COMPLETE's payload
    std::vector<std::string> log;  // expected transfer lines, in order
  };
  const std::string got_hex = HexOf(Sha256(data));
  const std::vector<Case> cases = {
      {"digest mismatch",
       MetaJson("u1", "a.txt", false, 15),
       wrong,
       {"client: transfer complete error: SHA-256 mismatch for transfer u1: expected " +
        HexOf(wrong) + ", got " + got_hex}},
      {"digest as hex text",
       MetaJson("u2", "a.txt", false, 15),
       hex_text,
       {"client: transfer complete error: invalid TRANSFER_COMPLETE payload length: expected 32, "
        "got 64"}},
      {"empty digest",
       MetaJson("u3", "a.txt", false, 15),
       "",
       {"client: transfer complete error: invalid TRANSFER_COMPLETE payload length: expected 32, "
        "got 0"}},
      {"no META",
       "",
       Sha256(data),
       {"client: TRANSFER_CHUNK received but no active transfer — ignoring",
        "client: transfer complete error: TRANSFER_COMPLETE received but no active transfer"}},
      {"META that is not JSON",
       "{\"transfer_uuid\":",
       Sha256(data),
       {"client: transfer meta error: unmarshal TRANSFER_META: ",
        "client: TRANSFER_CHUNK received but no active transfer — ignoring",
        "client: transfer complete error: TRANSFER_COMPLETE received but no active transfer"}},
      {"META with a wrongly typed member",
       R"({"transfer_uuid":"u6","file_size":"big"})",
       Sha256(data),
       {"client: transfer meta error: unmarshal TRANSFER_META: ",
        "client: TRANSFER_CHUNK received but no active transfer — ignoring",
        "client: transfer complete error: TRANSFER_COMPLETE received but no active transfer"}},
  };
  for (const auto& c : cases) {
    testing_util::LogCapture log;
    auto attempt = StartAttempt();
    auto conn = AcceptAndGreet();
    ASSERT_TRUE(conn) << c.name;
    if (!c.meta.empty()) {
      ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_META, 1, c.meta));
    }
    ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_CHUNK, 2, data));
    ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_COMPLETE, 3, c.digest));
    ExpectPong(*conn, 4);  // the next frame is the PONG: no acknowledgement went out
    conn->Close();
    EXPECT_EQ(Wait(attempt).message(), "EOF") << c.name;

    std::vector<std::string> lines;
    for (const auto& m : log.Messages()) {
      if (m.starts_with("client: transfer") || m.starts_with("client: TRANSFER")) {
        lines.push_back(m);
      }
    }
    ASSERT_EQ(lines.size(), c.log.size()) << c.name;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.log[i])) << c.name << ": " << lines[i];
    }
    EXPECT_EQ(SpoolFiles(), std::vector<std::string>{}) << c.name << ": a temp file stayed";
    EXPECT_EQ(testing_util::ListDir(dir_ / "received"), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(TransferTest, SecondMetaDiscardsTheFirstTransfer) {
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_META, 1, MetaJson("old", "old.txt", false, 9)));
  ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_CHUNK, 2, "old bytes"));
  ExpectPong(*conn, 3);
  ASSERT_EQ(SpoolFiles().size(), 1u);
  const std::string old_file = SpoolFiles()[0];
  EXPECT_TRUE(old_file.starts_with("xfer-")) << old_file;
  EXPECT_EQ(old_file.find_first_not_of("0123456789", 5), std::string::npos) << old_file;

  SendFile(*conn, MetaJson("new", "new.txt", false, 9), "new bytes", 100, 20, Sha256("new bytes"));
  auto ack = conn->ReadExactly(10);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, FrameBytes(protocol::TRANSFER_ACK, 20, ""));
  ExpectPong(*conn, 21);
  EXPECT_EQ(log_.Count("client: new TRANSFER_META arrived while previous transfer was in progress "
                       "— discarding old"),
            1u);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
  EXPECT_EQ(testing_util::ListDir(dir_ / "received"), std::vector<std::string>{"new.txt"});
  conn->Close();
  EXPECT_EQ(Wait(attempt).message(), "EOF");
}

TEST_F(TransferTest, LostConnectionLeavesThePartialFileAndTheNextStartsIdle) {
  {
    auto attempt = StartAttempt();
    auto conn = AcceptAndGreet();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f.txt", false, 100)));
    ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_CHUNK, 2, "partial "));
    ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_CHUNK, 3, "bytes"));
    conn->CloseWithoutNotify();
    EXPECT_EQ(Wait(attempt).message(), "EOF");
  }
  auto left = SpoolFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("xfer-"));
  EXPECT_EQ(testing_util::ReadFile(dir_ / ("spool/" + left[0])), "partial bytes");

  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_CHUNK, 4, "more"));
  ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_COMPLETE, 5, Sha256("partial bytesmore")));
  ExpectPong(*conn, 6);
  EXPECT_EQ(log_.Count("client: transfer complete error: TRANSFER_COMPLETE received but no active "
                       "transfer"),
            1u);
  EXPECT_EQ(SpoolFiles(), left);
  conn->Close();
  EXPECT_EQ(Wait(attempt).message(), "EOF");
}

TEST_F(TransferTest, TempFolderIsMadeWithParentsAndAnEmptyOneFails) {
  cfg_.Storage.TempDir = dir_ / "a/b/spool";
  cfg_.Storage.TransferDir = "";
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  // Names from the server never place a file outside the storage folders.
  SendFile(*conn, MetaJson("u", "../../escape.txt", false, 2), "ok", 2, 5, Sha256("ok"));
  ASSERT_TRUE(conn->ReadExactly(10));
  ExpectPong(*conn, 6);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a/b/spool").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0750u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_EQ(testing_util::ListDir(dir_ / "a/b/spool"), std::vector<std::string>{"escape.txt"});
  EXPECT_EQ(testing_util::ListDir(dir_.path()), std::vector<std::string>{"a"});
  conn->Close();
  EXPECT_EQ(Wait(attempt).message(), "EOF");

  cfg_.Storage.TempDir = "";
  attempt = StartAttempt();
  conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  SendFile(*conn, MetaJson("u", "x.txt", false, 2), "ok", 2, 5, Sha256("ok"));
  ExpectPong(*conn, 6);
  EXPECT_EQ(LogLines("client: transfer meta error: create temp dir: ").size(), 1u);
  conn->Close();
  EXPECT_EQ(Wait(attempt).message(), "EOF");
}

// storage.remember_transfers: a transfer sent again is acknowledged each time, delivered once,
// across connections too, and only the last N identifiers are remembered.
TEST_F(TransferTest, RepeatedTransferIsAcknowledgedButDeliveredOnce) {
  cfg_.Storage.RememberTransfers = 2;
  uint32_t seq = 10;
  auto push = [&](ServerConn& conn, const std::string& uuid) {
    SendFile(conn, MetaJson(uuid, uuid + ".txt", false, 2), "ok", 2, seq, Sha256("ok"));
    auto ack = conn.ReadExactly(10);
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(*ack, FrameBytes(protocol::TRANSFER_ACK, seq, ""));
    ExpectPong(conn, seq + 1);
    seq += 2;
  };
  auto deliveries = [&](const std::string& uuid) {
    return log_.Count("client: transfer " + uuid + " saved to " + cfg_.Storage.TransferDir + "/" +
                      uuid + ".txt");
  };
  auto repeats = [&](const std::string& uuid) {
    return log_.Count("client: transfer " + uuid +
                      " was already received — acknowledged again, not delivered twice");
  };
  {
    auto attempt = StartAttempt();
    auto conn = AcceptAndGreet();
    ASSERT_TRUE(conn);
    push(*conn, "a");
    push(*conn, "a");
    EXPECT_EQ(deliveries("a"), 1u);
    EXPECT_EQ(repeats("a"), 1u);
    push(*conn, "b");
    push(*conn, "c");  // "a" is forgotten now
    conn->Close();
    EXPECT_EQ(Wait(attempt).message(), "EOF");
  }
  // A new connection (as after a restart) reads what was remembered from the temp folder.
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  push(*conn, "c");
  push(*conn, "a");
  push(*conn, "A");  // compared byte for byte
  EXPECT_EQ(deliveries("c"), 1u);
  EXPECT_EQ(repeats("c"), 1u);
  EXPECT_EQ(deliveries("a"), 2u);
  EXPECT_EQ(deliveries("A"), 1u);
  // Transfers without an identifier are never taken for one another.
  push(*conn, "");
  push(*conn, "");
  EXPECT_EQ(deliveries(""), 2u);
  EXPECT_EQ(repeats(""), 0u);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{".print-agent"});
  conn->Close();
  EXPECT_EQ(Wait(attempt).message(), "EOF");
}

// A connection whose writes fail, for the acknowledgement that cannot be sent.
class BrokenConn : public net::Conn {
 public:
  base::Result<size_t> Read(std::span<std::byte>) override { return base::EofError(); }
  base::Status Write(std::span<const std::byte>) override {
    return base::Error("write tcp 1->2: broken pipe");
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  void Close() override {}
};

TEST_F(TransferTest, AcknowledgementThatCannotBeSentRemovesTheFile) {
  auto handler = client::newTransferHandler(cfg_, dispatcher_);
  ASSERT_TRUE(handler.onMeta(MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f", false, 2))));
  handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2, "ok"));
  BrokenConn conn;
  auto st =
      handler.onComplete(token_, conn, MakeFrame(protocol::TRANSFER_COMPLETE, 3, Sha256("ok")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "send TRANSFER_ACK: write tcp 1->2: broken pipe");
  EXPECT_FALSE(handler.active());
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
}

// Records what the agent writes and what it syncs, in one sequence of events.
struct DurabilityTrace {
  std::vector<std::string> events;
  class Conn : public net::Conn {
   public:
    explicit Conn(std::vector<std::string>& events) : events_(events) {}
    base::Result<size_t> Read(std::span<std::byte>) override { return base::EofError(); }
    base::Status Write(std::span<const std::byte> b) override {
      if (at_write) at_write();
      events_.push_back("write " + std::string(reinterpret_cast<const char*>(b.data()), b.size()));
      return base::Ok();
    }
    void SetReadDeadline(net::Deadline) override {}
    void SetWriteDeadline(net::Deadline) override {}
    void Close() override {}

    // Runs as a write begins: what a kill at that moment would leave on disk.
    std::function<void()> at_write;

   private:
    std::vector<std::string>& events_;
  } conn{events};

  // `fail` names a path whose sync fails with EIO, from its `from`th sync on.
  explicit DurabilityTrace(std::string fail = "", int from = 1) {
    base::files::SetSyncFunc(
        [this, fail, from, n = 0](int, const std::string& path) mutable -> base::Status {
          events.push_back("sync " + path);
          if (path == fail && ++n >= from) return base::Error::FromErrno(EIO, "sync " + path);
          return base::Ok();
        });
  }
  ~DurabilityTrace() { base::files::SetSyncFunc(nullptr); }
};

TEST_F(TransferTest, FileAndFolderAreSyncedBeforeTheAcknowledgementLeaves) {
  for (bool print : {false, true}) {
    SCOPED_TRACE(print ? "print" : "save");
    DurabilityTrace trace;
    auto handler = client::newTransferHandler(cfg_, dispatcher_);
    ASSERT_TRUE(handler.onMeta(
        MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f.pdf", print, 2, "p1"))));
    const std::string temp = dir_ / ("spool/" + SpoolFiles()[0]);
    handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2, "ok"));
    ASSERT_TRUE(handler.onComplete(token_, trace.conn,
                                   MakeFrame(protocol::TRANSFER_COMPLETE, 3, Sha256("ok"))));
    // And the folder that the file was moved into (under its print name, or saved): a kill
    // after the acknowledgement finds the file in its place.
    const std::string moved_into = print ? cfg_.Storage.TempDir : cfg_.Storage.TransferDir;
    EXPECT_EQ(trace.events,
              (std::vector<std::string>{"sync " + temp, "sync " + cfg_.Storage.TempDir,
                                        "sync " + moved_into,
                                        "write " + FrameBytes(protocol::TRANSFER_ACK, 3, "")}));
  }
}

// The jobs that reached the recording queue, once there are `n` (or after a second).
std::vector<print::Job> JobsOnceThere(size_t n,
                                      const std::function<std::vector<print::Job>()>& jobs) {
  for (int i = 0; i < 200 && jobs().size() < n; ++i) std::this_thread::sleep_for(5ms);
  return jobs();
}

// A fresh temp and save folder for one case of a table, with the storage keys given.
void UseFreshFolders(config::Config& cfg, const testing_util::TempDir& dir, bool resume,
                     bool remember) {
  cfg.Storage.TempDir = dir / "spool";
  cfg.Storage.TransferDir = dir / "received";
  cfg.Storage.ResumePrintJobs = resume;
  cfg.Storage.RememberTransfers = remember ? 4 : 0;
}

// With storage.resume_print_jobs and storage.remember_transfers, what the acknowledgement
// promises is on stable storage when it leaves: a kill right after it (launchd's SIGKILL after a
// stop) loses no acknowledged job, and a transfer that the server sends again is not
// delivered twice. (Without them the order stays: see the test above.)
TEST_F(TransferTest, StorageKeysPutTheirStateOnDiskBeforeTheAcknowledgement) {
  struct Case {
    const char* name;
    bool resume, remember, print;
    std::vector<std::string> spool;     // the temp folder as the acknowledgement leaves
    std::vector<std::string> received;  // the save folder then
    // Syncs that must come before it, by the start of their path; TEMP, STATE, JOBS and SAVE
    // stand for the folders.
    std::vector<std::string> synced;
  };
  const std::vector<Case> cases = {
      {"resume, print",
       true,
       false,
       true,
       {".print-agent", "u_f.pdf"},
       {},
       {"TEMP/xfer-", "TEMP", "JOBS/.", "JOBS"}},
      {"remember, save",
       false,
       true,
       false,
       {".print-agent"},
       {"f.pdf"},
       {"TEMP/xfer-", "SAVE", "STATE/.recent-transfers.tmp-", "STATE"}},
      {"both, print",
       true,
       true,
       true,
       {".print-agent", "u_f.pdf"},
       {},
       {"JOBS/.", "JOBS", "STATE/.recent-transfers.tmp-", "STATE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir fresh;
    UseFreshFolders(cfg_, fresh, c.resume, c.remember);
    const std::string state = cfg_.Storage.TempDir + "/.print-agent";
    const std::string jobs = state + "/jobs";
    const size_t jobs_before = Jobs().size();

    DurabilityTrace trace;
    std::vector<std::string> spool, received, records;
    std::string remembered, record;
    trace.conn.at_write = [&] {
      spool = testing_util::ListDir(cfg_.Storage.TempDir);
      received = testing_util::ListDir(cfg_.Storage.TransferDir);
      records = testing_util::ListDir(jobs);
      if (records.size() == 1) record = testing_util::ReadFile(jobs + "/" + records[0]);
      if (testing_util::Exists(state + "/recent-transfers")) {
        remembered = testing_util::ReadFile(state + "/recent-transfers");
      }
    };
    auto handler = client::newTransferHandler(cfg_, dispatcher_);
    ASSERT_TRUE(handler.onMeta(
        MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f.pdf", c.print, 2, "p1"))));
    handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2, "ok"));
    ASSERT_TRUE(handler.onComplete(token_, trace.conn,
                                   MakeFrame(protocol::TRANSFER_COMPLETE, 3, Sha256("ok"))));

    EXPECT_EQ(spool, c.spool);
    EXPECT_EQ(received, c.received);
    ASSERT_EQ(records.size(), c.resume ? 1u : 0u);
    if (c.resume) {
      EXPECT_NE(record.find("\"" + cfg_.Storage.TempDir + "/u_f.pdf\""), std::string::npos)
          << record;
    }
    EXPECT_EQ(remembered, c.remember ? "u\n" : "");

    const std::string ack = "write " + FrameBytes(protocol::TRANSFER_ACK, 3, "");
    auto at = std::find(trace.events.begin(), trace.events.end(), ack);
    ASSERT_NE(at, trace.events.end());
    for (std::string p : c.synced) {
      for (auto [name, path] : {std::pair<std::string, std::string>{"TEMP", cfg_.Storage.TempDir},
                                {"STATE", state},
                                {"JOBS", jobs},
                                {"SAVE", cfg_.Storage.TransferDir}}) {
        if (p.starts_with(name)) p = path + p.substr(name.size());
      }
      const bool exact = p.back() != '-' && p.back() != '.';
      EXPECT_TRUE(std::any_of(trace.events.begin(), at,
                              [&](const std::string& e) {
                                return exact ? e == "sync " + p : e.starts_with("sync " + p);
                              }))
          << p << " is not synced before the acknowledgement";
    }
    // The job reaches its queue after the acknowledgement, with its record.
    if (c.print) {
      auto queued = JobsOnceThere(jobs_before + 1, [&] { return Jobs(); });
      ASSERT_EQ(queued.size(), jobs_before + 1);
      EXPECT_EQ(queued.back().FilePath, cfg_.Storage.TempDir + "/u_f.pdf");
      EXPECT_EQ(queued.back().Record.empty(), !c.resume);
    }
  }
}

// An acknowledgement that cannot be sent: without a remembered identifier the file and its
// record go, as without the keys (the server sends the file again); once the identifier is
// remembered, the file is delivered all the same, since the server's next copy will only be
// acknowledged.
TEST_F(TransferTest, AcknowledgementThatCannotBeSentWithStorageKeys) {
  struct Case {
    const char* name;
    bool resume, remember, print;
    std::vector<std::string> spool, received;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"resume, print", true, false, true, {".print-agent"}, {}, false},
      {"remember, save", false, true, false, {".print-agent"}, {"f.pdf"}, false},
      // A print job without its record: its identifier waits for the acknowledgement.
      {"remember, print", false, true, true, {}, {}, false},
      {"both, print", true, true, true, {".print-agent", "u_f.pdf"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir fresh;
    UseFreshFolders(cfg_, fresh, c.resume, c.remember);
    const size_t jobs_before = Jobs().size();
    auto handler = client::newTransferHandler(cfg_, dispatcher_);
    ASSERT_TRUE(handler.onMeta(
        MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f.pdf", c.print, 2, "p1"))));
    handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2, "ok"));
    BrokenConn conn;
    auto st =
        handler.onComplete(token_, conn, MakeFrame(protocol::TRANSFER_COMPLETE, 3, Sha256("ok")));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "send TRANSFER_ACK: write tcp 1->2: broken pipe");
    EXPECT_EQ(testing_util::ListDir(cfg_.Storage.TempDir), c.spool);
    EXPECT_EQ(testing_util::ListDir(cfg_.Storage.TransferDir), c.received);
    auto queued = c.queued ? JobsOnceThere(jobs_before + 1, [&] { return Jobs(); }) : Jobs();
    ASSERT_EQ(queued.size(), jobs_before + (c.queued ? 1 : 0));
    if (c.queued) {
      EXPECT_EQ(queued.back().Record.empty(), !c.resume);
    }
    if (!c.queued && c.resume) {
      EXPECT_EQ(testing_util::ListDir(cfg_.Storage.TempDir + "/.print-agent/jobs"),
                std::vector<std::string>{});
    }
  }
}

// Whatever cannot be made durable before the acknowledgement (a folder's sync, a print job's
// record or identifier) is not acknowledged: a print file (and a record already written) goes,
// a saved file stays in its place, no identifier is remembered, and the server, seeing no
// TRANSFER_ACK, sends the file again. (A file that cannot be saved is acknowledged: the job
// reports' tests show those cases.)
TEST_F(TransferTest, WhatCannotBePutOnDiskIsNotAcknowledged) {
  enum class Fails { kStateFolder, kSaveFolderSync, kPrintNameSync };
  struct Case {
    const char* name;
    bool resume, remember, print;
    Fails fails;
    // STATE, SAVE and TEMP stand for the folders; "*" for any text.
    std::string error;
    std::vector<std::string> received;  // what stays in the save folder
  };
  const std::vector<Case> cases = {
      {"resume, print: the record",
       true,
       false,
       true,
       Fails::kStateFolder,
       "print job record: state folder STATE: not a folder",
       {}},
      {"both, print: the record",
       true,
       true,
       true,
       Fails::kStateFolder,
       "print job record: state folder STATE: not a folder",
       {}},
      {"remember, save: the save folder's sync (the file stays: it replaced an older one)",
       false,
       true,
       false,
       Fails::kSaveFolderSync,
       "save file \"SAVE/f.pdf\": sync SAVE: input/output error",
       {"f.pdf"}},
      {"both, print: the print name's sync",
       true,
       true,
       true,
       Fails::kPrintNameSync,
       "sync TEMP: input/output error",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir fresh;
    UseFreshFolders(cfg_, fresh, c.resume, c.remember);
    const std::string state = cfg_.Storage.TempDir + "/.print-agent";
    std::string fail_sync;
    int from = 1;
    switch (c.fails) {
      case Fails::kStateFolder:
        ASSERT_EQ(::mkdir(cfg_.Storage.TempDir.c_str(), 0750), 0);
        testing_util::WriteFile(state, "in the way");
        break;
      case Fails::kSaveFolderSync:
        fail_sync = cfg_.Storage.TransferDir;
        break;
      case Fails::kPrintNameSync:
        fail_sync = cfg_.Storage.TempDir;
        from = 2;  // the first one is the received file's, before its print name
        break;
    }
    const size_t jobs_before = Jobs().size();
    DurabilityTrace trace(fail_sync, from);
    auto handler = client::newTransferHandler(cfg_, dispatcher_);
    ASSERT_TRUE(handler.onMeta(
        MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f.pdf", c.print, 2, "p1"))));
    handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2, "ok"));
    auto st = handler.onComplete(token_, trace.conn,
                                 MakeFrame(protocol::TRANSFER_COMPLETE, 3, Sha256("ok")));
    ASSERT_FALSE(st);
    EXPECT_TRUE(handler.refused());
    std::string error = "transfer u not acknowledged: " + c.error;
    for (auto [name, path] : {std::pair<std::string, std::string>{"STATE", state},
                              {"SAVE", cfg_.Storage.TransferDir},
                              {"TEMP", cfg_.Storage.TempDir}}) {
      for (size_t at = 0; (at = error.find(name, at)) != std::string::npos; at += path.size()) {
        error.replace(at, name.size(), path);
      }
    }
    const std::string& got = st.error().message();
    if (const size_t any = error.find('*'); any == std::string::npos) {
      EXPECT_EQ(got, error);
    } else {
      EXPECT_TRUE(got.starts_with(error.substr(0, any)) && got.ends_with(error.substr(any + 1)))
          << got;
    }
    EXPECT_TRUE(std::none_of(trace.events.begin(), trace.events.end(),
                             [](const std::string& e) { return e.starts_with("write"); }));
    EXPECT_EQ(testing_util::ListDir(cfg_.Storage.TempDir),
              c.fails == Fails::kStateFolder ? std::vector<std::string>{".print-agent"}
                                             : std::vector<std::string>{});
    EXPECT_EQ(testing_util::ListDir(cfg_.Storage.TransferDir), c.received);
    EXPECT_FALSE(testing_util::Exists(state + "/recent-transfers"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Jobs().size(), jobs_before);
  }

  // A print job without its record has its identifier written after the acknowledgement, which
  // does not promise it: one that cannot be written is logged, and the job prints.
  testing_util::TempDir fresh;
  UseFreshFolders(cfg_, fresh, false, true);
  const std::string state = cfg_.Storage.TempDir + "/.print-agent";
  ASSERT_EQ(::mkdir(cfg_.Storage.TempDir.c_str(), 0750), 0);
  testing_util::WriteFile(state, "in the way");
  const size_t jobs_before = Jobs().size();
  DurabilityTrace trace;
  auto handler = client::newTransferHandler(cfg_, dispatcher_);
  ASSERT_TRUE(
      handler.onMeta(MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f.pdf", true, 2, "p1"))));
  handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2, "ok"));
  ASSERT_TRUE(handler.onComplete(token_, trace.conn,
                                 MakeFrame(protocol::TRANSFER_COMPLETE, 3, Sha256("ok"))));
  EXPECT_EQ(LogLines("client: remember transfer u: "),
            std::vector<std::string>{"client: remember transfer u: state folder " + state +
                                     ": not a folder"});
  for (int i = 0; i < 200 && Jobs().size() == jobs_before; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Jobs().size(), jobs_before + 1);
}

TEST_F(TransferTest, FailedSyncIsAFailedTransfer) {
  auto handler = client::newTransferHandler(cfg_, dispatcher_);
  ASSERT_TRUE(handler.onMeta(MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f", false, 2))));
  const std::string temp = dir_ / ("spool/" + SpoolFiles()[0]);
  handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2, "ok"));
  DurabilityTrace trace(temp);
  auto st = handler.onComplete(token_, trace.conn,
                               MakeFrame(protocol::TRANSFER_COMPLETE, 3, Sha256("ok")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync " + temp + ": input/output error");
  EXPECT_EQ(trace.events, std::vector<std::string>{"sync " + temp});  // no acknowledgement
  EXPECT_FALSE(handler.active());
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
}

TEST_F(TransferTest, ChunkThatCannotBeWrittenEndsTheTransfer) {
  auto handler = client::newTransferHandler(cfg_, dispatcher_);
  ASSERT_TRUE(handler.onMeta(MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f", false, 9))));
  ASSERT_EQ(SpoolFiles().size(), 1u);
  const std::string path = dir_ / ("spool/" + SpoolFiles()[0]);
  {
    // Files may not grow past 64 KiB for a moment (the log file stays smaller): writing the
    // chunk fails with EFBIG.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2, std::string(100 * 1024, 'x')));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(log_.Count("client: write chunk error: write " + path + ": file too large"), 1u);
  EXPECT_FALSE(handler.active());
  EXPECT_FALSE(testing_util::Exists(path));
}

}  // namespace
}  // namespace client_test
