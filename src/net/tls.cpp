#include "net/tls.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/duration.h"
#include "net/dial.h"
#include "net/openssl_ptr.h"
#include "net/pem.h"

namespace net {
namespace {

// A certificate from DER, refusing trailing bytes.
X509Ptr ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != end) cert.reset();
  return cert;
}

// A private key from DER in any of the encodings a key file may hold: PKCS#1 (RSA), PKCS#8
// (RSA, EC, Ed25519...) or SEC 1 (EC).
PkeyPtr ParsePrivateKey(const std::string& der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_NONE, EVP_PKEY_EC}) {
    const unsigned char* p = data;
    PkeyPtr key;
    if (type == EVP_PKEY_NONE) {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      if (info && p == data + len) key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    } else {
      key.reset(d2i_PrivateKey(type, nullptr, &p, len));
      if (key && p != data + len) key.reset();
    }
    if (key) {
      ERR_clear_error();  // the failed attempts before this one queued errors
      return key;
    }
  }
  ERR_clear_error();
  return nullptr;
}

// The alerts by which a server refuses the certificate a client presented (RFC 8446, 6.2):
// bad_certificate, unsupported_certificate, certificate_revoked, certificate_expired,
// certificate_unknown, unknown_ca, access_denied. Any other alert, a reset or an end of the
// stream says nothing about the certificate.
bool AlertNamesCertificate(int alert) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

// kRefused when the oldest queued OpenSSL error is an alert from the peer that names our
// certificate (OpenSSL queues a received alert as its number plus SSL_AD_REASON_OFFSET), else
// kOther. Looks without taking the error from the queue.
base::ErrorKind AlertKind() {
  const unsigned long e = ERR_peek_error();
  if (e == 0 || ERR_GET_LIB(e) != ERR_LIB_SSL) return base::ErrorKind::kOther;
  const int reason = ERR_GET_REASON(e);
  if (reason <= SSL_AD_REASON_OFFSET) return base::ErrorKind::kOther;
  return AlertNamesCertificate(reason - SSL_AD_REASON_OFFSET) ? base::ErrorKind::kRefused
                                                              : base::ErrorKind::kOther;
}

