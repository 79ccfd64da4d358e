// Certificate renewal on a real TLS connection: the offer, the request at the renewal point and
// on CERT_RENEW_NOW, the checks of the answer, the back-off, and the pair used afterwards. The
// test server's CA signs the agent's requests.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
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
    state_.outbox.ResetForTesting();
    state_.renewal.ResetForTesting();
    state_.renewal.SetClockForTesting(
        [this] { return std::chrono::system_clock::now() + ahead_.load(); });
    state_.renewal.SetRandomForTesting([] { return 0.5; });  // no jitter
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
    state_.renewal.ResetForTesting();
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

  // Reads the next frame, which must be a CERT_REQUEST, and returns its request. Its member
  // `refused` goes to `refused` ("" when there is none, which is all it may be without one).
  std::string ReadRequest(ServerConn& conn, uint32_t seq, std::string* refused = nullptr) {
    auto f = conn.ReadFrame();
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return "";
    EXPECT_EQ(f->type, protocol::CERT_REQUEST) << f->payload;
    EXPECT_EQ(f->seq, seq);
    auto j = nlohmann::json::parse(f->payload, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.size() == (j.contains("refused") ? 2u : 1u)) << f->payload;
    if (refused) {
      *refused = j.value("refused", "");
    } else {
      EXPECT_FALSE(j.contains("refused")) << f->payload;
    }
    const std::string csr = j.value("csr", "");
    EXPECT_TRUE(csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << f->payload;
    return csr;
  }

  // Sends a PING and reads its PONG and the CERT_REQUEST `seq` in either order: the agent looks
  // at the clock after every frame, so a test that moves the clock on just after a PONG may see
  // the request before the next one.
  void PongAndRequest(ServerConn& conn, uint32_t ping, uint32_t seq) {
    ASSERT_TRUE(conn.WriteFrame(protocol::PING, ping));
    bool pong = false, request = false;
    for (int i = 0; i < 2; ++i) {
      auto f = conn.ReadFrame();
      ASSERT_TRUE(f) << f.error().message();
      pong |= f->type == protocol::PONG && f->seq == ping;
      request |= f->type == protocol::CERT_REQUEST && f->seq == seq;
    }
    EXPECT_TRUE(pong && request);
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

  // The whole supervisor with a token of its own (a table's cases run one after another),
  // after taking off the listener any connection an earlier case's agent left there.
  std::future<base::Error> StartRunWith(base::CancelToken& token) {
    while (server_->AcceptTcp(std::chrono::milliseconds(50))) {
    }
    return std::async(std::launch::async,
                      [this, &token] { return client::Client(cfg_, dispatcher_, state_).Run(token); });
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

TEST_F(RenewalTest, RefusedAnswersWriteNothingAndTheNextRequestSaysWhy) {
  auto attempt = StartAttempt();
  CancelOnExit cancel{token_};
  auto conn = GreetWithOffer();
  ASSERT_TRUE(conn);
  CertOptions other;
  other.client_auth = true;
  CertAuthority stranger("stranger CA");
  const std::string ca_cert = ca_.cert_pem();
  struct Case {
    std::string name;
    std::function<std::string(const std::string& csr)> answer;
    std::string logged;  // what the failure line says after "answer refused: "
  };
  const Case cases[] = {
      {"another key", [&](const std::string&) { return Answer(ca_.Issue(other).cert); },
       "the certificate is not for the new key"},
      {"expires within the hour",
       [&](const std::string& csr) {
         return Answer(Signed(csr, -std::chrono::minutes(1), std::chrono::minutes(50)));
       },
       "its notAfter "},
      {"starts in an hour",
       [&](const std::string& csr) {
         return Answer(Signed(csr, std::chrono::hours(1), std::chrono::hours(24 * 800)));
       },
       "its notBefore "},
      {"another issuer",
       [&](const std::string& csr) {
         CertOptions o;
         o.not_before = -std::chrono::minutes(1);
         return Answer(stranger.SignRequest(csr, o));
       },
       "its issuer CN=stranger CA is not the current certificate's CN=renewal test CA"},
      {"serverAuth only",
       [&](const std::string& csr) {
         CertOptions o;
         o.not_before = -std::chrono::minutes(1);
         o.request_eku = "serverAuth";
         return Answer(ca_.SignRequest(csr, o));
       },
       "it does not allow TLS client authentication"},
      {"five certificates",
       [&](const std::string& csr) {
         return Answer(Signed(csr) + ca_cert + ca_cert + ca_cert + ca_cert);
       },
       "the chain holds 5 certificates, more than 4"},
      {"more than 16 KiB",
       [&](const std::string& csr) { return Answer(Signed(csr) + std::string(16 * 1024, 'x')); },
       "the chain is larger than 16 KiB"},
      {"not a certificate", [](const std::string&) { return Answer("garbage"); },
       "failed to find any PEM data in certificate input"},
      {"not JSON", [](const std::string&) { return std::string("{certificate"); },
       "unmarshal CERT_RESPONSE: json: "},
      {"empty object", [](const std::string&) { return std::string("{}"); },
       "neither certificate nor error"},
  };
  uint32_t seq = 1;
  std::string said;  // why the answer before was refused, as the log said it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));
    std::string refused;
    const std::string csr = ReadRequest(*conn, seq, &refused);
    EXPECT_EQ(refused, said);
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, seq, c.answer(csr)));
    ExpectPong(*conn, 100 + seq);
    const std::string prefix = "client: certificate renewal failed: answer refused: ";
    const auto lines = LogLines(prefix + c.logged);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log_.Messages());
    said = lines[0].substr(prefix.size(), lines[0].find(" — next attempt in ") - prefix.size());
    EXPECT_TRUE(RenewedFiles().empty());
    ++seq;
  }
  // The server's own error is no refused answer: the request after it says nothing.
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));
  std::string refused;
  ReadRequest(*conn, seq, &refused);
  EXPECT_EQ(refused, said);
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, seq, R"({"error":"busy"})"));
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));
  ReadRequest(*conn, seq + 1);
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
  PongAndRequest(*conn, 4, 2);
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, 2, R"({"error":"no"})"));
  ExpectPong(*conn, 5);
  // The second failure in a row: without retry_after, twice the first hour.
  EXPECT_EQ(
      LogLines("client: certificate renewal failed: server: no — next attempt in 2h0m0s").size(),
      1u);
  ahead_ = std::chrono::seconds(130 + 7201);
  PongAndRequest(*conn, 6, 3);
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

