// Certificate renewal on a real TLS connection: the offer, the request at the renewal point and
// on CERT_RENEW_NOW, the checks of the answer, the back-off, and the pair used afterwards. The
// test server's CA signs the agent's requests.
#include <sys/stat.h>

#include <atomic>
#include <regex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "client/outbox.h"
#include "client/renewal.h"
#include "connection_fixture.h"
#include "net/identity.h"
#include "storage/renewed_pair.h"

namespace client_test {
namespace {

using testing_util::CertAuthority;
using testing_util::CertOptions;
using testing_util::KeyKind;

constexpr std::string_view kOffer = R"({"extensions":["cert_renewal"]})";

// The kind of a PEM key: "RSA-2048", "EC-prime256v1", "ED25519".
std::string KindOf(const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return "unreadable";
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      return "RSA-" + std::to_string(EVP_PKEY_get_bits(key.get()));
    case EVP_PKEY_EC: {
      char group[80] = {};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &len);
      return std::string("EC-") + group;
    }
    case EVP_PKEY_ED25519:
      return "ED25519";
  }
  return "other";
}

// The subject's common name of a PEM certificate, and whether it names `host` in its subject
// alternative names.
std::pair<std::string, bool> NamesOf(const std::string& cert_pem, const std::string& host) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {"unreadable", false};
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  return {cn, X509_check_host(cert.get(), host.c_str(), host.size(), 0, nullptr) == 1};
}

// The agent's certificate comes from a CA of the test's own, which the server trusts for
// clients and which signs the agent's requests. The renewal's clock runs `ahead_` in front of
// the real one.
class RenewalTest : public ConnectionTest {
 protected:
  void SetUp() override {
    client::TheOutbox().ResetForTesting();
    client::TheRenewal().ResetForTesting();
    client::TheRenewal().SetClockForTesting(
        [this] { return std::chrono::system_clock::now() + ahead_.load(); });
    client::TheRenewal().SetRandomForTesting([] { return 0.5; });  // no jitter
    ConnectionTest::SetUp();
    testing_util::WritePem(dir_ / "client-ca.pem", ca_.cert_pem());
    const auto& certs = testing_util::SharedCerts();
    auto server = testing_util::TlsServer::Start(
        {certs.server.cert, certs.server.key, dir_ / "client-ca.pem"});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    cfg_.Server.Address = server_->address();
    UseClientCert(-std::chrono::hours(1), std::chrono::hours(24 * 365));
  }
  void TearDown() override {
    client::TheRenewal().ResetForTesting();
    if (HasFailure()) ADD_FAILURE() << testing::PrintToString(log_.Messages());
  }

  // Issues the configured client certificate, valid from `from` to `to` relative to now.
  void UseClientCert(std::chrono::seconds from, std::chrono::seconds to,
                     KeyKind kind = KeyKind::kEcP256) {
    CertOptions o;
    o.common_name = "test agent";
    o.dns_names = {"ws-42.example"};
    o.server_auth = false;
    o.client_auth = true;
    o.not_before = from;
    o.not_after = to;
    o.key_kind = kind;
    const testing_util::PemPair pair = ca_.Issue(o);
    testing_util::WritePem(dir_ / "client.pem", pair.cert);
    testing_util::WritePem(dir_ / "client.key", pair.key);
    cfg_.TLS.CertFile = dir_ / "client.pem";
    cfg_.TLS.KeyFile = dir_ / "client.key";
    configured_serial_ = net::ReadCertificateInfo(pair.cert)->serial;
  }

  // A certificate the server has been lifetime past its renewal point: valid since 20 hours,
  // for 4 more.
  void UseCertPastItsPoint(KeyKind kind = KeyKind::kEcP256) {
    UseClientCert(-std::chrono::hours(20), std::chrono::hours(4), kind);
  }

  // Accepts the agent and greets it with `ack`.
  std::unique_ptr<ServerConn> Greet(std::string_view ack) {
    auto conn = server_->Accept();
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    auto hello = (*conn)->ReadFrame();
    EXPECT_TRUE(hello && hello->type == protocol::HELLO);
    EXPECT_TRUE((*conn)->WriteFrame(protocol::HELLO_ACK, 1, ack));
    return std::move(*conn);
  }