class TLSConn final : public Conn {
 public:
  TLSConn(TCPConn tcp, SslPtr ssl)
      : fd_(std::move(tcp.fd)),
        ssl_(std::move(ssl)),
        local_(std::move(tcp.local)),
        remote_(std::move(tcp.remote)) {}
  ~TLSConn() override { Close(); }

  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (!ssl_) return OpError("read", "use of closed network connection");
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (read_deadline_ && Clock::now() >= *read_deadline_) return Timeout("read");
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      int ret = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
      if (ret == 1) return n;
      int err = SSL_get_error(ssl_.get(), ret);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, read_deadline_, "read");
            !st) {
          return st.error();
        }
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return base::EofError();
      return Failure("read", err);
    }
  }

  base::Status Write(std::span<const std::byte> data) override {
    if (!ssl_) return OpError("write", "use of closed network connection");
    if (write_error_) return *write_error_;
    size_t done = 0;
    bool started = false;
    while (done < data.size()) {
      // A record left half-written cannot be taken back: after a failure or a timeout in the
      // middle of a write, every later write fails the same way.
      if (write_deadline_ && Clock::now() >= *write_deadline_) {
        return BreakWrites(started, Timeout("write"));
      }
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      started = true;
      int ret = SSL_write_ex(ssl_.get(), data.data() + done, data.size() - done, &n);
      if (ret == 1) {
        done += n;
        continue;
      }
      int err = SSL_get_error(ssl_.get(), ret);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, write_deadline_, "write");
            !st) {
          return BreakWrites(true, st.error());
        }
        continue;
      }
      const int sys_errno = errno;
      base::Error failure = Failure("write", err);
      if (err == SSL_ERROR_SYSCALL && (sys_errno == ECONNRESET || sys_errno == EPIPE)) {
        if (auto alert = PendingAlert()) failure = std::move(*alert);
      }
      return BreakWrites(true, std::move(failure));
    }
    return base::Ok();
  }

  Ready WaitReadable(int stop, int wake, Deadline until) override {
    for (;;) {
      // poll(2) leaves out a descriptor of -1.
      pollfd p[3] = {{stop, POLLIN, 0}, {wake, POLLIN, 0}, {fd_.get(), POLLIN, 0}};
      // Bytes OpenSSL holds already, decrypted or not (it reads ahead): only a look at `stop`
      // and `wake`.
      const bool buffered = !ssl_ || SSL_has_pending(ssl_.get()) == 1;
      int n = ::poll(p, 3, buffered ? 0 : base::PollTimeout(until));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && p[0].revents != 0) return Ready::kStop;
      if (n > 0 && p[1].revents != 0) return Ready::kWake;
      if (n != 0 || buffered) return Ready::kData;  // a failed poll too: the read tells why
      if (until && Clock::now() >= *until) return Ready::kTime;
    }
  }

  void SetReadDeadline(Deadline d) override { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) override { write_deadline_ = d; }

  void Close() override {
    if (!ssl_) return;
    // A close_notify, sent once without waiting; skipped when the connection already failed.
    if (!broken_) SSL_shutdown(ssl_.get());
    ssl_.reset();
    fd_.Reset();
  }

 private:
  base::Error OpError(std::string_view op, std::string_view text,
                      base::ErrorKind kind = base::ErrorKind::kOther, int sys_errno = 0) const {
    return base::Error(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, text), kind,
                       sys_errno);
  }

  base::Error Timeout(std::string_view op) const {
    return OpError(op, "i/o timeout", base::ErrorKind::kTimeout);
  }

  base::Error BreakWrites(bool started, base::Error err) {
    if (started) write_error_ = err;
    return err;
  }

  // Waits until the socket is ready or the deadline passes.
  base::Status Wait(short events, const Deadline& deadline, std::string_view op) {
    for (;;) {
      pollfd p = {fd_.get(), events, 0};
      int n = ::poll(&p, 1, base::PollTimeout(deadline));
      if (n > 0) return base::Ok();
      if (n < 0 && errno != EINTR) return OpError(op, base::ErrnoText(errno));
      if (n == 0 && deadline && Clock::now() >= *deadline) return Timeout(op);
    }
  }

  // A write that the peer reset may have crossed the peer's alert: a server that refuses our
  // certificate sends one and closes while our first record is on its way. The alert still waits
  // in the socket's receive queue; when it names our certificate, it is the reason to give.
  std::optional<base::Error> PendingAlert() {
    ERR_clear_error();
    std::byte b[1];
    size_t n = 0;
    const int ret = SSL_read_ex(ssl_.get(), b, sizeof b, &n);
    if (ret != 1 && SSL_get_error(ssl_.get(), ret) == SSL_ERROR_SSL &&
        AlertKind() == base::ErrorKind::kRefused) {
      return OpError("write", "tls: " + TakeSslErrorText(), base::ErrorKind::kRefused);
    }
    ERR_clear_error();
    return std::nullopt;
  }

  base::Error Failure(std::string_view op, int ssl_error) {
    broken_ = true;
    if (ssl_error == SSL_ERROR_SYSCALL) {
      int e = errno;
      std::string text = TakeSslErrorText();
      if (!text.empty()) return OpError(op, text);
      // A socket that ended without a TLS close at a record boundary reads as the end of the
      // stream; a close inside a record, or a reset, is an error.
      if (e == 0) return op == "read" ? base::EofError() : OpError(op, "connection closed");
      return OpError(op, base::ErrnoText(e), base::ErrorKind::kOther, e);
    }
    const base::ErrorKind kind = AlertKind();
    std::string text = TakeSslErrorText();
    return OpError(op, text.empty() ? "tls failure" : "tls: " + text, kind);
  }

  base::Fd fd_;
  SslPtr ssl_;
  std::string local_, remote_;
  Deadline read_deadline_, write_deadline_;
  bool broken_ = false;
  std::optional<base::Error> write_error_;
};

base::Error HandshakeFailure(SSL* ssl, int ssl_error) {
  long verify = SSL_get_verify_result(ssl);
  const base::ErrorKind kind = AlertKind();
  std::string text = TakeSslErrorText();
  if (verify != X509_V_OK) {
    return base::Error(fmt::format("tls: failed to verify certificate: {}",
                                   X509_verify_cert_error_string(verify)));
  }
  if (!text.empty()) return base::Error("tls: " + text, kind);
  if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) {
    return base::Error::FromErrno(errno, "tls: handshake");
  }
  return base::Error("tls: handshake: connection closed by the server");
}

// Runs the client side of the handshake on a non-blocking socket, waking for the token and the
// deadline too.
base::Status Handshake(SSL* ssl, int fd, const base::CancelToken& token, const Deadline& deadline) {
  for (;;) {
    if (token.Cancelled()) {
      return base::Error("tls: handshake: operation was canceled", base::ErrorKind::kCanceled);
    }
    if (deadline && Clock::now() >= *deadline) {
      return base::Error("tls: handshake: i/o timeout", base::ErrorKind::kTimeout);
    }
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl);
    if (ret == 1) return base::Ok();
    int err = SSL_get_error(ssl, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      return HandshakeFailure(ssl, err);
    }
    pollfd p[2] = {{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                   {token.fd(), POLLIN, 0}};
    if (::poll(p, 2, base::PollTimeout(deadline)) < 0 && errno != EINTR) {
      return base::Error::FromErrno(errno, "tls: handshake: poll");
    }
  }
}

}  // namespace