// Which pair each attempt uses, as the server refuses some and drops others. Only a refusal
// (a TLS alert naming the certificate, an ERROR in answer to HELLO) counts against a pair;
// after two in a row the other pairs are tried, each while it is valid, and the renewed one
// again after a day or once the others were refused too.
TEST_F(RenewalTest, WhichPairAfterRefusalsAndDrops) {
  enum Pair { kRenewed, kPrevious, kConfigured };
  enum Server {
    kAlert,  // refuses the certificate in the TLS handshake (the renewed one is untrusted)
    kError,  // answers HELLO with ERROR
    kDrop,   // reads HELLO and closes without an answer
    kGreet,  // answers HELLO_ACK, then closes
  };
  struct Step {
    Pair used;
    Server server;
    std::chrono::hours later{0};  // the agent's clock moves on by this much after the step
  };
  struct Case {
    std::string name;
    bool renewed_trusted;
    bool with_previous;
    bool configured_expired;
    std::vector<Step> steps;
    std::string logged;  // a line the run logs ("" for none to check)
  };
  const Case cases[] = {
      {"two drops after the handshake leave the pair in use",
       true,
       false,
       false,
       {{kRenewed, kDrop}, {kRenewed, kDrop}, {kRenewed, kDrop}, {kRenewed, kGreet}},
       ""},
      {"untrusted renewed pair with the bootstrap expired: the previous pair",
       false,
       true,
       true,
       {{kRenewed, kAlert}, {kRenewed, kAlert}, {kPrevious, kGreet}, {kPrevious, kGreet}},
       "client: renewed certificate R refused by the server in 2 handshakes in a row ("},
      {"refused twice: the configured pair, and back once it is refused too",
       true,
       false,
       false,
       {{kRenewed, kError}, {kRenewed, kError}, {kConfigured, kError}, {kRenewed, kGreet}},
       "client: back to the renewed certificate R: the others were refused too (server "
       "rejected HELLO: not you)"},
      {"the renewed pair again after a day",
       true,
       true,
       false,
       {{kRenewed, kError},
        {kRenewed, kError},
        {kPrevious, kGreet},
        {kPrevious, kGreet, std::chrono::hours(25)},
        {kRenewed, kGreet}},
       "client: back to the renewed certificate R: a day has passed"},
      {"past its notAfter by this clock, kept while the server greets it",
       true,
       false,
       false,
       {{kRenewed, kGreet, std::chrono::hours(24 * 3)},
        {kRenewed, kGreet},
        {kRenewed, kError},
        {kConfigured, kGreet}},
       ""},
  };
  CertAuthority stranger("stranger CA");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.renewal.ResetForTesting();
    state_.renewal.SetClockForTesting(
        [this] { return std::chrono::system_clock::now() + ahead_.load(); });
    ahead_ = std::chrono::seconds(0);
    testing_util::LogCapture log;
    std::filesystem::remove_all(StateDir());
    if (c.configured_expired) {
      UseClientCert(-std::chrono::hours(24 * 20), -std::chrono::hours(24 * 6));
    } else {
      UseClientCert(-std::chrono::hours(24 * 20), std::chrono::hours(24 * 365));
    }
    std::map<Pair, std::string> serial{{kConfigured, configured_serial_}};
    auto keep = [&](Pair which, const CertAuthority& issuer) {
      CertOptions o;
      o.common_name = "test agent";
      o.server_auth = false;
      o.client_auth = true;
      o.not_before = -std::chrono::hours(which == kPrevious ? 48 : 1);
      o.not_after = std::chrono::hours(48);
      const testing_util::PemPair pair = issuer.Issue(o);
      serial[which] = net::ReadCertificateInfo(pair.cert)->serial;
      ASSERT_TRUE(
          storage::KeepRenewedPair(cfg_.Storage.TempDir, {serial[which], pair.cert, pair.key}));
    };
    if (c.with_previous) keep(kPrevious, ca_);
    keep(kRenewed, c.renewed_trusted ? ca_ : stranger);

    base::CancelToken token;
    auto run = StartRunWith(token);
    CancelOnExit cancel{token};
    int n = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("attempt " + std::to_string(++n));
      if (step.server == kAlert) {
        EXPECT_FALSE(server_->Accept().has_value());  // the renewed pair, untrusted
        continue;
      }
      auto conn = server_->Accept();
      ASSERT_TRUE(conn) << conn.error().message() << testing::PrintToString(log.Messages());
      EXPECT_EQ((*conn)->PeerSerial(), serial[step.used]);
      ASSERT_TRUE((*conn)->ReadFrame());
      if (step.server == kError) {
        ASSERT_TRUE((*conn)->WriteFrame(protocol::ERROR, 1, R"({"error":"not you"})"));
      } else if (step.server == kGreet) {
        ASSERT_TRUE((*conn)->WriteFrame(protocol::HELLO_ACK, 1));
        ExpectPong(**conn, 7);
      }
      ahead_ = ahead_.load() + std::chrono::duration_cast<std::chrono::seconds>(step.later);
      (*conn)->Close();
    }
    token.Cancel();
    Wait(run);
    if (!c.logged.empty()) {
      std::string want = c.logged;
      want.replace(want.find(" R"), 2, " " + serial[kRenewed]);
      bool found = false;
      for (const std::string& line : log.Messages()) found |= line.starts_with(want);
      EXPECT_TRUE(found) << want << "\n" << testing::PrintToString(log.Messages());
    }
    // The files stay: no pair is given up for good.
    EXPECT_EQ(storage::ReadRenewedRecord(cfg_.Storage.TempDir)->current, serial[kRenewed]);
  }
}

