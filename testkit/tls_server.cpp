/*
 * Plays the server side of a TLS connection step by step on non-blocking sockets, so that a test
 * can script exact bytes and gets an error when a wait passes its deadline. TlsServer owns the
 * SSL_CTX and the listening socket; Accept takes a TCP connection and passes it to Handshake,
 * which returns a ServerConn owning the socket and its SSL. When an OpenSSL call cannot finish, it
 * names the direction it waits for, and the code polls for that and repeats the call. OpenSSL's
 * error queue is shared by all calls on a thread, so it is cleared before each read, write or
 * handshake attempt.
 */
#include "testkit/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/duration.h"
#include "testkit/certs.h"

namespace testing_util {
namespace {

using Clock = std::chrono::steady_clock;

// Reports the earliest queued error, usually the closest to the cause, and discards the rest so
// that they do not turn up in a later message.
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no OpenSSL error queued";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Close-on-exec keeps a program started by the test from inheriting the socket and holding it
// open. Non-blocking mode makes the SSL calls return instead of waiting, which the deadlines
// depend on.
void Prepare(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// The layout is version, type, four bytes of sequence number and four bytes of payload length,
// then the payload. Type 4 with sequence 7 and no payload gives 01 04 00 00 00 07 00 00 00 00.
std::string FrameBytes(uint8_t type, uint32_t seq, std::string_view payload, uint8_t version) {
  std::string out(10, '\0');
  const auto len = static_cast<uint32_t>(payload.size());
  out[0] = static_cast<char>(version);
  out[1] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: the shifts are 24, 16, 8 and 0, so a length of 258 is written
    // as 00 00 01 02.
    out[2 + i] = static_cast<char>(seq >> (24 - 8 * i));
    out[6 + i] = static_cast<char>(len >> (24 - 8 * i));
  }
  out.append(payload);
  return out;
}

// ---- ServerConn ----

ServerConn::ServerConn(base::Fd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}

// A connection that is simply dropped ends without close_notify; call Close first when the peer
// should see an orderly end.
ServerConn::~ServerConn() { CloseWithoutNotify(); }

// Success means just that the SSL call is worth repeating. A hang-up or socket error also wakes
// poll, and the repeated call then reports it. The deadline is a fixed point in time, so an
// interrupted poll does not extend it.
base::Status ServerConn::WaitIo(int ssl_error, Clock::time_point deadline) {
  for (;;) {
    // The direction comes from OpenSSL and not from the caller's operation, because a TLS read can
    // need to send and a write can need to receive.
    short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    pollfd p = {fd_.get(), events, 0};
    int n = ::poll(&p, 1, base::PollTimeout(deadline));
    if (n > 0) return base::Ok();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "poll");
    return base::Error("test server: timed out", base::ErrorKind::kTimeout);
  }
}

// Zero bytes succeed at once without touching the socket. On failure the bytes read so far are
// lost to the caller.
base::Result<std::string> ServerConn::ReadExactly(size_t n, Timeout timeout) {
  if (!ssl_) return base::Error("test server: connection closed");
  const auto deadline = Clock::now() + timeout;
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    size_t r = 0;
    ERR_clear_error();
    int ret = SSL_read_ex(ssl_, out.data() + got, n - got, &r);
    if (ret == 1) {
      got += r;
      continue;
    }
    int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = WaitIo(err, deadline); !st) return st.error();
      continue;
    }
    // ZERO_RETURN means the peer sent close_notify. The separate error kind lets a test tell an
    // ended stream from a broken one, and the count shows where it stopped: 4 of 10 bytes gives
    // "EOF after 4 bytes".
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
      return base::Error("test server: EOF after " + std::to_string(got) + " bytes",
                         base::ErrorKind::kEndOfStream);
    }
    return base::Error("test server: read: " + SslErrorText());
  }
  return out;
}

