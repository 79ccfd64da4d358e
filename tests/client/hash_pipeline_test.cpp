// The digest of a file hashed partly on the caller's thread and partly on the helper thread,
// and the helper's life: it starts only for a large file and ends with the transfer, however
// the transfer ends.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "client/hash_pipeline.h"
#include "client/transfer.h"
#include "connection_fixture.h"
#include "support/test_util.h"

namespace client_test {
namespace {

using client::HashPipeline;
constexpr size_t kMiB = 1 << 20;
constexpr size_t kSlot = HashPipeline::kSlotSize;

using testing_util::AsBytes;

// The count with no transfer running. A thread is started and joined first: some runtimes
// (ThreadSanitizer's, for one) add a thread of their own when the process first makes one.
long IdleThreadCount() {
  std::thread([] {}).join();
  return testing_util::ThreadCount();
}

// Large files get the helper whatever this machine's SHA-256 rate: its paths are tested here.
class AlwaysHelper {
  HashPipeline::ScopedInlineRateForTesting rate_{std::numeric_limits<double>::infinity()};
};

TEST(HashPipeline, DigestIsTheSameHoweverTheBytesAreCut) {
  AlwaysHelper always;
  struct Case {
    const char* name;
    size_t total;
    std::vector<size_t> pieces;  // sizes, repeated until the data runs out
    bool helper;                 // whether the helper takes part
  };
  const size_t in = HashPipeline::kInlineBytes;
  const size_t ring = HashPipeline::kSlots * kSlot;
  const std::vector<Case> cases = {
      {"nothing", 0, {1}, false},
      {"a small file", 1000, {7}, false},
      {"exactly the inline part", in, {kSlot}, false},
      {"one byte past the inline part", in + 1, {kSlot}, true},
      {"1 MiB frames", in + 3 * ring + 12345, {kMiB}, true},
      {"whole slots", in + 2 * ring, {kSlot}, true},
      {"a byte short of a slot", in + 2 * ring, {kSlot - 1}, true},
      {"a byte over a slot", in + 2 * ring, {kSlot + 1}, true},
      {"4 KiB", in + ring + 100, {4096}, true},
      {"mixed, empty ones too",
       in + 3 * ring + 7,
       {1, 0, 3, 4093, 65537, kSlot - 1, kSlot + 1, kMiB, 2, 0, 131071},
       true},
      {"all in one piece", in + ring, {in + ring}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.total);
    auto p = HashPipeline::Start();
    ASSERT_TRUE(p) << p.error().message();
    bool helper = false;
    size_t off = 0;
    for (size_t i = 0; off < data.size() || i == 0; ++i) {
      const size_t n = std::min(c.pieces[i % c.pieces.size()], data.size() - off);
      ASSERT_TRUE((*p)->update(AsBytes(std::string_view(data).substr(off, n))));
      off += n;
      helper = helper || (*p)->threaded();
    }
    unsigned char digest[HashPipeline::kDigestSize];
    ASSERT_EQ((*p)->finish(digest), HashPipeline::kDigestSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest), sizeof digest),
              testing_util::Sha256(data));
    EXPECT_EQ(helper, c.helper);
    EXPECT_FALSE((*p)->threaded());
  }
}

TEST(HashPipeline, HelperLivesOnlyWhileALargeDigestRuns) {
  AlwaysHelper always;
  const long idle = IdleThreadCount();
  if (idle < 0) GTEST_SKIP() << "this platform gives no count of a process's threads";
  const std::string mib = Pattern(kMiB);
  for (bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "abandoned");
    auto p = HashPipeline::Start();
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->update(AsBytes(mib)));
    EXPECT_EQ(testing_util::ThreadCount(), idle) << "no thread for the first MiB";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*p)->update(AsBytes(mib)));
    EXPECT_EQ(testing_util::ThreadCount(), idle + 1);
    if (finished) {
      unsigned char digest[HashPipeline::kDigestSize];
      EXPECT_EQ((*p)->finish(digest), HashPipeline::kDigestSize);
      EXPECT_EQ(testing_util::ThreadCount(), idle);
    }
    p->reset();  // abandons what the helper has not hashed yet
    EXPECT_EQ(testing_util::ThreadCount(), idle);
  }
}

