// Certificates for tests, generated with OpenSSL when a test first needs them.
//
//   const testing_util::TestCerts& c = testing_util::SharedCerts();
//   c.ca_cert, c.client.cert, c.client.key   -> the agent's [tls] files
//   c.server.cert, c.server.key, c.ca_cert   -> a TlsServer that requires the client certificate
//
// Everything uses EC P-256 keys, PEM files and SHA-256 signatures unless a test asks for more
// through CertAuthority. Nothing here depends on GoogleTest, so benchmarks and tools can use it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_util {

enum class KeyKind { kEcP256, kRsa2048, kEd25519 };
// kPkcs8: "PRIVATE KEY". kTraditional: PKCS#1 "RSA PRIVATE KEY" or SEC 1 "EC PRIVATE KEY".
enum class KeyEncoding { kPkcs8, kTraditional };

struct CertOptions {
  std::string common_name = "test";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  bool server_auth = true;                // extendedKeyUsage serverAuth
  bool client_auth = false;               // extendedKeyUsage clientAuth
  bool is_ca = false;
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24 * 365);
  // The extended key usage that SignRequest gives ("" for none).
  std::string request_eku = "clientAuth";
  // The common name SignRequest gives the subject ("": the request's subject as it is).
  std::string request_common_name;
  KeyKind key_kind = KeyKind::kEcP256;
  KeyEncoding key_encoding = KeyEncoding::kPkcs8;
};

// A certificate and its private key as PEM text.
struct PemPair {
  std::string cert;
  std::string key;
};

// A certificate authority that can issue certificates. Aborts the process when OpenSSL fails
// (a broken test set-up, not a test outcome).
class CertAuthority {
 public:
  explicit CertAuthority(const std::string& common_name);
  ~CertAuthority();
  CertAuthority(CertAuthority&&) noexcept;
  CertAuthority& operator=(CertAuthority&&) noexcept;

  // A CA from its certificate and key (PEM), as key_pem wrote them; nullptr when either does
  // not parse or they do not match.
  static std::optional<CertAuthority> FromPem(const std::string& cert_pem,
                                              const std::string& key_pem);

  const std::string& cert_pem() const;
  std::string key_pem() const;
  PemPair Issue(const CertOptions& options) const;
  // Signs a PKCS#10 request (PEM): the request's subject, key and extensions (its subject
  // alternative names), the validity, `request_eku` and `request_common_name` of `options`. Returns
  // the certificate as PEM; "" when the request does not parse or its signature is wrong.
  std::string SignRequest(const std::string& csr_pem, const CertOptions& options) const;
  // A CA whose certificate this one signs.
  CertAuthority Intermediate(const std::string& common_name) const;

 private:
  struct State;
  explicit CertAuthority(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Paths of a certificate file and its key file.
struct CertFiles {
  std::string cert;
  std::string key;
};

struct TestCerts {
  std::string dir;
  std::string ca_cert;             // the CA the agent and the test server trust
  CertFiles server;                // 127.0.0.1, ::1 and localhost, issued by the CA
  CertFiles client;                // client certificate issued by the CA
  std::string other_ca_cert;       // a CA that nobody trusts
  CertFiles server_other_ca;       // 127.0.0.1 and localhost, issued by the other CA
  CertFiles server_expired;        // issued by the CA, expired yesterday
  CertFiles server_wrong_host;     // issued by the CA for "other.example" only
  CertFiles client_other_ca;       // client certificate issued by the other CA
};

// Writes a full set into `dir` (which must exist).
TestCerts GenerateCerts(const std::string& dir);

// One set per process, generated on first use in a folder under $TMPDIR that is removed when the
// process exits.
const TestCerts& SharedCerts();

// Writes `text` to `path` (mode 0600); aborts on failure.
void WritePem(const std::string& path, const std::string& text);

}  // namespace testing_util