  // Greets with the offer and reads the AGENT_INFO that confirms it.
  std::unique_ptr<ServerConn> GreetWithOffer(nlohmann::json* info = nullptr) {
    auto conn = Greet(kOffer);
    if (!conn) return nullptr;
    auto f = conn->ReadFrame();
    EXPECT_TRUE(f && f->type == protocol::AGENT_INFO);
    if (f && info) *info = nlohmann::json::parse(f->payload, nullptr, false);
    return conn;
  }

  // Reads the next frame, which must be a CERT_REQUEST, and returns its request.
  std::string ReadRequest(ServerConn& conn, uint32_t seq) {
    auto f = conn.ReadFrame();
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return "";
    EXPECT_EQ(f->type, protocol::CERT_REQUEST) << f->payload;
    EXPECT_EQ(f->seq, seq);
    auto j = nlohmann::json::parse(f->payload, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.size() == 1) << f->payload;
    const std::string csr = j.value("csr", "");
    EXPECT_TRUE(csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << f->payload;
    return csr;
  }

  std::string Signed(const std::string& csr, std::chrono::seconds from = -std::chrono::minutes(1),
                     std::chrono::seconds to = std::chrono::hours(48)) {
    CertOptions o;
    o.not_before = from;
    o.not_after = to;
    return ca_.SignRequest(csr, o);
  }

  static std::string Answer(const std::string& cert) {
    return nlohmann::json{{"certificate", cert}}.dump();
  }

  std::string StateDir() const { return dir_ / "spool/.print-agent"; }
  std::vector<std::string> RenewedFiles() const {
    std::vector<std::string> out;
    for (const std::string& name : testing_util::ListDir(StateDir())) {
      if (name.starts_with("renewed")) out.push_back(name);
    }
    return out;
  }

  CertAuthority ca_{"renewal test CA"};
  std::string configured_serial_;
  std::atomic<std::chrono::seconds> ahead_{std::chrono::seconds(0)};
};

TEST_F(RenewalTest, WithoutTheOfferTheConnectionIsAsBefore) {
  // Past its point, so that an agent that took the offer up would ask at once.
  UseCertPastItsPoint();
  struct Case {
    std::string ack;
    bool renew;
  };
  const Case cases[] = {{"", true},
                        {R"({"extensions":[]})", true},
                        {R"({"extensions":["x-later"]})", true},
                        {R"({"Extensions":["cert_renewal"]})", true},
                        {std::string(kOffer), false}};
  std::vector<std::string> first_lines;
  for (const Case& c : cases) {
    cfg_.TLS.Renew = c.renew;
    testing_util::LogCapture log;
    auto attempt = StartAttempt();
    auto conn = Greet(c.ack);
    ASSERT_TRUE(conn);
    ExpectPong(*conn, 5);  // no AGENT_INFO, no CERT_REQUEST before it
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, 1, R"({"certificate":"x"})"));
    ExpectPong(*conn, 6);
    conn->Close();
    EXPECT_EQ(Wait(attempt).message(), "EOF");
    const std::vector<std::string> lines = log.Messages();
    if (first_lines.empty()) {
      first_lines = lines;
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], "client: unknown frame type 0x08 — ignoring");
      EXPECT_EQ(lines.back(), "client: unknown frame type 0x07 — ignoring");
    }
    EXPECT_EQ(lines, first_lines) << c.ack << " renew=" << c.renew;
  }
  EXPECT_TRUE(RenewedFiles().empty());
}

// The whole road, for the two kinds of key a fleet is most likely to have: the request at the
// renewal point for a key of the same kind, the pair kept privately, and the next connection,
// made at once, with the new certificate.
class RenewalKeyTest : public RenewalTest, public ::testing::WithParamInterface<KeyKind> {};