// Where the first MiB hashed at the inline rate or faster, the whole file is hashed on the
// caller's thread: no helper, the same digest.
TEST(HashPipeline, FastHashingKeepsALargeFileInline) {
  HashPipeline::ScopedInlineRateForTesting every_machine_is_fast(0);
  const std::string data = Pattern(5 * kMiB + 3);
  auto p = HashPipeline::Start();
  ASSERT_TRUE(p);
  for (size_t off = 0; off < data.size(); off += kSlot + 1) {
    ASSERT_TRUE((*p)->update(AsBytes(std::string_view(data).substr(off, kSlot + 1))));
    ASSERT_FALSE((*p)->threaded());
  }
  unsigned char digest[HashPipeline::kDigestSize];
  ASSERT_EQ((*p)->finish(digest), HashPipeline::kDigestSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest), sizeof digest), Sha256(data));
}

// The transfer receiver with files large enough for the helper to take part. The override is
// a base, so that it outlives every thread that the connection fixture starts.
class LargeTransferTest : private AlwaysHelper, public ConnectionTest {};

// A connection that records the frames written to it.
class RecordingConn : public net::Conn {
 public:
  base::Result<size_t> Read(std::span<std::byte>) override { return base::EofError(); }
  base::Status Write(std::span<const std::byte> b) override {
    written.append(reinterpret_cast<const char*>(b.data()), b.size());
    return base::Ok();
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  void Close() override {}
  std::string written;
};


// Every way a transfer can end while the helper hashes: the outcome is that of a small file, and
// no thread stays behind.
TEST_F(LargeTransferTest, EveryEndOfATransferStopsTheHelper) {
  const long idle = IdleThreadCount();
  if (idle < 0) GTEST_SKIP() << "this platform gives no count of a process's threads";
  const std::string data = Pattern(4 * kMiB + 999);
  struct Case {
    const char* name;
    // Ends the transfer after `data` was sent in 1 MiB chunks; the handler is destroyed after.
    std::function<void(client::transferHandler&, const std::string& temp)> end;
  };
  const std::vector<Case> cases = {
      {"verified",
       [&](client::transferHandler& h, const std::string&) {
         RecordingConn conn;
         ASSERT_TRUE(
             h.onComplete(token_, conn, MakeFrame(protocol::TRANSFER_COMPLETE, 9, Sha256(data))));
         EXPECT_EQ(conn.written, FrameBytes(protocol::TRANSFER_ACK, 9, ""));
         EXPECT_TRUE(testing_util::ReadFile(dir_ / "received/f.bin") == data);
       }},
      {"wrong digest",
       [&](client::transferHandler& h, const std::string& temp) {
         RecordingConn conn;
         auto st =
             h.onComplete(token_, conn, MakeFrame(protocol::TRANSFER_COMPLETE, 9, Sha256("other")));
         ASSERT_FALSE(st);
         EXPECT_TRUE(st.error().message().ends_with(", got " + HexOf(Sha256(data))))
             << st.error().message();
         EXPECT_EQ(conn.written, "");
         EXPECT_FALSE(testing_util::Exists(temp));
       }},
      {"a new META",
       [&](client::transferHandler& h, const std::string& temp) {
         ASSERT_TRUE(h.onMeta(MakeFrame(protocol::TRANSFER_META, 9, MetaJson("v", "g", false, 1))));
         EXPECT_FALSE(testing_util::Exists(temp));
         h.reset();
       }},
      {"connection lost", [&](client::transferHandler&, const std::string&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string temp;
    {
      auto handler = client::newTransferHandler(cfg_, dispatcher_);
      ASSERT_TRUE(
          handler.onMeta(MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f.bin", false, 1))));
      ASSERT_EQ(SpoolFiles().size(), 1u);
      temp = dir_ / ("spool/" + SpoolFiles()[0]);
      for (size_t off = 0; off < data.size(); off += kMiB) {
        handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2, data.substr(off, kMiB)));
      }
      EXPECT_EQ(testing_util::ThreadCount(), idle + 1) << "the helper hashes a file this large";
      c.end(handler, temp);
      if (!handler.active()) {
        EXPECT_EQ(testing_util::ThreadCount(), idle) << "the transfer is over";
      }
    }
    EXPECT_EQ(testing_util::ThreadCount(), idle);
    if (std::string(c.name) == "connection lost") {
      EXPECT_TRUE(testing_util::ReadFile(temp) == data) << "the partial file stays as received";
      ::unlink(temp.c_str());
    }
    EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
  }
}

// A full disk in the middle of a large file is reported when the write fails, with the same
// line as for a small file, and the helper is stopped with the transfer.
TEST_F(LargeTransferTest, WriteErrorInTheMiddleOfALargeFile) {
  const long idle = IdleThreadCount();
  auto handler = client::newTransferHandler(cfg_, dispatcher_);
  ASSERT_TRUE(handler.onMeta(MakeFrame(protocol::TRANSFER_META, 1, MetaJson("u", "f", false, 9))));
  const std::string path = dir_ / ("spool/" + SpoolFiles()[0]);
  const std::string mib = Pattern(kMiB);
  std::vector<std::string> lines;
  {
    // Files may not grow past 2.5 MiB for a moment: the third chunk fails with EFBIG.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 5 * kMiB / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 4; ++i) {
      handler.onChunk(MakeFrame(protocol::TRANSFER_CHUNK, 2 + i, mib));
      lines.push_back(std::to_string(i) + ": " +
                      (log_.Messages().empty() ? "" : log_.Messages().back()));
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
  }
  const std::string failed = "client: write chunk error: write " + path + ": file too large";
  const std::string ignored = "client: TRANSFER_CHUNK received but no active transfer — ignoring";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "0: client: receiving transfer u (f, 9 bytes, is_print=false, printer=\"\")",
                       "1: client: receiving transfer u (f, 9 bytes, is_print=false, printer=\"\")",
                       "2: " + failed, "3: " + ignored}));
  EXPECT_FALSE(handler.active());
  EXPECT_FALSE(testing_util::Exists(path));
  if (idle >= 0) {
    EXPECT_EQ(testing_util::ThreadCount(), idle);
  }
}

