#include <future>

#include "base/files.h"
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

// With server.prompt_stop the stop also ends the wait for the next frame: with a read limit of
// an hour, the attempt still ends within the test's wait, on the token's error, and the server
// gets nothing more.
TEST_F(LoopTest, PromptStopEndsTheWaitForTheNextFrame) {
  client::Timeouts timeouts;
  timeouts.frame_read = 1h;
  client::ScopedTimeoutsForTesting long_read(timeouts);
  cfg_.Server.PromptStop = true;
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  ExpectPong(*conn, 1);
  token_.Cancel();
  EXPECT_EQ(Wait(attempt, 10s).message(), "context canceled");
  auto rest = conn->ReadUntilClose();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "");
  EXPECT_TRUE(LogLines("client: connection lost").empty());
}

// What the prompt stop does not cut short: a frame being handled. A stop that comes while a
// TRANSFER_COMPLETE is handled (here: at the sync of the received file, before the
// acknowledgement) lets the file be saved and acknowledged first; one that comes between two
// chunks ends the connection at once, and the unfinished transfer is left as a lost connection
// leaves it.
TEST_F(LoopTest, PromptStopFinishesTheFrameBeingHandled) {
  client::Timeouts timeouts;
  timeouts.frame_read = 1h;
  client::ScopedTimeoutsForTesting long_read(timeouts);
  cfg_.Server.PromptStop = true;
  const std::string data = Pattern(100 * 1024);
  for (bool during_complete : {true, false}) {
    SCOPED_TRACE(during_complete ? "stop while COMPLETE is handled" : "stop between chunks");
    testing_util::TempDir dir;
    cfg_.Storage.TempDir = dir / "spool";
    cfg_.Storage.TransferDir = dir / "received";
    base::CancelToken token;
    if (during_complete) {
      base::files::SetSyncFunc([&token](int, const std::string&) -> base::Status {
        token.Cancel();
        return base::Ok();
      });
    }
    auto attempt = std::async(std::launch::async,
                              [&] { return client::Client(cfg_, dispatcher_, state_).runOnce(token); });
    CancelOnExit stop{token};
    auto conn = AcceptAndGreet();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_META, 1, MetaJson("u1", "a.bin", false, 0)));
    ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_CHUNK, 2, data));
    std::string rest_want;
    if (during_complete) {
      ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_COMPLETE, 3, Sha256(data)));
      rest_want = FrameBytes(protocol::TRANSFER_ACK, 3, "");
    } else {
      ExpectPong(*conn, 3);  // the META and the chunk have been handled
      token.Cancel();
    }
    EXPECT_EQ(Wait(attempt, 10s).message(), "context canceled");
    base::files::SetSyncFunc(nullptr);
    auto rest = conn->ReadUntilClose();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, rest_want);
    if (during_complete) {
      EXPECT_EQ(testing_util::ReadFile(dir / "received/a.bin"), data);
    } else {
      // Cut off like a transfer on a lost connection: its partial file stays for the next start
      // to remove, and nothing is saved.
      EXPECT_EQ(testing_util::ListDir(dir / "received"), std::vector<std::string>{});
      auto spool = testing_util::ListDir(dir / "spool");
      ASSERT_EQ(spool.size(), 1u);
      EXPECT_TRUE(spool[0].starts_with("xfer-")) << spool[0];
    }
  }
}

}  // namespace
}  // namespace client_test