void TLSConfig::Free::operator()(SSL_CTX* ctx) const {
  SSL_CTX_free(ctx);
}

std::optional<std::chrono::system_clock::time_point> TLSConfig::CertificateNotAfter() const {
  X509* cert = SSL_CTX_get0_certificate(ctx_.get());
  if (cert == nullptr) return std::nullopt;
  // The distance from now, in whole days and the seconds beyond them: no time-zone arithmetic.
  int days = 0, secs = 0;
  if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return now + std::chrono::hours(24) * days + std::chrono::seconds(secs);
}

std::string TakeSslErrorText() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return {};
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

base::Result<TLSConfig> TLSConfig::NewClient() {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return base::Error("tls: cannot create a client context: " + TakeSslErrorText());
  TLSConfig config(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // No resumption: no tickets asked for, none kept; every connection makes a full handshake.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  // Present the chain exactly as the certificate file lists it.
  SSL_CTX_set_mode(raw, SSL_MODE_NO_AUTO_CHAIN);
  // Every certificate of the CA file is a trust anchor, whether self-signed or not.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(raw), X509_V_FLAG_PARTIAL_CHAIN);
  // Fetch whole socket buffers at a time rather than one record header and body at a time.
  SSL_CTX_set_read_ahead(raw, 1);
  SSL_CTX_set_default_read_buffer_len(raw, 64 * 1024);
  return config;
}

base::Status TLSConfig::UseCertificateChain(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<X509Ptr> chain;
  bool saw_key_in_cert_file = false;
  std::string_view rest = cert_pem;
  while (auto block = pem::Next(rest)) {
    if (block->type == "CERTIFICATE") {
      X509Ptr cert = ParseCertificate(block->bytes);
      if (!cert) {
        ERR_clear_error();
        return base::Error(fmt::format("failed to parse certificate #{} of the certificate input",
                                       chain.size() + 1));
      }
      chain.push_back(std::move(cert));
    } else if (pem::IsPrivateKeyType(block->type)) {
      saw_key_in_cert_file = true;
    }
  }
  if (chain.empty()) {
    if (saw_key_in_cert_file) {
      return base::Error(
          "failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return base::Error("failed to find any PEM data in certificate input");
  }

  std::optional<pem::Block> key_block;
  rest = key_pem;
  while (auto block = pem::Next(rest)) {
    if (pem::IsPrivateKeyType(block->type)) {
      key_block = std::move(block);
      break;
    }
  }
  if (!key_block) return base::Error("failed to find any PEM data in key input");
  PkeyPtr key = ParsePrivateKey(key_block->bytes);
  if (!key) return base::Error("failed to parse private key");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error("private key does not match public key");
  }

  SSL_CTX* ctx = ctx_.get();
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return base::Error("cannot use the certificate and key: " + TakeSslErrorText());
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return base::Error("cannot use the certificate chain: " + TakeSslErrorText());
    }
  }
  return base::Ok();
}

int TLSConfig::AddRootsFromPEM(std::string_view pem_text) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx_.get());
  int added = 0;
  std::string_view rest = pem_text;
  while (auto block = pem::Next(rest)) {
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    X509Ptr cert = ParseCertificate(block->bytes);
    if (!cert) continue;
    // A certificate listed twice is already trusted; adding it again is no failure.
    if (X509_STORE_add_cert(store, cert.get()) == 1 ||
        ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      ++added;
    }
  }
  ERR_clear_error();
  return added;
}

base::Result<std::unique_ptr<Conn>> DialTLS(std::string_view address, const TLSConfig& config,
                                            const base::CancelToken& token,
                                            std::chrono::nanoseconds handshake_timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  if (auto st = CheckPort(address, hp->port); !st) return st.error().Wrap("dial tcp");
  // Without a name to check, verification would accept any certificate the CA ever signed.
  if (hp->host.empty())
    return base::Error("tls: no server name to verify in address " + std::string(address));
  auto sock = DialTCP(address, token);
  if (!sock) return sock.error();

  SslPtr ssl(SSL_new(config.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock->fd.get()) != 1) {
    return base::Error("tls: cannot create a connection: " + TakeSslErrorText());
  }
  if (IsIPLiteral(hp->host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), hp->host.c_str()) != 1) {
      return base::Error("tls: cannot verify IP address " + hp->host);
    }
  } else if (SSL_set1_host(ssl.get(), hp->host.c_str()) != 1 ||
             SSL_set_tlsext_host_name(ssl.get(), hp->host.c_str()) != 1) {
    return base::Error("tls: cannot verify server name " + hp->host);
  }
  SSL_set_connect_state(ssl.get());
  if (auto st = Handshake(ssl.get(), sock->fd.get(), token, In(handshake_timeout)); !st) {
    return st.error();
  }
  return std::unique_ptr<Conn>(std::make_unique<TLSConn>(std::move(*sock), std::move(ssl)));
}

}  // namespace net
