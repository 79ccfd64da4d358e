/*
 * Checks how the agent opens a connection: each test starts one attempt against a TLS test server
 * on loopback and compares the error text that ends it. Settings in cfg_ and shortened timeouts
 * must be in place before StartAttempt. The server side then accepts, reads HELLO, and replies,
 * stays silent or closes; Wait returns the attempt's final error.
 */
#include "connection_fixture.h"

namespace client_test {
namespace {

using HandshakeTest = ConnectionTest;

TEST_F(HandshakeTest, HelloCarriesTheKeyVersionAndPrintersInOrder) {
  struct Case {
    std::vector<config::PrinterConfig> printers;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{{"p1", "Front <desk>", "HP_Front", false, true, 3, 1.5},
        {"p2", "Back", "Canon_2", true, false, 1, 1.0}},
       R"({"client_key":"agent-key-1","version":"1.0","printers":[)"
       R"({"id":"p1","name":"Front \u003cdesk\u003e","system_name":"HP_Front"},)"
       R"({"id":"p2","name":"Back","system_name":"Canon_2"}]})"},
      {{}, R"({"client_key":"agent-key-1","version":"1.0","printers":[]})"},
  };
  for (const auto& c : cases) {
    cfg_.Printers = c.printers;
    auto attempt = StartAttempt();
    auto conn = server_->Accept();
    ASSERT_TRUE(conn) << conn.error().message();
    auto hello = (*conn)->ReadFrame();
    ASSERT_TRUE(hello) << hello.error().message();
    // The first 10 bytes are the frame header, which includes the payload length, so this also
    // fixes the length and sequence number 1.
    EXPECT_EQ(hello->header, FrameBytes(protocol::HELLO, 1, c.json).substr(0, 10));
    EXPECT_EQ(hello->payload, c.json);
    (*conn)->Close();
    // Waiting here also ends this attempt before the next round changes cfg_.
    EXPECT_EQ(Wait(attempt).message(), "handshake: read HELLO_ACK: EOF");
  }
}

TEST_F(HandshakeTest, Outcomes) {
  std::string too_large = FrameBytes(protocol::HELLO_ACK, 1, "");
  // Bytes 6 to 9 hold the payload length, high byte first: 0x00100001 is 1048577, one over the
  // limit. No payload follows, so the header alone must cause the error.
  too_large[6] = 0x00, too_large[7] = 0x10, too_large[8] = 0x00, too_large[9] = 0x01;

  struct Case {
    const char* name;
    std::string reply;  // raw bytes, then the server closes
    std::string error;  // what ends the attempt
  };
  // In the first case the error has no "handshake: " prefix, which shows that the HELLO_ACK was
  // accepted and the later ERROR frame ended an established connection. The last two differ in
  // that no bytes at all give EOF, while 4 of the header's 10 give unexpected EOF.
  const std::vector<Case> cases = {
      {"HELLO_ACK with any payload and sequence number",
       FrameBytes(protocol::HELLO_ACK, 99, "whatever") +
           FrameBytes(protocol::ERROR, 5, R"({"error":"bye"})"),
       "server sent error: bye"},
      {"rejection", FrameBytes(protocol::ERROR, 1, R"({"error":"unknown client key"})"),
       "handshake: server rejected HELLO: unknown client key"},
      // A tab cannot split a line and stays; a line feed is escaped.
      {"rejection with a tab and a line feed",
       FrameBytes(protocol::ERROR, 1, R"({"error":"a\tb\nc"})"),
       "handshake: server rejected HELLO: a\tb\\nc"},
      {"rejection without a reason", FrameBytes(protocol::ERROR, 1, ""),
       "handshake: server rejected HELLO: "},
      {"rejection that is not JSON", FrameBytes(protocol::ERROR, 1, "go away"),
       "handshake: server rejected HELLO: "},
      {"PING first", FrameBytes(protocol::PING, 1, ""),
       "handshake: unexpected frame type 0x03 during handshake"},
      {"reply too large", too_large,
       "handshake: read HELLO_ACK: protocol: payload too large: 1048577 > 1048576"},
      {"closed", "", "handshake: read HELLO_ACK: EOF"},
      {"half a header, then closed", FrameBytes(protocol::HELLO_ACK, 1, "").substr(0, 4),
       "handshake: read HELLO_ACK: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto attempt = StartAttempt();
    auto conn = server_->Accept();
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    // HELLO is drained first because closing a socket with unread data can reset the connection,
    // and the agent would then not see the expected reply or EOF.
    ASSERT_TRUE((*conn)->ReadFrame()) << c.name;
    if (!c.reply.empty()) {
      ASSERT_TRUE((*conn)->Write(c.reply)) << c.name;
    }
    (*conn)->Close();
    EXPECT_EQ(Wait(attempt).message(), c.error) << c.name;
  }
}

TEST_F(HandshakeTest, SilentServerFailsAtTheReplyDeadline) {
  client::Timeouts short_reply;
  short_reply.hello_reply = 100ms;
  client::ScopedTimeoutsForTesting timeouts(short_reply);
  auto attempt = StartAttempt();
  auto conn = server_->Accept();
  ASSERT_TRUE(conn);
  // The connection stays open and silent from here, so only the 100 ms deadline can end the
  // attempt.
  ASSERT_TRUE((*conn)->ReadFrame());
  const std::string error = Wait(attempt).message();
  // The agent's local port differs from run to run, so only the text on both sides of it is
  // compared.
  EXPECT_TRUE(error.starts_with("handshake: read HELLO_ACK: read tcp 127.0.0.1:")) << error;
  EXPECT_TRUE(error.ends_with("->" + server_->address() + ": i/o timeout")) << error;
}

TEST_F(HandshakeTest, ServerThatRefusesTheAgentsCertificate) {
  cfg_.TLS.CertFile = testing_util::SharedCerts().client_other_ca.cert;
  cfg_.TLS.KeyFile = testing_util::SharedCerts().client_other_ca.key;
  auto attempt = StartAttempt();
  EXPECT_FALSE(server_->Accept());
  // The agent's side of a TLS 1.3 handshake ends before the server judges its certificate:
  // the refusal arrives as the reply to HELLO, or as a reset connection when the HELLO goes
  // out after the server has hung up.
  const std::string error = Wait(attempt).message();
  EXPECT_TRUE(error.starts_with("handshake: read HELLO_ACK: read tcp 127.0.0.1:") ||
              error.starts_with("handshake: send HELLO: write tcp 127.0.0.1:"))
      << error;
  EXPECT_NE(error.find("->" + server_->address() + ": "), std::string::npos) << error;
  // The agent logs the connection even though the server refuses it, since its own side of the
  // handshake had finished.
  EXPECT_EQ(LogLines("client: connected to ").size(), 1u);
}

}  // namespace
}  // namespace client_test
