/*
 * Checks how frames are written to and read from byte streams: a ten-byte header of version, type,
 * sequence number and payload length, then the payload. Expected bytes are built by hand with the
 * helpers below, so writer and reader are tested apart before the last test joins them. An
 * in-memory reader cuts its data into small pieces and then fails with a chosen error, while an
 * in-memory writer keeps each write apart and can fail at a chosen one. Both count what reached
 * them, which lets the tests pin how far a call went as well as what it returned.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

// Each int is cut to its low eight bits by the cast, so values belong in 0 to 255.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

// The first argument is taken by value, so appending to it leaves the caller's bytes alone.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lays out the ten header bytes by hand, both numbers with the most significant byte first. A
// length of 1048576, which is 0x100000, becomes 0, 0x10, 0, 0. Nothing ties len to a real payload,
// which lets the failure cases announce more than they send.
Bytes Header(int version, int type, uint32_t seq, uint32_t len) {
  return B({version, type, int(seq >> 24), int(seq >> 16 & 0xff), int(seq >> 8 & 0xff),
            int(seq & 0xff), int(len >> 24), int(len >> 16 & 0xff), int(len >> 8 & 0xff),
            int(len & 0xff)});
}

// Starts 3, 10, 17 and wraps modulo 256. Neighbouring bytes differ, so a payload shifted by one or
// filled with a single value does not compare equal.
Bytes Pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::byte(i * 7 + 3);
  return out;
}

// A stream that hands out `data` at most `step` bytes per read, then fails with `end`.
class ScriptedReader : public base::Reader {
 public:
  // A step of 0 would make reads return 0 bytes without reaching the end, so it must be at least
  // 1.
  ScriptedReader(Bytes data, size_t step = SIZE_MAX, base::Error end = base::EofError())
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}

  base::Result<size_t> Read(std::span<std::byte> buf) override {
    ++reads_;
    // The end error is returned only once the data is used up, never together with bytes, and it
    // comes back again on each later read.
    if (pos_ == data_.size()) return end_;
    // The smallest of three limits wins: with room for 10, a step of 3 and 1 byte left, one byte
    // is handed out.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

  size_t consumed() const { return pos_; }
  // Counts failed reads too, so a needless read at the end of the stream shows.
  int reads() const { return reads_; }

 private:
  Bytes data_;
  size_t step_;
  base::Error end_;
  size_t pos_ = 0;
  int reads_ = 0;
};

// Records every write separately; the write numbered `fail_at` (from 0) fails instead.
class RecordingWriter : public base::Writer {
 public:
  // Without a number the writer accepts everything.
  explicit RecordingWriter(std::optional<int> fail_at = std::nullopt,
                           base::Error err = base::Error("write: broken pipe"))
      : fail_at_(fail_at), err_(std::move(err)) {}

  base::Status Write(std::span<const std::byte> data) override {
    // The count of recorded writes serves as the number of the current one. A failed write is not
    // recorded, so the count stays put and any later write fails as well.
    if (fail_at_ && int(writes.size()) == *fail_at_) return err_;
    writes.emplace_back(data.begin(), data.end());
    return base::Ok();
  }

  std::vector<Bytes> writes;

 private:
  std::optional<int> fail_at_;
  base::Error err_;
};

// The expected lists pin the number of writes too: an empty payload gives one write, the header
// alone, not a second empty one. Sequence number 258 is 0x0102 and so ends in the bytes 1, 2.
TEST(WriteFrame, HeaderAndPayloadAsSeparateWrites) {
  const Bytes three = B({'a', 'b', 'c'});
  const Bytes max = Pattern(protocol::kMaxPayload);
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t seq;
    Bytes payload;
    std::vector<Bytes> want;
  } cases[] = {
      {"ack, empty", protocol::TRANSFER_ACK, 258, {}, {B({1, 0x13, 0, 0, 1, 2, 0, 0, 0, 0})}},
      {"three bytes", protocol::HELLO, 1, three, {Header(1, 0x01, 1, 3), three}},
      {"largest seq", protocol::PONG, 0xFFFFFFFF, {}, {Header(1, 0x04, 0xFFFFFFFF, 0)}},
      {"exactly 1 MiB", protocol::TRANSFER_CHUNK, 7, max,
       {B({1, 0x11, 0, 0, 0, 7, 0, 0x10, 0, 0}), max}},
  };
  for (const Case& c : cases) {
    RecordingWriter w;
    ASSERT_TRUE(protocol::WriteFrame(w, c.type, c.seq, c.payload)) << c.name;
    EXPECT_EQ(w.writes, c.want) << c.name;
  }
}

// One byte over the limit. The size has to be checked before the header goes out, or the peer
// would be left waiting for a payload that never comes.
TEST(WriteFrame, TooLargeWritesNothing) {
  RecordingWriter w;
  const Bytes big(protocol::kMaxPayload + 1);
  auto st = protocol::WriteFrame(w, protocol::TRANSFER_CHUNK, 1, big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "protocol: payload too large: 1048577 > 1048576");
  EXPECT_TRUE(w.writes.empty());
}

// The kind must survive along with the text, so that a caller can still tell a timeout from other
// failures.
TEST(WriteFrame, WriteErrorsComeBackUnchanged) {
  const base::Error timeout("write tcp: i/o timeout", base::ErrorKind::kTimeout);
  {
    RecordingWriter w(0, timeout);  // the header fails: the payload is not attempted
    auto st = protocol::WriteFrame(w, protocol::HELLO, 1, B({'{', '}'}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write tcp: i/o timeout");
    EXPECT_TRUE(st.error().Is(base::ErrorKind::kTimeout));
    EXPECT_TRUE(w.writes.empty());
  }
  {
    RecordingWriter w(1, timeout);  // the payload fails after the header went out
    auto st = protocol::WriteFrame(w, protocol::HELLO, 1, B({'{', '}'}));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrorKind::kTimeout));
    // Only the header was recorded. The stream now holds half a frame, and the error is the only
    // sign of it.
    EXPECT_EQ(w.writes.size(), 1u);
  }
}

// Versions other than 1 are read without complaint, so judging the version is left to the caller.
// The trailing bytes stand for the start of a next frame and must stay in the stream.
TEST(ReadFrame, Frames) {
  const Bytes hundred = Pattern(100);
  const Bytes max = Pattern(protocol::kMaxPayload);
  const Bytes trailing = B({0xAA, 0xBB});
  struct Case {
    const char* name;
    Bytes stream;
    size_t step;
    uint8_t version, type;
    uint32_t seq;
    Bytes payload;
    // Ten header bytes plus the payload, such as 110 for a payload of 100.
    size_t consumed;
  } cases[] = {
      {"ping, no payload", Concat(Header(1, 0x03, 9, 0), trailing), SIZE_MAX, 1, 0x03, 9, {}, 10},
      {"version 0", Header(0, 0x02, 1, 0), SIZE_MAX, 0, 0x02, 1, {}, 10},
      {"version 2", Header(2, 0x02, 1, 0), SIZE_MAX, 2, 0x02, 1, {}, 10},
      {"version 255", Header(255, 0xFF, 0xFFFFFFFF, 0), SIZE_MAX, 255, 0xFF, 0xFFFFFFFF, {}, 10},
      {"byte by byte", Concat(Concat(Header(1, 0x11, 0x01020304, 100), hundred), trailing), 1, 1,
       0x11, 0x01020304, hundred, 110},
      {"exactly 1 MiB", Concat(Concat(Header(1, 0x11, 5, protocol::kMaxPayload), max), trailing),
       SIZE_MAX, 1, 0x11, 5, max, 10 + protocol::kMaxPayload},
  };
  for (const Case& c : cases) {
    ScriptedReader r(c.stream, c.step);
    auto f = protocol::ReadFrame(r);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->Version, c.version) << c.name;
    EXPECT_EQ(f->MsgType, c.type) << c.name;
    EXPECT_EQ(f->SeqNo, c.seq) << c.name;
    EXPECT_EQ(f->PayloadLen, c.payload.size()) << c.name;
    // Compared as a plain bool, so a mismatch reports the case name and not a megabyte of bytes.
    EXPECT_TRUE(f->Payload == c.payload) << c.name;
    EXPECT_EQ(r.consumed(), c.consumed) << c.name;
  }
}

TEST(ReadFrame, EmptyPayloadReadsNoFurther) {
  ScriptedReader r(Header(1, protocol::PING, 1, 0));  // the stream ends right after the header
  auto f = protocol::ReadFrame(r);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Payload.empty());
  // One read means the header was asked for in a single piece and no zero-length payload read
  // followed it. On a live connection such an extra read could block.
  EXPECT_EQ(r.reads(), 1);
}

// An end of stream is plain EOF when it falls before the first byte of the header or of the
// payload, and unexpected EOF inside either. EOF alone therefore does not prove that the stream
// ended between two frames. Other errors pass through unchanged wherever they strike.
TEST(ReadFrame, Failures) {
  const base::Error timeout("read tcp: i/o timeout", base::ErrorKind::kTimeout);
  const base::Error reset("read: connection reset by peer");
  struct Case {
    const char* name;
    Bytes stream;
    base::Error end;
    std::string want;
    base::ErrorKind kind;
    // An oversized length stops at 10: the payload is refused from the header alone, with none of
    // it read.
    size_t consumed;
  } cases[] = {
      {"nothing", {}, base::EofError(), "EOF", base::ErrorKind::kEndOfStream, 0},
      {"4 header bytes", B({1, 3, 0, 0}), base::EofError(), "unexpected EOF",
       base::ErrorKind::kUnexpectedEnd, 4},
      {"9 header bytes", B({1, 3, 0, 0, 0, 1, 0, 0, 0}), base::EofError(), "unexpected EOF",
       base::ErrorKind::kUnexpectedEnd, 9},
      {"header of 100, then nothing", Header(1, 0x11, 1, 100), base::EofError(), "EOF",
       base::ErrorKind::kEndOfStream, 10},
      {"50 of 100", Concat(Header(1, 0x11, 1, 100), Pattern(50)), base::EofError(),
       "unexpected EOF", base::ErrorKind::kUnexpectedEnd, 60},
      {"1 MiB + 1 announced",
       Concat(Header(1, 0x11, 1, protocol::kMaxPayload + 1), Pattern(64)), base::EofError(),
       "protocol: payload too large: 1048577 > 1048576", base::ErrorKind::kOther, 10},
      {"4 GiB - 1 announced", Concat(Header(1, 0x11, 1, 0xFFFFFFFF), Pattern(64)),
       base::EofError(), "protocol: payload too large: 4294967295 > 1048576",
       base::ErrorKind::kOther, 10},
      {"timeout before the header", {}, timeout, "read tcp: i/o timeout",
       base::ErrorKind::kTimeout, 0},
      {"timeout inside the header", B({1, 3}), timeout, "read tcp: i/o timeout",
       base::ErrorKind::kTimeout, 2},
      {"timeout inside the payload", Concat(Header(1, 0x11, 1, 100), Pattern(50)), timeout,
       "read tcp: i/o timeout", base::ErrorKind::kTimeout, 60},
      {"reset inside the payload", Concat(Header(1, 0x11, 1, 100), Pattern(50)), reset,
       "read: connection reset by peer", base::ErrorKind::kOther, 60},
  };
  for (const Case& c : cases) {
    // With a step of 3 a full header arrives as 3, 3, 3 and 1 bytes, so each case also goes
    // through the joining of short reads.
    ScriptedReader r(c.stream, 3, c.end);
    auto f = protocol::ReadFrame(r);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
    EXPECT_EQ(f.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.consumed(), c.consumed) << c.name;
  }
}

// The largest frame comes first, so that its buffer can hold all the later ones. The empty and the
// three-byte frame in between must shrink the size without giving up the memory.
TEST(ReadFrame, ReusedFrameKeepsItsBuffer) {
  const Bytes max = Pattern(protocol::kMaxPayload);
  const Bytes small = B({'o', 'k', '!'});
  Bytes stream = Concat(Header(1, 0x11, 1, protocol::kMaxPayload), max);
  stream = Concat(stream, Concat(Header(1, 0x03, 2, 0), {}));
  stream = Concat(stream, Concat(Header(1, 0x11, 3, 3), small));
  stream = Concat(stream, Concat(Header(1, 0x11, 4, protocol::kMaxPayload), max));
  ScriptedReader r(stream);

  protocol::Frame f;
  ASSERT_TRUE(protocol::ReadFrame(r, f));
  EXPECT_TRUE(f.Payload == max);
  // Kept only to be compared with the address after the fourth frame.
  const std::byte* buffer = f.Payload.data();

  ASSERT_TRUE(protocol::ReadFrame(r, f));
  EXPECT_EQ(f.SeqNo, 2u);
  EXPECT_EQ(f.PayloadLen, 0u);
  EXPECT_TRUE(f.Payload.empty());

  ASSERT_TRUE(protocol::ReadFrame(r, f));
  EXPECT_EQ(f.SeqNo, 3u);
  EXPECT_TRUE(f.Payload == small);

  ASSERT_TRUE(protocol::ReadFrame(r, f));
  EXPECT_EQ(f.SeqNo, 4u);
  EXPECT_TRUE(f.Payload == max);
  EXPECT_EQ(f.Payload.data(), buffer);  // no new allocation along the way
  EXPECT_EQ(f.Payload.capacity(), protocol::kMaxPayload);

  // The stream ends exactly after the fourth frame, so a reused frame reports a plain EOF as well.
  auto end = protocol::ReadFrame(r, f);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
}

// Three writes, two headers and one payload of 2 bytes, join into a stream of 22 bytes. The two
// reads must split it again at the right place and leave nothing over.
TEST(Frame, WrittenFramesReadBack) {
  RecordingWriter w;
  ASSERT_TRUE(protocol::WriteFrame(w, protocol::PONG, 41));
  ASSERT_TRUE(protocol::WriteFrame(w, protocol::HELLO, 1, B({'{', '}'})));
  Bytes stream;
  for (const Bytes& b : w.writes) stream = Concat(stream, b);
  ScriptedReader r(stream);
  auto pong = protocol::ReadFrame(r);
  auto hello = protocol::ReadFrame(r);
  // Both results are checked before either is dereferenced below.
  ASSERT_TRUE(pong && hello);
  EXPECT_EQ(pong->MsgType, protocol::PONG);
  EXPECT_EQ(pong->SeqNo, 41u);
  EXPECT_EQ(hello->Version, 1);
  EXPECT_EQ(hello->MsgType, protocol::HELLO);
  EXPECT_TRUE(hello->Payload == B({'{', '}'}));
  EXPECT_EQ(r.consumed(), stream.size());
}

}  // namespace