// Version and type are returned unchecked, so a test can examine whatever the peer sent. One
// deadline covers both header and payload.
base::Result<WireFrame> ServerConn::ReadFrame(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  auto header = ReadExactly(10, timeout);
  if (!header) return header.error();
  WireFrame f;
  f.header = *header;
  auto byte = [&](int i) { return static_cast<uint8_t>(f.header[i]); };
  f.version = byte(0);
  f.type = byte(1);
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) {
    // Reverses the byte order of FrameBytes: each step moves the earlier bytes up by eight bits,
    // so 00 00 01 02 becomes 258.
    f.seq = (f.seq << 8) | byte(2 + i);
    len = (len << 8) | byte(6 + i);
  }
  if (len > 0) {
    // The payload gets what the header left over: 10 seconds with 4 used leaves 6. The lower limit
    // of zero avoids a negative timeout, and data that has already arrived is still read because
    // ReadExactly tries SSL_read_ex before it waits.
    auto payload = ReadExactly(len, std::chrono::duration_cast<Timeout>(
                                        std::max(deadline - Clock::now(), Clock::duration(0))));
    if (!payload) return payload.error();
    f.payload = std::move(*payload);
  }
  return f;
}

// Collects data until a read fails for a reason other than waiting, and treats that as the end. If
// the deadline passes first, the caller gets the error and not the bytes collected.
base::Result<std::string> ServerConn::ReadUntilClose(Timeout timeout) {
  if (!ssl_) return base::Error("test server: connection closed");
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[16384];
  for (;;) {
    size_t r = 0;
    ERR_clear_error();
    int ret = SSL_read_ex(ssl_, buf, sizeof buf, &r);
    if (ret == 1) {
      out.append(buf, r);
      continue;
    }
    int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = WaitIo(err, deadline); !st) return st.error();
      continue;
    }
    ERR_clear_error();
    return out;  // close_notify, a TCP close or a reset: the agent is gone
  }
}

base::Status ServerConn::Write(std::string_view bytes, Timeout timeout) {
  if (!ssl_) return base::Error("test server: connection closed");
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < bytes.size()) {
    size_t w = 0;
    ERR_clear_error();
    // OpenSSL expects an interrupted write to be repeated with the same data. The position changes
    // only after success, so the retry passes the same pointer and length.
    int ret = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &w);
    if (ret == 1) {
      done += w;
      continue;
    }
    int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = WaitIo(err, deadline); !st) return st.error();
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) {
      return base::Error::FromErrno(errno, "test server: write");
    }
    return base::Error("test server: write: " + SslErrorText());
  }
  return base::Ok();
}

base::Status ServerConn::WriteFrame(uint8_t type, uint32_t seq, std::string_view payload,
                                    Timeout timeout) {
  // Header and payload as separate writes, as a real server would send them; a large payload
  // is not copied.
  std::string header = FrameBytes(type, seq, "");
  // The header was built for an empty payload, so its length field is zero and the real size is
  // filled in here, high byte first.
  header[6] = static_cast<char>(payload.size() >> 24);
  header[7] = static_cast<char>(payload.size() >> 16);
  header[8] = static_cast<char>(payload.size() >> 8);
  header[9] = static_cast<char>(payload.size());
  if (auto st = Write(header, timeout); !st) return st;
  if (payload.empty()) return base::Ok();
  // Each Write starts its own deadline, so a frame with a payload can take up to twice the
  // timeout.
  return Write(payload, timeout);
}

// One SSL_shutdown call sends close_notify and does not wait for the peer's answer. Closing an
// already closed connection does nothing.
void ServerConn::Close() {
  if (!ssl_) return;
  SSL_shutdown(ssl_);
  CloseWithoutNotify();
}

void ServerConn::CloseWithoutNotify() {
  if (!ssl_) return;
  // The SSL uses the socket without owning it, so it is freed first and the descriptor closed
  // after. The null ssl_ then marks the connection as closed for the other methods.
  SSL_free(ssl_);
  ssl_ = nullptr;
  fd_.Reset();
}

std::string ServerConn::Protocol() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

std::string ServerConn::Cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

std::string ServerConn::PeerCommonName() const {
  if (!ssl_) return "";
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (!peer) return "";
  // The buffer starts zeroed, so a certificate without a common name gives an empty string. A
  // longer name is cut to 255 characters.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
  return buf;
}