TEST_F(RenewalTest, ARenewedPairIsUsedUnlessTheConfiguredOneIsNewer) {
  // A renewed pair issued before the configured certificate (an administrator deployed a new
  // one since), or whose key does not match, is passed over; one issued after it is used even
  // when it ends sooner.
  CertOptions o;
  o.common_name = "test agent";
  o.server_auth = false;
  o.client_auth = true;
  o.not_before = -std::chrono::hours(2);
  o.not_after = std::chrono::hours(24 * 400);
  const testing_util::PemPair older = ca_.Issue(o);
  o.not_before = -std::chrono::minutes(30);
  const testing_util::PemPair other = ca_.Issue(o);
  o.not_after = std::chrono::hours(24 * 30);
  const testing_util::PemPair newer_shorter = ca_.Issue(o);
  struct Case {
    std::string name;
    testing_util::PemPair pair;
    bool used;
  };
  const Case cases[] = {{"issued before the configured one", older, false},
                        {"key of another", {newer_shorter.cert, other.key}, false},
                        {"issued after it, ending sooner", newer_shorter, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(StateDir());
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

// Enrolment: a bootstrap certificate that outlives what the server issues is replaced all the
// same, by a certificate of the same issuer or, with tls.client_ca_file, of a separate one.
TEST_F(RenewalTest, EnrolmentOntoAShorterCertificate) {
  CertAuthority issuing("issuing CA");
  testing_util::WritePem(dir_ / "client-ca.pem", ca_.cert_pem() + issuing.cert_pem());
  testing_util::WritePem(dir_ / "issuing.pem", issuing.cert_pem());
  auto server = testing_util::TlsServer::Start({testing_util::SharedCerts().server.cert,
                                                testing_util::SharedCerts().server.key,
                                                dir_ / "client-ca.pem"});
  ASSERT_TRUE(server) << server.error().message();
  server_ = std::move(*server);
  cfg_.Server.Address = server_->address();
  struct Case {
    std::string name;
    const CertAuthority* issuer;
    std::string client_ca_file;
    bool kept;
  };
  const Case cases[] = {
      {"same issuer", &ca_, "", true},
      {"separate issuing CA named in tls.client_ca_file", &issuing, dir_ / "issuing.pem", true},
      {"separate issuing CA, not named", &issuing, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.renewal.ResetForTesting();
    std::filesystem::remove_all(StateDir());
    UseClientCert(-std::chrono::minutes(5), std::chrono::hours(24 * 14));  // the bootstrap
    cfg_.TLS.ClientCAFile = c.client_ca_file;
    base::CancelToken token;
    auto run = StartRunWith(token);
    CancelOnExit cancel{token};
    auto conn = GreetWithOffer();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));
    CertOptions week;
    week.not_before = -std::chrono::minutes(1);
    week.not_after = std::chrono::hours(24 * 7);
    const std::string cert = c.issuer->SignRequest(ReadRequest(*conn, 1), week);
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, 1, Answer(cert)));
    if (c.kept) {
      EXPECT_TRUE(conn->ReadUntilClose());
      conn = Greet("");
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->PeerSerial(), net::ReadCertificateInfo(cert)->serial);
    }
    ExpectPong(*conn, 5);
    token.Cancel();
    ASSERT_TRUE(conn->WriteFrame(protocol::PING, 6));
    Wait(run);
    EXPECT_EQ(RenewedFiles().size(), c.kept ? 3u : 0u);
  }
}