TEST_P(RenewalKeyTest, RequestAtThePointKeptAndUsedFromTheNextConnection) {
  const mode_t old_umask = ::umask(0);
  struct RestoreUmask {
    mode_t m;
    ~RestoreUmask() { ::umask(m); }
  } restore{old_umask};
  UseCertPastItsPoint(GetParam());
  const std::string configured_key = testing_util::ReadFile(cfg_.TLS.KeyFile);
  auto run = StartRun();
  CancelOnExit cancel{token_};

  nlohmann::json info;
  auto conn = GreetWithOffer(&info);
  ASSERT_TRUE(conn);
  EXPECT_EQ(info["extensions"], nlohmann::json::array({"cert_renewal"})) << info.dump();
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(info.value("cert_not_after", ""), utc)) << info.dump();
  EXPECT_TRUE(std::regex_match(info.value("cert_renew_at", ""), utc)) << info.dump();
  EXPECT_EQ(conn->PeerSerial(), configured_serial_);

  const std::string csr = ReadRequest(*conn, 1);
  const std::string cert = Signed(csr);
  ASSERT_FALSE(cert.empty()) << "the request does not verify:\n" << csr;
  const std::string serial = net::ReadCertificateInfo(cert)->serial;
  // The request carries the current certificate's subject and alternative names.
  EXPECT_EQ(NamesOf(cert, "ws-42.example"), std::make_pair(std::string("test agent"), true));
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, 1, Answer(cert)));
  // The agent ends the connection by itself and comes back at once with the new pair.
  EXPECT_TRUE(conn->ReadUntilClose());
  auto next = Greet("");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->PeerSerial(), serial);
  EXPECT_NE(serial, configured_serial_);
  ExpectPong(*next, 9);
  token_.Cancel();
  ASSERT_TRUE(next->WriteFrame(protocol::PING, 10));  // the frame after which it sees the stop
  Wait(run);

  EXPECT_TRUE(
      WaitForLog(log_, "client: renewed certificate kept (serial " + serial + ", not after "));
  EXPECT_EQ(LogLines("client: reconnecting with the renewed certificate (serial " + serial).size(),
            1u);
  EXPECT_TRUE(LogLines("client: connection lost").empty());
  // Kept beside the agent's other state, privately, whatever the umask; the configured files
  // are left alone.
  struct stat st {};
  ASSERT_EQ(::stat(StateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string key_path = StateDir() + "/renewed-" + serial + ".key";
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(KindOf(testing_util::ReadFile(key_path)), KindOf(configured_key));
  EXPECT_NE(testing_util::ReadFile(key_path), configured_key);
  EXPECT_EQ(testing_util::ReadFile(cfg_.TLS.KeyFile), configured_key);
  EXPECT_EQ(testing_util::ReadFile(StateDir() + "/renewed-" + serial + ".pem"), cert);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RenewalKeyTest,
                         ::testing::Values(KeyKind::kRsa2048, KeyKind::kEcP256, KeyKind::kEd25519),
                         [](const auto& info) {
                           switch (info.param) {
                             case KeyKind::kRsa2048:
                               return std::string("Rsa2048");
                             case KeyKind::kEcP256:
                               return std::string("EcP256");
                             case KeyKind::kEd25519:
                               return std::string("Ed25519");
                           }
                           return std::string("Other");
                         });

TEST_F(RenewalTest, BeforeItsPointOnlyCertRenewNowAsks) {
  auto attempt = StartAttempt();
  CancelOnExit cancel{token_};
  auto conn = GreetWithOffer();
  ASSERT_TRUE(conn);
  ExpectPong(*conn, 3);  // not due: nothing asked
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0, "ignored"));
  const std::string csr = ReadRequest(*conn, 1);
  // A second CERT_RENEW_NOW while the request is in flight asks nothing more.
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));
  ExpectPong(*conn, 4);
  conn->Close();
  Wait(attempt);
}

TEST_F(RenewalTest, RefusedAnswersWriteNothing) {
  auto attempt = StartAttempt();
  CancelOnExit cancel{token_};
  auto conn = GreetWithOffer();
  ASSERT_TRUE(conn);
  CertOptions other;
  other.client_auth = true;
  struct Case {
    std::string name;
    std::function<std::string(const std::string& csr)> answer;
    std::string logged;  // what the failure line says after "answer refused: "
  };
  const Case cases[] = {
      {"another key", [&](const std::string&) { return Answer(ca_.Issue(other).cert); },
       "the certificate is not for the new key"},
      {"ends sooner",
       [&](const std::string& csr) {
         return Answer(Signed(csr, -std::chrono::minutes(1), std::chrono::hours(24)));
       },
       "its notAfter "},
      {"starts in an hour",
       [&](const std::string& csr) {
         return Answer(Signed(csr, std::chrono::hours(1), std::chrono::hours(24 * 800)));
       },
       "its notBefore "},
      {"not a certificate", [](const std::string&) { return Answer("garbage"); },
       "failed to find any PEM data in certificate input"},
      {"not JSON", [](const std::string&) { return std::string("{certificate"); },
       "unmarshal CERT_RESPONSE: json: "},
      {"empty object", [](const std::string&) { return std::string("{}"); },
       "neither certificate nor error"},
  };
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));
    const std::string csr = ReadRequest(*conn, seq);
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, seq, c.answer(csr)));
    ExpectPong(*conn, 100 + seq);
    const auto lines = LogLines("client: certificate renewal failed: answer refused: " + c.logged);
    EXPECT_EQ(lines.size(), 1u) << testing::PrintToString(log_.Messages());
    EXPECT_TRUE(RenewedFiles().empty());
    ++seq;
  }
  // An answer to no request in flight is logged and changes nothing.
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, 99, "{}"));
  ExpectPong(*conn, 200);
  EXPECT_EQ(LogLines("client: CERT_RESPONSE 99 answers no request in flight — ignoring").size(),
            1u);
  conn->Close();
  Wait(attempt);
}

