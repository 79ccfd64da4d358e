// A real TLS server on the loopback interface for tests and benchmarks, written with OpenSSL.
//
// It listens on an ephemeral port, requires a client certificate from the configured CA, and
// lets the caller script the exchange one step at a time:
//
//   auto server = testing_util::TlsServer::StartDefault().value();
//   cfg.Server.Address = server->address();                 // "127.0.0.1:<port>"
//   ... start the agent (a thread, or the print-agent binary) ...
//   auto conn = server->Accept().value();                   // TCP accept + TLS handshake
//   auto hello = conn->ReadFrame().value();                 // exact bytes in hello.header/payload
//   conn->WriteFrame(0x02, 1);                              // HELLO_ACK
//   conn->WriteFrame(0x03, 7);                              // PING
//   EXPECT_EQ(conn->ReadExactly(10).value(), testing_util::FrameBytes(0x04, 7, ""));
//   conn->Close();                                          // or stay silent, or CloseWithoutNotify
//
// Every read and the accept take a timeout (10 s unless given), so a test that waits for
// something the agent never does fails instead of hanging. Nothing here depends on GoogleTest.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

#include <openssl/crypto.h>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testing_util {

using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kIoTimeout{10000};

struct TlsServerOptions {
  std::string cert_file;       // the server's certificate chain, PEM
  std::string key_file;        // its key, PEM
  std::string client_ca_file;  // the client must present a certificate issued by this CA
  bool tls12_only = false;     // offer TLS 1.2 and nothing newer
  std::string host = "127.0.0.1";
  int port = 0;                // 0: an ephemeral port
};

// The 10-byte header and the payload of a frame: version 1 unless given.
std::string FrameBytes(uint8_t type, uint32_t seq, std::string_view payload,
                       uint8_t version = 1);

// A frame as the server received it.
struct WireFrame {
  uint8_t version = 0;
  uint8_t type = 0;
  uint32_t seq = 0;
  std::string payload;
  std::string header;  // the 10 bytes as they arrived
};

// One accepted connection, past its TLS handshake.
class ServerConn {
 public:
  ServerConn(base::Fd fd, SSL* ssl);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  base::Result<std::string> ReadExactly(size_t n, Timeout timeout = kIoTimeout);
  // Reads one frame; payloads of any announced size are read (there is no limit here).
  base::Result<WireFrame> ReadFrame(Timeout timeout = kIoTimeout);
  // Reads until the peer closes the connection (with or without close_notify, or a reset) and
  // returns what arrived before. Fails when the connection is still open after `timeout`.
  base::Result<std::string> ReadUntilClose(Timeout timeout = kIoTimeout);

  base::Status Write(std::string_view bytes, Timeout timeout = kIoTimeout);
  base::Status WriteFrame(uint8_t type, uint32_t seq, std::string_view payload = {},
                          Timeout timeout = kIoTimeout);

  // Sends close_notify, then closes the socket.
  void Close();
  // Closes the socket without close_notify (a TCP close at a record boundary).
  void CloseWithoutNotify();

  std::string Protocol() const;         // "TLSv1.3"
  std::string Cipher() const;           // "TLS_AES_256_GCM_SHA384"
  std::string PeerCommonName() const;   // the client certificate's CN
  std::string PeerSerial() const;       // its serial number, upper-case hex ("" for none)
  std::string ServerName() const;       // the name the agent sent as SNI, "" for none

 private:
  base::Status WaitIo(int ssl_error, std::chrono::steady_clock::time_point deadline);
  base::Fd fd_;
  SSL* ssl_;
};

class TlsServer {
 public:
  static base::Result<std::unique_ptr<TlsServer>> Start(const TlsServerOptions& options);
  // The shared test certificates (SharedCerts): server certificate for 127.0.0.1 and localhost,
  // client certificates from the shared CA.
  static base::Result<std::unique_ptr<TlsServer>> StartDefault();
  ~TlsServer();

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>" or "[::1]:<port>"

  // Accepts the next TCP connection and runs the server side of the TLS handshake. A handshake
  // that fails (the agent refused the server, or the server refused the agent) is an error
  // carrying OpenSSL's reason.
  base::Result<std::unique_ptr<ServerConn>> Accept(Timeout timeout = kIoTimeout);
  // Accepts the next TCP connection and does nothing else with it.
  base::Result<base::Fd> AcceptTcp(Timeout timeout = kIoTimeout);
  // Runs the server side of the TLS handshake on a connection from AcceptTcp.
  base::Result<std::unique_ptr<ServerConn>> Handshake(base::Fd fd, Timeout timeout = kIoTimeout);

 private:
  TlsServer() = default;
  base::Fd listener_;
  SSL_CTX* ctx_ = nullptr;
  std::string host_;
  int port_ = 0;
};

// std::async for work that uses OpenSSL: the thread frees OpenSSL's state of its own (error
// queue, random generators) before the result is ready. std::async's thread may still be ending
// when a test's process exits, and LeakSanitizer would report that state as lost.
template <class F>
auto AsyncTls(F f) {
  return std::async(std::launch::async, [f = std::move(f)]() mutable {
    auto result = f();
    OPENSSL_thread_stop();
    return result;
  });
}

}  // namespace testing_util
