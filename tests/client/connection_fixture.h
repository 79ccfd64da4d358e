// Shared set-up of the connection tests: a real TLS server on 127.0.0.1, the agent's
// configuration pointing at it, a folder for received files, a recording print queue and the
// captured log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "client/client.h"
#include "client/timeouts.h"
#include "config/config.h"
#include "print/dispatcher.h"
#include "protocol/frame.h"
#include "testkit/certs.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "testkit/tls_server.h"

namespace client_test {

using namespace std::chrono_literals;
using testing_util::FrameBytes;
using testing_util::HexOf;
using testing_util::ServerConn;
using testing_util::Sha256;


inline std::string MetaJson(const std::string& uuid, const std::string& filename, bool is_print,
                            int64_t size, const std::string& printer_id = "") {
  return "{\"transfer_uuid\":\"" + uuid + "\",\"filename\":\"" + filename +
         "\",\"mime_type\":\"application/octet-stream\",\"file_size\":" + std::to_string(size) +
         ",\"is_print\":" + (is_print ? "true" : "false") + ",\"printer_id\":\"" + printer_id +
         "\",\"copies\":1}";
}

// Bytes that differ from one position to the next, so that a lost, doubled or reordered piece
// changes the digest.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 11) ^ (i >> 19));
  return s;
}

// A frame as the reader hands it over.
inline protocol::Frame MakeFrame(uint8_t type, uint32_t seq, std::string_view payload) {
  protocol::Frame f;
  f.MsgType = type;
  f.SeqNo = seq;
  f.PayloadLen = static_cast<uint32_t>(payload.size());
  auto bytes = std::as_bytes(std::span<const char>(payload.data(), payload.size()));
  f.Payload.assign(bytes.begin(), bytes.end());
  return f;
}

// Polls the log until a message starting with `prefix` shows up (the agent gives no other sign
// that it reached its reconnect wait).
inline bool WaitForLog(const testing_util::LogCapture& log, std::string_view prefix,
                       std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& m : log.Messages()) {
      if (m.starts_with(prefix)) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Sets the token when it goes out of scope: declared after the future of a running agent, it
// lets a failed assertion end the test instead of waiting for the agent forever.
struct CancelOnExit {
  base::CancelToken& token;
  ~CancelOnExit() { token.Cancel(); }
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing_util::TlsServer::StartDefault();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    const auto& certs = testing_util::SharedCerts();
    cfg_.Server.Address = server_->address();
    cfg_.Server.ClientKey = "agent-key-1";
    cfg_.Server.ReconnectInterval = "10ms";
    cfg_.TLS.CertFile = certs.client.cert;
    cfg_.TLS.KeyFile = certs.client.key;
    cfg_.TLS.CAFile = certs.ca_cert;
    cfg_.Storage.TempDir = dir_ / "spool";
    cfg_.Storage.TransferDir = dir_ / "received";
    cfg_.Printers = {{"p1", "Front desk", "HP_Front", true, false, 2, 1.0}};
  }

  // One connection attempt of the agent, on a second thread.
  std::future<base::Error> StartAttempt() {
    return std::async(std::launch::async,
                      [this] { return client::Client(cfg_, dispatcher_, state_).runOnce(token_); });
  }

  // The whole supervisor, on a second thread.
  std::future<base::Error> StartRun() {
    return std::async(std::launch::async,
                      [this] { return client::Client(cfg_, dispatcher_, state_).Run(token_); });
  }

  // Accepts the agent, checks that its first frame is a HELLO and answers HELLO_ACK.
  std::unique_ptr<ServerConn> AcceptAndGreet() {
    auto conn = server_->Accept();
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    auto hello = (*conn)->ReadFrame();
    EXPECT_TRUE(hello) << hello.error().message();
    if (!hello) return nullptr;
    EXPECT_EQ(hello->type, protocol::HELLO);
    EXPECT_TRUE((*conn)->WriteFrame(protocol::HELLO_ACK, 1));
    return std::move(*conn);
  }

  // Waits for the agent's thread; a hung agent fails the test instead of blocking forever.
  static base::Error Wait(std::future<base::Error>& f, std::chrono::seconds limit = 20s) {
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the agent did not return within " << limit.count() << " s";
      std::abort();  // the thread cannot be abandoned safely
    }
    return f.get();
  }

  // Sends a PING and expects its PONG as the very next frame: proves that everything before it
  // was handled and that nothing else (such as an acknowledgement) was sent meanwhile.
  static void ExpectPong(ServerConn& conn, uint32_t seq) {
    ASSERT_TRUE(conn.WriteFrame(protocol::PING, seq));
    auto reply = conn.ReadExactly(10);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, FrameBytes(protocol::PONG, seq, ""));
  }

  // Messages that begin with `prefix`.
  std::vector<std::string> LogLines(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& m : log_.Messages()) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }


  std::vector<std::string> SpoolFiles() const { return testing_util::ListDir(dir_ / "spool"); }

  std::vector<print::Job> Jobs() {
    std::lock_guard<std::mutex> lock(mu_);
    return jobs_;
  }

  testing_util::LogCapture log_;
  testing_util::TempDir dir_;
  config::Config cfg_;
  // What the agent's connections share (reports, renewal, printers), as main() keeps it: one
  // for the whole test, whatever the number of attempts. Declared before the dispatcher, whose
  // workers report into it.
  client::AgentState state_;
  std::mutex mu_;
  std::vector<print::Job> jobs_;
  print::Dispatcher dispatcher_{[this](const print::Job& job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(job);
    return base::Ok();
  }};
  base::CancelToken token_;
  std::unique_ptr<testing_util::TlsServer> server_;
};

}  // namespace client_test