// Over a real connection: what the server sees, and what stays on disk, for large files.
TEST_F(LargeTransferTest, LargeFilesOverTheConnection) {
  const std::string data = Pattern(3 * kMiB + 4321);
  const std::string other = Sha256("other");
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  auto send = [&](const std::string& uuid, size_t chunk, size_t bytes) {
    ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_META, 1, MetaJson(uuid, uuid, false, 1)));
    uint32_t seq = 2;
    for (size_t off = 0; off < bytes; off += chunk) {
      ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_CHUNK, seq++,
                                   data.substr(off, std::min(chunk, bytes - off))));
    }
  };

  // Verified, in chunks that do not line up with anything.
  send("a", 100003, data.size());
  ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_COMPLETE, 50, Sha256(data)));
  auto ack = conn->ReadExactly(10);
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(*ack, FrameBytes(protocol::TRANSFER_ACK, 50, ""));
  ExpectPong(*conn, 51);
  EXPECT_TRUE(testing_util::ReadFile(dir_ / "received/a") == data);

  // A wrong digest: the error shows both, nothing is acknowledged, nothing stays.
  send("b", kMiB, data.size());
  ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_COMPLETE, 60, other));
  ExpectPong(*conn, 61);
  EXPECT_EQ(LogLines("client: transfer complete error: "),
            std::vector<std::string>{"client: transfer complete error: SHA-256 mismatch for "
                                     "transfer b: expected " +
                                     HexOf(other) + ", got " + HexOf(Sha256(data))});
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});

  // The connection drops in the middle of a file: the bytes received so far stay.
  send("c", kMiB, 2 * kMiB + 17);
  ExpectPong(*conn, 70);
  conn->CloseWithoutNotify();
  EXPECT_EQ(Wait(attempt).message(), "EOF");
  const auto left = SpoolFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(testing_util::ReadFile(dir_ / ("spool/" + left[0])) == data.substr(0, 2 * kMiB + 17));
  EXPECT_EQ(testing_util::ListDir(dir_ / "received"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace client_test