// CERT_RENEW_NOW while a request is in flight changes nothing and is not remembered: neither
// the failure nor the success after it brings a request the server did not ask for. One that
// comes while the agent waits after a failure is honoured at once. And a certificate issued
// past its own renewal point is renewed once, not over and over.
TEST_F(RenewalTest, RenewNowInFlightAndInBackOffAndABackdatedCertificate) {
  UseClientCert(-std::chrono::hours(48), std::chrono::hours(24 * 365));
  auto run = StartRun();
  CancelOnExit cancel{token_};
  auto conn = GreetWithOffer();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));
  ReadRequest(*conn, 1);
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));  // in flight: nothing
  ASSERT_TRUE(
      conn->WriteFrame(protocol::CERT_RESPONSE, 1, R"({"error":"CA busy","retry_after":600})"));
  ExpectPong(*conn, 2);  // no request after the failure either
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));  // backing off: honoured
  const std::string csr = ReadRequest(*conn, 2);
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));  // in flight again: nothing
  // Backdated: valid since 20 hours, for 4 more, so past its renewal point when it arrives.
  const std::string cert = Signed(csr, -std::chrono::hours(20), std::chrono::hours(4));
  ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, 2, Answer(cert)));
  EXPECT_TRUE(conn->ReadUntilClose());

  nlohmann::json info;
  conn = GreetWithOffer(&info);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->PeerSerial(), net::ReadCertificateInfo(cert)->serial);
  EXPECT_FALSE(info.contains("cert_retry_at")) << info.dump();
  ExpectPong(*conn, 3);  // no second renewal at once
  ahead_ = std::chrono::minutes(11);
  PongAndRequest(*conn, 4, 3);  // its own renewal point counts again ten minutes later
  token_.Cancel();
  conn->Close();
  Wait(run);
  EXPECT_EQ(LogLines("client: renewed certificate kept").size(), 1u);
}

// A workstation whose clock is slow: an answer refused for its dates alone says how far the
// clock is off; with the server's time in the answer, that time judges the dates.
TEST_F(RenewalTest, ASlowClockAndTheServersTime) {
  ahead_ = -std::chrono::minutes(10);
  auto attempt = StartAttempt();
  CancelOnExit cancel{token_};
  nlohmann::json info;
  auto conn = GreetWithOffer();
  ASSERT_TRUE(conn);
  struct Case {
    bool server_time;
    bool kept;
  };
  uint32_t seq = 1;
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.server_time);
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RENEW_NOW, 0));
    std::string refused;
    nlohmann::json answer{{"certificate", Signed(ReadRequest(*conn, seq, &refused))}};
    if (c.server_time) {
      answer["server_time"] = base::text::UtcTime(std::chrono::system_clock::now());
    }
    ASSERT_TRUE(conn->WriteFrame(protocol::CERT_RESPONSE, seq++, answer.dump()));
    if (c.kept) {
      EXPECT_TRUE(conn->ReadUntilClose());
    } else {
      ExpectPong(*conn, 9);
    }
  }
  Wait(attempt);
  // Nine minutes, less the moments between signing and checking (seconds on a loaded machine).
  const auto skew = LogLines("client: certificate renewal: the new certificate's notBefore ");
  ASSERT_EQ(skew.size(), 1u) << testing::PrintToString(log_.Messages());
  EXPECT_TRUE(std::regex_search(skew[0], std::regex(" is (8m5\\ds|9m0s) ahead of this "
                                                    "workstation's clock \\(")))
      << skew[0];
  EXPECT_EQ(LogLines("client: renewed certificate kept").size(), 1u);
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
