// The TLS 1.3 client over OpenSSL: a client configuration (certificate chain, key, private roots)
// and a connection with absolute read and write deadlines.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <openssl/types.h>

#include "base/cancel.h"
#include "base/result.h"
#include "net/conn.h"

namespace net {

// A TLS client configuration: TLS 1.3 only, the server's certificate always verified against
// the roots added here (never the system's store), nothing kept for resumption.
class TLSConfig {
 public:
  // A configuration with no client certificate and no roots yet.
  static base::Result<TLSConfig> NewClient();

  // Loads the client's certificate chain (the CERTIFICATE blocks of `cert_pem`, leaf first, all
  // sent in file order) and its key (the first PRIVATE KEY block of `key_pem`: PKCS#1, SEC 1 or
  // PKCS#8). Fails when either is missing or broken, or when the key does not match the leaf.
  base::Status UseCertificateChain(std::string_view cert_pem, std::string_view key_pem);

  // Trusts every CERTIFICATE block of `pem` that carries no PEM headers and parses as X.509;
  // other and damaged blocks are skipped. Returns how many certificates were added.
  int AddRootsFromPEM(std::string_view pem);

  // When the client certificate loaded by UseCertificateChain expires; nullopt when none is
  // loaded or its date cannot be read.
  std::optional<std::chrono::system_clock::time_point> CertificateNotAfter() const;

  SSL_CTX* get() const { return ctx_.get(); }

 private:
  struct Free {
    void operator()(SSL_CTX* ctx) const;
  };
  explicit TLSConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  std::unique_ptr<SSL_CTX, Free> ctx_;
};

// Opens a TCP connection to `address` and runs the TLS handshake on it. The server's certificate
// must be valid for the host part of the address: a name is checked (and sent as SNI), an IP
// literal is checked as an IP address (no SNI). The TCP connect has no time limit of its own
// (the system's connect timeout applies); the TLS handshake, which starts once the connect has
// succeeded, fails after `handshake_timeout` with "tls: handshake: i/o timeout" (kind kTimeout),
// so that a server that never answers cannot hold the dial. Both end at once, with an error of
// kind kCanceled, when the token is set.
base::Result<std::unique_ptr<Conn>> DialTLS(
    std::string_view address, const TLSConfig& config, const base::CancelToken& token,
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(90));

// The text of OpenSSL's oldest queued error (and clears the queue), "" when it holds none.
std::string TakeSslErrorText();

}  // namespace net