TEST_F(RenewalTest, FailuresWaitRetryAfterOrTheBackOff) {
  UseCertPastItsPoint();
  auto attempt = StartAttempt();
  CancelOnExit cancel{token_};
  auto conn = GreetWithOffer();
  ASSERT_TRUE(conn);
  ReadRequest(*conn, 1);
  ASSERT_TRUE(
      conn->WriteFrame(protocol::CERT_RESPONSE, 1, R"({"error":"CA busy","retry_after":120})"));
  ExpectPong(*conn, 2);
  EXPECT_EQ(
      LogLines("client: certificate renewal failed: server: CA busy — next attempt in 2m0s").size(),
      1u);
  ahead_ = std::chrono::seconds(110);
  ExpectPong(*conn, 3);  // not yet
  ahead_ = std::chrono::seconds(130);
  ASSERT_TRUE(conn->WriteFrame(protocol::PING, 4));
  EXPECT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::PONG, 4, ""));
  ReadRequest(*conn, 2);
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, 2, R"({"error":"no"})"));
  ExpectPong(*conn, 5);
  // The second failure in a row: without retry_after, twice the first hour.
  EXPECT_EQ(
      LogLines("client: certificate renewal failed: server: no — next attempt in 2h0m0s").size(),
      1u);
  ahead_ = std::chrono::seconds(130 + 7201);
  ASSERT_TRUE(conn->WriteFrame(protocol::PING, 6));
  EXPECT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::PONG, 6, ""));
  ReadRequest(*conn, 3);
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, 3, R"({"error":"no"})"));
  ExpectPong(*conn, 7);
  EXPECT_EQ(
      LogLines("client: certificate renewal failed: server: no — next attempt in 4h0m0s").size(),
      1u);
  conn->Close();
  Wait(attempt);
}

TEST_F(RenewalTest, NoAnswerOrALostConnectionFailsAndTheNextConnectionAsksAgain) {
  client::Timeouts t;
  t.cert_answer = std::chrono::milliseconds(200);
  client::ScopedTimeoutsForTesting scoped(t);
  UseCertPastItsPoint();
  auto attempt = StartAttempt();
  auto conn = GreetWithOffer();
  ASSERT_TRUE(conn);
  ReadRequest(*conn, 1);
  // Silence: the agent gives up on the answer by itself, without a frame to wake it.
  EXPECT_TRUE(WaitForLog(
      log_, "client: certificate renewal failed: no answer within 200ms — next attempt in 1h0m0s"));
  ahead_ = std::chrono::minutes(70);
  ExpectPong(*conn, 2);
  ReadRequest(*conn, 2);
  conn->Close();  // before the answer
  Wait(attempt);
  EXPECT_EQ(LogLines("client: certificate renewal failed: the connection ended before the answer — "
                     "next attempt in 2h0m0s")
                .size(),
            1u);

  ahead_ = std::chrono::minutes(200);  // past the wait, and the certificate still valid
  attempt = StartAttempt();
  conn = GreetWithOffer();
  ASSERT_TRUE(conn);
  ReadRequest(*conn, 3);
  conn->Close();
  Wait(attempt);
}

