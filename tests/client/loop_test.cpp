#include "connection_fixture.h"

namespace client_test {
namespace {

using LoopTest = ConnectionTest;

TEST_F(LoopTest, AnswersPingsAndSkipsUnknownTypes) {
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);

  ASSERT_TRUE(conn->WriteFrame(protocol::PING, 7));
  auto pong = conn->ReadExactly(10);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, std::string("\x01\x04\x00\x00\x00\x07\x00\x00\x00\x00", 10));

  // A payload on the PING is ignored; two PINGs in a row are answered in order.
  ASSERT_TRUE(conn->WriteFrame(protocol::PING, 8, "payload"));
  ASSERT_TRUE(conn->WriteFrame(protocol::PING, 9));
  auto pongs = conn->ReadExactly(20);
  ASSERT_TRUE(pongs);
  EXPECT_EQ(*pongs, FrameBytes(protocol::PONG, 8, "") + FrameBytes(protocol::PONG, 9, ""));

  for (uint8_t type : {0x42, 0x02, 0x01, 0x04, 0x13}) {
    ASSERT_TRUE(conn->WriteFrame(type, 3, "x"));
  }
  ExpectPong(*conn, 10);
  EXPECT_EQ(LogLines("client: unknown frame type"),
            (std::vector<std::string>{"client: unknown frame type 0x42 — ignoring",
                                      "client: unknown frame type 0x02 — ignoring",
                                      "client: unknown frame type 0x01 — ignoring",
                                      "client: unknown frame type 0x04 — ignoring",
                                      "client: unknown frame type 0x13 — ignoring"}));

  ASSERT_TRUE(conn->WriteFrame(protocol::ERROR, 11, R"({"error":"maintenance"})"));
  EXPECT_EQ(Wait(attempt).message(), "server sent error: maintenance");
  auto rest = conn->ReadUntilClose();
  ASSERT_TRUE(rest) << "the agent kept the connection open";
  EXPECT_EQ(*rest, "");
}

TEST_F(LoopTest, WhatEndsTheLoop) {
  std::string too_large = FrameBytes(protocol::TRANSFER_CHUNK, 1, "");
  too_large[7] = 0x10, too_large[9] = 0x01;  // 1048577

  enum End { kClose, kCloseWithoutNotify, kStaySilent };
  struct Case {
    const char* name;
    std::string bytes;  // sent after the handshake
    End end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"close between frames", "", kClose, "EOF"},
      {"TCP close between frames", "", kCloseWithoutNotify, "EOF"},
      {"close inside a header", FrameBytes(protocol::PING, 1, "").substr(0, 5), kClose,
       "unexpected EOF"},
      {"close inside a payload", FrameBytes(protocol::PING, 1, std::string(100, 'p')).substr(0, 60),
       kClose, "unexpected EOF"},
      {"payload too large (never read)", too_large, kStaySilent,
       "protocol: payload too large: 1048577 > 1048576"},
      {"ERROR that is not JSON", FrameBytes(protocol::ERROR, 1, "{oops"), kStaySilent,
       "server sent error: "},
      {"ERROR whose reason is no text", FrameBytes(protocol::ERROR, 1, R"({"error":42})"),
       kStaySilent, "server sent error: "},
      {"silent server", "", kStaySilent, "read timeout — server may be down"},
      {"silent in the middle of a frame",
       FrameBytes(protocol::PING, 1, std::string(100, 'p')).substr(0, 60), kStaySilent,
       "read timeout — server may be down"},
  };
  for (const auto& c : cases) {
    // A short read deadline only where the server falls silent, so that a slow machine does not
    // turn the other endings into timeouts.
    client::Timeouts t;
    if (c.error.starts_with("read timeout")) t.frame_read = 200ms;
    client::ScopedTimeoutsForTesting timeouts(t);
    auto attempt = StartAttempt();
    auto conn = AcceptAndGreet();
    ASSERT_TRUE(conn) << c.name;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn->Write(c.bytes)) << c.name;
    }
    if (c.end == kClose) conn->Close();
    if (c.end == kCloseWithoutNotify) conn->CloseWithoutNotify();
    EXPECT_EQ(Wait(attempt).message(), c.error) << c.name;
    if (c.end == kStaySilent) {
      // The agent hangs up by itself, without waiting for the rest of a frame.
      EXPECT_TRUE(conn->ReadUntilClose(2s)) << c.name;
    }
  }
}

TEST_F(LoopTest, StopTakesEffectAtTheNextFrame) {
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  ExpectPong(*conn, 1);
  // The stop is noticed before the next read, or, when the read is already waiting, once the
  // frame it was waiting for has been handled in full. Either way the loop ends on the token's
  // error without a read timeout.
  token_.Cancel();
  ASSERT_TRUE(conn->WriteFrame(protocol::PING, 2));
  EXPECT_EQ(Wait(attempt).message(), "context canceled");
  auto rest = conn->ReadUntilClose();
  ASSERT_TRUE(rest);
  // Two answers are right, and the test cannot choose between them: whether the loop's thread
  // had gone back to its read when Cancel ran is up to the scheduler, and nothing outside the
  // loop can see it. Before the read, PING 2 is never read and nothing follows PONG 1; in the
  // read, PING 2 is answered in full first. Anything else (part of a frame, a PONG with another
  // number, a second answer) is wrong.
  EXPECT_TRUE(*rest == "" || *rest == FrameBytes(protocol::PONG, 2, "")) << rest->size();
}

}  // namespace
}  // namespace client_test
