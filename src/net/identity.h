// The agent's certificate as renewal sees it: its serial number and validity, a new key of the
// same kind with a certificate request for it, and the checks of a certificate a server issued.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

using SysTime = std::chrono::system_clock::time_point;

struct CertificateInfo {
  std::string serial;        // upper-case hex digits, as `openssl x509 -serial` prints them
  std::string serial_bytes;  // the serial number's bytes, big-endian
  SysTime not_before{};
  SysTime not_after{};
};

// The first certificate of `cert_pem`.
base::Result<CertificateInfo> ReadCertificateInfo(std::string_view cert_pem);

// A new key and a request signed by it.
struct RenewalRequest {
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"
  std::string csr_pem;  // "CERTIFICATE REQUEST"
};

// Makes a key of the same kind and size as the first key of `key_pem` (RSA of the same number
// of bits, EC on the same curve, Ed25519, Ed448) and a PKCS#10 request signed with it that
// carries the subject and the subject alternative names of the first certificate of
// `cert_pem`. An RSA key of 4096 bits takes seconds: not for the connection's thread.
base::Result<RenewalRequest> MakeRenewalRequest(std::string_view cert_pem,
                                                std::string_view key_pem);

// What a chain that a server issued is checked against before it is kept.
struct IssuedChecks {
  SysTime now{};  // the server's time when its answer gives one, else the agent's clock
  // The certificate in use: the new one must come from an issuer of the same name...
  std::string_view current_cert_pem;
  // ...or, when this is not empty (tls.client_ca_file), verify against one of these CAs.
  std::string_view client_ca_pem;
};

// Why a chain is refused. kDates alone means that everything but its validity passed.
enum class IssuedFault { kNone, kSize, kUnreadable, kKey, kUsage, kIssuer, kDates };

struct IssuedCheck {
  IssuedFault fault = IssuedFault::kNone;
  std::string reason;    // why it is refused, for the log and the next request
  CertificateInfo info;  // the first certificate's details, once they could be read
};

// The limits of an issued chain: how many certificates, how many bytes of PEM in all.
inline constexpr int kMaxIssuedCertificates = 4;
inline constexpr size_t kMaxIssuedBytes = 16 * 1024;

// Checks a chain that a server issued for `key_pem` before it is kept: at most
// kMaxIssuedCertificates certificates in kMaxIssuedBytes, every one of which parses; the first
// holds the public key of `key_pem`, allows TLS client authentication when it names its uses
// (extended key usage), comes from the current certificate's issuer (or one of the client CAs),
// starts at most 5 minutes after `checks.now` and is valid for at least an hour after it. Its
// notAfter is not compared with the current one's: the new key already rules out the replay of
// an older certificate, and a server may issue shorter certificates than the one in use.
IssuedCheck CheckIssued(std::string_view chain_pem, std::string_view key_pem,
                        const IssuedChecks& checks);

}  // namespace net