TEST_F(RenewalTest, ARenewedPairRefusedTwiceIsSetAside) {
  // A renewed pair from a CA the server does not trust, ending later than the configured one.
  CertAuthority stranger("stranger CA");
  CertOptions o;
  o.common_name = "test agent";
  o.server_auth = false;
  o.client_auth = true;
  o.not_after = std::chrono::hours(24 * 400);
  const testing_util::PemPair pair = stranger.Issue(o);
  const std::string serial = net::ReadCertificateInfo(pair.cert)->serial;
  ASSERT_TRUE(storage::KeepRenewedPair(cfg_.Storage.TempDir, {serial, pair.cert, pair.key}));

  auto run = StartRun();
  CancelOnExit cancel{token_};
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(server_->Accept().has_value());  // refused by the server
  auto conn = Greet("");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->PeerSerial(), configured_serial_);
  conn->Close();
  token_.Cancel();
  Wait(run);
  const auto lines = LogLines("client: renewed certificate " + serial +
                              " refused by the server in 2 handshakes in a row (");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log_.Messages());
  EXPECT_TRUE(lines[0].ends_with("); set aside, back to the configured certificate")) << lines[0];
  auto record = storage::ReadRenewedRecord(cfg_.Storage.TempDir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->current, "");
  EXPECT_EQ(record->set_aside, serial);
}

TEST_F(RenewalTest, ARenewedPairIsUsedOnlyWhileItIsTheBetterOne) {
  // A renewed pair that ends sooner than the configured certificate (an administrator deployed
  // a newer one), or that does not match its key, is passed over.
  CertOptions o;
  o.common_name = "test agent";
  o.server_auth = false;
  o.client_auth = true;
  o.not_after = std::chrono::hours(24 * 30);
  const testing_util::PemPair sooner = ca_.Issue(o);
  o.not_after = std::chrono::hours(24 * 400);
  const testing_util::PemPair later = ca_.Issue(o);
  const testing_util::PemPair other = ca_.Issue(o);
  struct Case {
    std::string name;
    testing_util::PemPair pair;
    bool used;
  };
  const Case cases[] = {{"ends sooner", sooner, false},
                        {"key of another", {later.cert, other.key}, false},
                        {"ends later", later, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = net::ReadCertificateInfo(c.pair.cert)->serial;
    ASSERT_TRUE(storage::KeepRenewedPair(cfg_.Storage.TempDir, {serial, c.pair.cert, c.pair.key}));
    auto attempt = StartAttempt();
    auto conn = Greet("");
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->PeerSerial(), c.used ? serial : configured_serial_);
    conn->Close();
    Wait(attempt);
  }
}

TEST(RenewalPoint, InsideHalfToTwoThirdsOfTheLifetimeAndSpreadOverIt) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const auto start = std::chrono::system_clock::from_time_t(1'800'000'000);
  for (const seconds lifetime : {seconds(hours(1)), seconds(hours(24)), seconds(hours(24 * 90)),
                                 seconds(hours(24 * 365)), seconds(hours(24 * 730))}) {
    SCOPED_TRACE(lifetime.count());
    net::CertificateInfo cert;
    cert.not_before = start;
    cert.not_after = start + lifetime;
    std::vector<int> tenths(10, 0);
    const int kSerials = 200;
    for (int i = 0; i < kSerials; ++i) {
      cert.serial_bytes = "\x10" + std::to_string(1000003 * i + 17);
      const auto point = client::RenewalPoint(cert, "ws-42");
      EXPECT_EQ(point, client::RenewalPoint(cert, "ws-42"));  // the same after a restart
      ASSERT_GE(point, start + lifetime / 2);
      ASSERT_LE(point, start + lifetime * 2 / 3);
      const double at = std::chrono::duration<double>(point - start - lifetime / 2) /
                        std::chrono::duration<double>(lifetime / 6);
      ++tenths[std::min(9, static_cast<int>(at * 10))];
    }
    for (int n : tenths) EXPECT_LE(n, kSerials / 4) << testing::PrintToString(tenths);
  }
}

TEST(RenewalBackoff, RetryAfterIsKeptInBoundsAndTheWaitDoublesToADay) {
  using std::chrono::seconds;
  struct Case {
    int failures;
    int64_t retry_after;
    double random;
    int64_t want;
  };
  const Case cases[] = {
      {1, -1, 0.5, 3600},      {2, -1, 0.5, 7200}, {5, -1, 0.5, 57600}, {6, -1, 0.5, 86400},
      {40, -1, 0.5, 86400},    {1, 120, 0.5, 120}, {3, 5, 0.5, 60},     {1, 0, 0.5, 60},
      {1, 864000, 0.5, 86400}, {1, -1, 0.0, 2880}, {1, -1, 1.0, 4320},  {1, 100, 0.0, 80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::RenewalBackoff(c.failures, c.retry_after, c.random), seconds(c.want))
        << c.failures << " " << c.retry_after << " " << c.random;
  }
}

}  // namespace
}  // namespace client_test