std::string ServerConn::PeerSerial() const {
  X509* peer = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
  if (!peer) return "";
  // The number and its hex text are both new allocations, so the text is copied into the result
  // before they are freed. The certificate itself still belongs to the SSL.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(peer), nullptr);
  if (!bn) return "";
  char* hex = BN_bn2hex(bn);
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

std::string ServerConn::ServerName() const {
  const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
  return name ? name : "";
}

// ---- TlsServer ----

base::Result<std::unique_ptr<TlsServer>> TlsServer::Start(const TlsServerOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to an agent that went away must fail, not kill us
  // Owning the server from the start means that each early return below also releases the context
  // and the listener. make_unique cannot be used because the constructor is private.
  std::unique_ptr<TlsServer> server(new TlsServer());
  server->host_ = options.host;

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::Error("test server: SSL_CTX_new: " + SslErrorText());
  server->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (options.tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // The certificate is loaded first so that loading the key can check that the two match. The file
  // may hold the server's certificate followed by its intermediates.
  if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Error("test server: certificate or key: " + SslErrorText());
  }
  if (SSL_CTX_load_verify_locations(ctx, options.client_ca_file.c_str(), nullptr) != 1) {
    return base::Error("test server: client CA: " + SslErrorText());
  }
  // SSL_VERIFY_PEER alone would still accept a client that sends no certificate; the second flag
  // makes that fail the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  // A colon selects IPv6. The host must be a numeric address, because inet_pton does not look up
  // names: "localhost" ends in the bad host error.
  const bool v6 = options.host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Error::FromErrno(errno, "test server: socket");
  server->listener_.Reset(fd);
  Prepare(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(options.port));
    if (::inet_pton(AF_INET6, options.host.c_str(), &a->sin6_addr) != 1) {
      return base::Error("test server: bad host " + options.host);
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(options.port));
    if (::inet_pton(AF_INET, options.host.c_str(), &a->sin_addr) != 1) {
      return base::Error("test server: bad host " + options.host);
    }
    len = sizeof *a;
  }
  // Once listen succeeds, the kernel queues connections, so a client may connect before the test
  // calls Accept.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    return base::Error::FromErrno(errno, "test server: bind/listen");
  }
  // getsockname reads the buffer size from len and overwrites it, so it is set to the full size
  // again. With port 0 this is how the port chosen by the kernel becomes known.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  server->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return server;
}

base::Result<std::unique_ptr<TlsServer>> TlsServer::StartDefault() {
  const TestCerts& certs = SharedCerts();
  TlsServerOptions o;
  o.cert_file = certs.server.cert;
  o.key_file = certs.server.key;
  o.client_ca_file = certs.ca_cert;
  return Start(o);
}

// Each SSL holds its own reference to the context, so a ServerConn can outlive the server that
// accepted it.
TlsServer::~TlsServer() { SSL_CTX_free(ctx_); }

std::string TlsServer::address() const {
  // The brackets separate the colons of an IPv6 address from the one before the port.
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

// Tries accept before waiting, so a queued connection is taken even with a zero timeout. A wake-up
// with nothing to accept goes round again under the same deadline.
base::Result<base::Fd> TlsServer::AcceptTcp(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int fd = ::accept(listener_.get(), nullptr, nullptr);
    if (fd >= 0) {
      Prepare(fd);
      return base::Fd(fd);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return base::Error::FromErrno(errno, "test server: accept");
    }
    pollfd p = {listener_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, base::PollTimeout(deadline));
    if (n == 0) return base::Error("test server: no connection came", base::ErrorKind::kTimeout);
  }
}

base::Result<std::unique_ptr<ServerConn>> TlsServer::Accept(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  auto fd = AcceptTcp(timeout);
  if (!fd) return fd.error();
  // The TCP accept and the handshake share one timeout, so the handshake gets what remains, but
  // not less than zero.
  auto left = std::max(deadline - Clock::now(), Clock::duration(0));
  return Handshake(std::move(*fd), std::chrono::duration_cast<Timeout>(left));
}

base::Result<std::unique_ptr<ServerConn>> TlsServer::Handshake(base::Fd fd, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd.get());
  // From here the connection object owns both the socket and the SSL, so a failed handshake
  // releases them on return. The raw pointer stays valid for the loop.
  auto conn = std::make_unique<ServerConn>(std::move(fd), ssl);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_accept(ssl);
    if (ret == 1) return conn;
    int err = SSL_get_error(ssl, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return base::Error("test server: handshake: connection closed by the agent");
      }
      return base::Error("test server: handshake: " + SslErrorText());
    }
    short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    pollfd p = {SSL_get_fd(ssl), events, 0};
    // Zero is the timeout. An interrupted poll returns a negative value and leads to another
    // SSL_accept, which asks to wait again if it still needs data.
    if (::poll(&p, 1, base::PollTimeout(deadline)) == 0) {
      return base::Error("test server: handshake timed out", base::ErrorKind::kTimeout);
    }
  }
}

}  // namespace testing_util
