#include <future>

#include <gtest/gtest.h>

#include "net/tls.h"
#include "testkit/certs.h"
#include "support/test_util.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::CertAuthority;
using testing_util::CertOptions;
using testing_util::KeyEncoding;
using testing_util::KeyKind;

// A server that trusts `ca` for client certificates; the agent trusts the shared CA.
struct Fixture {
  testing_util::TempDir dir;
  std::unique_ptr<testing_util::TlsServer> server;

  explicit Fixture(const CertAuthority& client_ca) {
    testing_util::WritePem(dir / "client-ca.pem", client_ca.cert_pem());
    const auto& shared = testing_util::SharedCerts();
    testing_util::TlsServerOptions o{shared.server.cert, shared.server.key, dir / "client-ca.pem"};
    server = std::move(testing_util::TlsServer::Start(o).value());
  }

  // Connects with the given client identity; returns the CN the server saw, or the failure.
  std::string Handshake(const net::TLSConfig& config) {
    base::CancelToken token;
    auto dial =
        testing_util::AsyncTls([&] { return net::DialTLS(server->address(), config, token); });
    auto accepted = server->Accept();
    auto conn = dial.get();
    if (!accepted) return "server: " + accepted.error().message();
    if (!conn) return "agent: " + conn.error().message();
    return accepted.value()->PeerCommonName();
  }
};

net::TLSConfig WithRoots() {
  auto config = net::TLSConfig::NewClient().value();
  EXPECT_EQ(config.AddRootsFromPEM(testing_util::ReadFile(testing_util::SharedCerts().ca_cert)), 1);
  return config;
}

CertOptions ClientCert(const std::string& cn, KeyKind kind = KeyKind::kEcP256,
                       KeyEncoding encoding = KeyEncoding::kPkcs8) {
  CertOptions o;
  o.common_name = cn;
  o.server_auth = false;
  o.client_auth = true;
  o.key_kind = kind;
  o.key_encoding = encoding;
  return o;
}

TEST(TLSConfigTest, AcceptsEveryKeyEncodingAndPresentsTheKey) {
  CertAuthority ca("client CA");
  Fixture f(ca);
  struct Case {
    const char* name;
    KeyKind kind;
    KeyEncoding encoding;
    const char* pem_type;
  };
  const std::vector<Case> cases = {
      {"RSA PKCS#1", KeyKind::kRsa2048, KeyEncoding::kTraditional, "RSA PRIVATE KEY"},
      {"RSA PKCS#8", KeyKind::kRsa2048, KeyEncoding::kPkcs8, "PRIVATE KEY"},
      {"EC SEC 1", KeyKind::kEcP256, KeyEncoding::kTraditional, "EC PRIVATE KEY"},
      {"EC PKCS#8", KeyKind::kEcP256, KeyEncoding::kPkcs8, "PRIVATE KEY"},
      {"Ed25519 PKCS#8", KeyKind::kEd25519, KeyEncoding::kPkcs8, "PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    auto pair = ca.Issue(ClientCert(c.name, c.kind, c.encoding));
    ASSERT_NE(pair.key.find(std::string("-----BEGIN ") + c.pem_type + "-----"), std::string::npos)
        << c.name;
    auto config = WithRoots();
    // Blocks of other kinds before the key are skipped.
    auto st = config.UseCertificateChain(pair.cert, "junk\n" + pair.cert + pair.key);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(f.Handshake(config), c.name);
  }
}

TEST(TLSConfigTest, SendsTheIntermediatesInFileOrder) {
  CertAuthority root("client root");
  CertAuthority intermediate = root.Intermediate("client intermediate");
  Fixture f(root);  // the server knows only the root
  auto pair = intermediate.Issue(ClientCert("leaf"));

  auto config = WithRoots();
  ASSERT_TRUE(config.UseCertificateChain(pair.cert + intermediate.cert_pem(), pair.key));
  EXPECT_EQ(f.Handshake(config), "leaf");

  auto leaf_only = WithRoots();
  ASSERT_TRUE(leaf_only.UseCertificateChain(pair.cert, pair.key));
  EXPECT_TRUE(f.Handshake(leaf_only).starts_with("server: ")) << "accepted without the chain";
}

TEST(TLSConfigTest, CertificateAndKeyFailures) {
  CertAuthority ca("client CA");
  auto a = ca.Issue(ClientCert("a"));
  auto b = ca.Issue(ClientCert("b"));
  struct Case {
    const char* name;
    std::string cert, key, error;
  };
  const std::vector<Case> cases = {
      {"key of another certificate", a.cert, b.key, "private key does not match public key"},
      {"no certificate", "", a.key, "failed to find any PEM data in certificate input"},
      {"files switched", a.key, a.cert,
       "failed to find certificate PEM data in certificate input, but did find a private key; PEM "
       "inputs may have been switched"},
      {"no key", a.cert, a.cert, "failed to find any PEM data in key input"},
      {"key that does not parse", a.cert,
       "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n",
       "failed to parse private key"},
      {"certificate that does not parse",
       "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", a.key,
       "failed to parse certificate #1 of the certificate input"},
  };
  for (const auto& c : cases) {
    auto config = net::TLSConfig::NewClient().value();
    auto st = config.UseCertificateChain(c.cert, c.key);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
}

TEST(TLSConfigTest, RootsSkipWhatIsNotAPlainCertificate) {
  CertAuthority one("one"), two("two");
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::string with_headers = two.cert_pem();
  with_headers.insert(with_headers.find('\n') + 1, "Comment: hello\n\n");
  const std::string key = one.Issue(ClientCert("k")).key;
  struct Case {
    const char* name;
    std::string pem;
    int want;
  };
  const std::vector<Case> cases = {
      {"two good", one.cert_pem() + two.cert_pem(), 2},
      {"damaged block first", damaged + one.cert_pem(), 1},
      {"certificate with headers", with_headers + one.cert_pem(), 1},
      {"private key only", key, 0},
      {"text only", "not a certificate\n", 0},
      {"same certificate twice", one.cert_pem() + one.cert_pem(), 2},
  };
  for (const auto& c : cases) {
    auto config = net::TLSConfig::NewClient().value();
    EXPECT_EQ(config.AddRootsFromPEM(c.pem), c.want) << c.name;
  }
}

}  // namespace
