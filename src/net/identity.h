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

// Checks a chain that a server issued for `key_pem` before it is kept: every certificate of it
// parses, the first one holds the public key of `key_pem`, its notBefore is at most 5 minutes
// after `now`, and its notAfter is later than `current_not_after`. Returns the first
// certificate's details, or why the chain is refused.
base::Result<CertificateInfo> CheckIssued(std::string_view chain_pem, std::string_view key_pem,
                                          SysTime current_not_after, SysTime now);

}  // namespace net
