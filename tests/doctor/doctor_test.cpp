// print-agent-doctor's checks, each against the real thing: generated certificates, a TLS
// server, a private cupsd, folders and a launch agent's property list in a fake home.
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "doctor/checks.h"
#include "doctor/report.h"
#include "net/identity.h"
#include "print/fake_tools.h"
#include "service/launch_agent.h"
#include "storage/folder_lock.h"
#include "storage/renewed_pair.h"
#include "support/cups_server.h"
#include "support/stalled_listener.h"
#include "support/test_util.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

namespace {

using doctor::Check;
using doctor::Level;
using print_test::ScopedEnv;
using testing_util::TempDir;
using testing_util::WriteFile;

// The path with its symbolic links resolved, or `p` unchanged when that fails, for example because
// nothing exists there.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The check called `name`, or a FAIL saying it is missing.
Check Find(const std::vector<Check>& checks, const std::string& name) {
  // The first match wins if a name occurs twice. For a name that is absent, the text "(no such
  // check)" tells the result from a check that ran and failed.
  for (const Check& c : checks) {
    if (c.name == name) return c;
  }
  return {name, Level::kFail, "(no such check)", ""};
}

// All checks as the doctor's own text report, for failure messages. "test" and "-" merely fill the
// places of the version and the configuration path.
std::string Describe(const std::vector<Check>& checks) {
  return doctor::FormatText(checks, "test", "-");
}

// `pem_key` re-encoded with a pass phrase: PKCS#8 "ENCRYPTED PRIVATE KEY", or the traditional
// form with "Proc-Type: 4,ENCRYPTED" headers.
std::string EncryptKey(const std::string& pem_key, bool pkcs8) {
  // This BIO reads straight from the memory of pem_key and copies nothing. The unique_ptrs call
  // OpenSSL's free functions on every way out.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem_key.data(), static_cast<int>(pem_key.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  char pass[] = "secret";
  // Both forms use the same cipher and a pass phrase of 6 characters; only the container differs.
  // The doctor has to recognise each of them as encrypted.
  int ok = pkcs8 ? PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), pass, 6,
                                                 nullptr, nullptr)
                 : PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), EVP_aes_256_cbc(),
                                                        reinterpret_cast<unsigned char*>(pass), 6,
                                                        nullptr, nullptr);
  // EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  // The bytes belong to `out` and go with it, so the function returns a copy.
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Base of the tests that need files. gtest builds a new object for each test, so each has a temp
// folder of its own, and a test usually takes Config(), changes the one setting it is about and
// hands the result to a check.
class DoctorTest : public ::testing::Test {
 protected:
  // A configuration as Load leaves it, with the shared, valid TLS files.
  config::Config Config() const {
    // The server address is a placeholder that tests with a server replace. The temp folder is
    // only named, not created, so a test that needs it has to make it.
    const testing_util::TestCerts& certs = testing_util::SharedCerts();
    config::Config cfg;
    cfg.Server.Address = "127.0.0.1:1";
    cfg.Server.ClientKey = "k";
    cfg.TLS.CertFile = certs.client.cert;
    cfg.TLS.KeyFile = certs.client.key;
    cfg.TLS.CAFile = certs.ca_cert;
    cfg.Storage.TempDir = dir_ + "/spool";
    return cfg;
  }

  // Returns the full path, so the call can stand where a configuration value is set. Writing the
  // same name again replaces the file, which the table loops use to reuse cert.pem and key.pem.
  std::string Write(const std::string& name, const std::string& text) const {
    WriteFile(dir_ + "/" + name, text, 0600);
    return dir_ + "/" + name;
  }

  // Has to stay in front of dir_: members are initialised in the order of their declaration, and
  // dir_ is computed from tmp_.
  TempDir tmp_;
  std::string dir_ = RealPath(tmp_.path());
};

// Each row writes a certificate, a key and a CA file, runs all TLS file checks and looks at the
// single check the row names. The other checks may well fail in the same row.
TEST_F(DoctorTest, TLSFiles) {
  testing_util::CertAuthority ca("Doctor CA");
  // A valid client certificate's options with one change applied, so a row shows only what is
  // different about it.
  auto client = [](auto change) {
    testing_util::CertOptions o;
    o.common_name = "ws-1";
    o.server_auth = false;
    o.client_auth = true;
    change(o);
    return o;
  };
  const auto good = ca.Issue(client([](auto&) {}));
  // Same CA and same name as `good`, but with another key: the material for the row where key and
  // certificate do not belong together.
  const auto other = ca.Issue(client([](auto&) {}));
  const std::string ca_file = Write("ca.pem", ca.cert_pem());

  // The "CA count" row puts a line of junk between two copies of the CA certificate: text outside
  // the PEM blocks is skipped and both copies count. The CA file of the row without a certificate
  // holds a private key, which is valid PEM but no certificate.
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string check;
    Level level;
    std::string found;  // a pattern for a part of what the check reports
  } cases[] = {
      {"all good", good.cert, good.key, ca.cert_pem(), "client key", Level::kOk, "matches"},
      {"good certificate", good.cert, good.key, ca.cert_pem(), "client certificate", Level::kOk,
       "CN=ws-1 expires in 36[45] days \\(\\d{4}-\\d\\d-\\d\\d\\)"},
      {"usage", good.cert, good.key, ca.cert_pem(), "client cert usage", Level::kOk,
       "allows TLS client authentication"},
      {"CA count", good.cert, good.key, ca.cert_pem() + "junk\n" + ca.cert_pem(), "CA certificate",
       Level::kOk, "2 certificates read; first to expire: CN=Doctor CA"},
      {"encrypted PKCS#8 key", good.cert, EncryptKey(good.key, true), ca.cert_pem(), "client key",
       Level::kFail, "is encrypted"},
      {"encrypted traditional key", good.cert, EncryptKey(good.key, false), ca.cert_pem(),
       "client key", Level::kFail, "is encrypted"},
      {"key of another certificate", good.cert, other.key, ca.cert_pem(), "client key",
       Level::kFail, "private key does not match public key"},
      {"expired",
       ca.Issue(client([](auto& o) {
           // Offsets from now: valid from 48 hours ago until 24 hours ago. The certificate is
           // issued anew and does not belong to good.key, which does not matter here because the
           // row looks only at the certificate's dates.
           o.not_before = -std::chrono::hours(48);
           o.not_after = -std::chrono::hours(24);
         }))
           .cert,
       good.key, ca.cert_pem(), "client certificate", Level::kFail, "CN=ws-1 expired on"},
      {"expires soon",
       ca.Issue(client([](auto& o) { o.not_after = std::chrono::hours(24 * 10); })).cert, good.key,
       ca.cert_pem(), "client certificate", Level::kWarn, "expires in (9|10) days"},
      {"not yet valid",
       ca.Issue(client([](auto& o) { o.not_before = std::chrono::hours(24); })).cert, good.key,
       ca.cert_pem(), "client certificate", Level::kFail, "is not valid before"},
      {"no client-auth usage",
       ca.Issue(client([](auto& o) {
           // A server certificate, valid in time and properly signed, that lacks only the usage a
           // client needs.
           o.server_auth = true;
           o.client_auth = false;
         }))
           .cert,
       good.key, ca.cert_pem(), "client cert usage", Level::kFail,
       "does not allow TLS client authentication"},
      {"CA file without a certificate", good.cert, good.key, good.key, "CA certificate",
       Level::kFail, "failed to parse CA cert from"},
      {"no certificate", "text", good.key, ca.cert_pem(), "client certificate", Level::kFail,
       "holds no PEM certificate"},
  };
  // The files are rewritten for each row, so no row depends on the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Config();
    cfg.TLS.CertFile = Write("cert.pem", c.cert);
    cfg.TLS.KeyFile = Write("key.pem", c.key);
    cfg.TLS.CAFile = Write("ca.pem", c.ca);
    std::vector<Check> checks = doctor::CheckTLSFiles(cfg);
    Check got = Find(checks, c.check);
    EXPECT_EQ(got.level, c.level) << Describe(checks);
    // `found` is a regular expression that may match anywhere in the text. A literal parenthesis
    // is therefore escaped in the table, and "36[45] days" allows for the part of a day that has
    // passed since the certificate was issued.
    EXPECT_TRUE(std::regex_search(got.found, std::regex(c.found))) << Describe(checks);
    // A warning or a failure has to say what to do about it.
    if (c.level != Level::kOk) {
      EXPECT_FALSE(got.fix.empty());
    }
  }

  // Missing files are named by the agent's own check, each of them; what is there is still
  // looked at.
  config::Config cfg = Config();
  // Two problems at once, a key that is missing and a folder in place of the CA file. Both must be
  // reported, and the certificate, which is in order, must still be checked.
  cfg.TLS.KeyFile = dir_ + "/none.key";
  cfg.TLS.CAFile = dir_;
  std::vector<Check> checks = doctor::CheckTLSFiles(cfg);
  EXPECT_EQ(Find(checks, "client key").found, "client key not found at " + dir_ + "/none.key");
  EXPECT_EQ(Find(checks, "CA certificate").found,
            "CA certificate path points to a directory, not a file: " + dir_);
  EXPECT_EQ(Find(checks, "client certificate").level, Level::kOk);
  // Starts again from a valid configuration. Now the certificate is missing and the key is
  // encrypted: the key must be looked at even though there is no certificate to compare it with.
  cfg = Config();
  cfg.TLS.CertFile = dir_ + "/none.pem";
  cfg.TLS.KeyFile = Write("key.pem", EncryptKey(good.key, true));
  checks = doctor::CheckTLSFiles(cfg);
  EXPECT_EQ(Find(checks, "client certificate").found,
            "client certificate not found at " + dir_ + "/none.pem");
  EXPECT_EQ(Find(checks, "client key").level, Level::kFail) << Describe(checks);
}

// The TLS files are read as the doctor reads every file (it may run as root on a user's
// configuration): a FIFO, a device or a file over 1 MiB is a failed check at once, named, never
// a wait for a writer or a read without end; and the server check, which builds the agent's TLS
// set-up from the same files, does not contact the server. A CA bundle of some hundred KiB is
// read as usual.
TEST_F(DoctorTest, TLSFilesThatAreNoPemFiles) {
  const testing_util::TestCerts& certs = testing_util::SharedCerts();
  const std::string fifo = dir_ + "/client.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit: 1048576 + 1 = 1048577, the number the expected text gives.
  const std::string large = Write("large.pem", std::string(doctor::kMaxFileSize + 1, 'x'));
  // The same certificate over and over until the text reaches 300 * 1024 = 307200 bytes, which is
  // large for a PEM file but under the limit.
  std::string bundle;
  while (bundle.size() < 300 * 1024) bundle += testing_util::ReadFile(certs.ca_cert);
  const std::string many = Write("bundle.pem", bundle);
  // The values are used as indexes into names[] and paths[] below, so all three must keep the same
  // order.
  enum Which { kCert, kKey, kCA };
  struct Case {
    const char* name;
    Which which;
    std::string path;
    std::string found;  // the check's finding, exactly; "" for an ok
  } cases[] = {
      {"FIFO", kCert, fifo, fifo + ": not a regular file"},
      {"device", kKey, "/dev/zero", "/dev/zero: not a regular file"},
      {"too large", kCA, large, large + ": file is larger than 1 MiB (1048577 bytes)"},
      {"directory", kCA, dir_, "CA certificate path points to a directory, not a file: " + dir_},
      {"a large CA bundle", kCA, many, ""},
  };
  const char* names[] = {"client certificate", "client key", "CA certificate"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Config();
    // Pointers into this row's own configuration, so the path of one file is replaced and the
    // other two stay valid.
    std::string* paths[] = {&cfg.TLS.CertFile, &cfg.TLS.KeyFile, &cfg.TLS.CAFile};
    *paths[c.which] = c.path;
    doctor::Options options;
    // Keeps the attempt short in the row with the large bundle, where the files are good and the
    // server check goes on to dial.
    options.dial_timeout = std::chrono::milliseconds(2000);
    // The checks run on another thread so that one that blocks, say on the FIFO, is noticed here.
    // The thread uses cfg and options by reference, and get() below waits for it before they go
    // out of scope.
    auto run = std::async(std::launch::async, [&] {
      std::vector<Check> checks = doctor::CheckTLSFiles(cfg);
      for (Check& s : doctor::CheckServer(cfg, options)) checks.push_back(std::move(s));
      return checks;
    });
    // Far longer than the dial timeout of 2 s, so only a check that hangs gets this far.
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the checks did not end within 20 s";
      // The destructor of a future from std::async waits for its thread, so leaving the test
      // normally would hang as well.
      std::abort();  // the thread cannot be abandoned safely
    }
    std::vector<Check> checks = run.get();
    Check got = Find(checks, names[c.which]);
    Check server = Find(checks, "server");
    // The large bundle: the file check passes. Whether the dial succeeds is not asked, only that
    // the doctor got past building the TLS set-up.
    if (c.found.empty()) {
      EXPECT_EQ(got.level, Level::kOk) << Describe(checks);
      EXPECT_TRUE(got.found.find("certificates read") != std::string::npos) << got.found;
      EXPECT_EQ(server.found.find("not contacted"), std::string::npos) << server.found;
      continue;
    }
    EXPECT_EQ(got.level, Level::kFail) << Describe(checks);
    EXPECT_EQ(got.found, c.found);
    EXPECT_FALSE(got.fix.empty());
    EXPECT_EQ(server.level, Level::kFail) << Describe(checks);
    // The prefix shows that the check stopped while it built the TLS configuration, before any
    // connection.
    EXPECT_TRUE(server.found.starts_with("not contacted: build TLS config: ")) << server.found;
  }
}

TEST_F(DoctorTest, ServerHandshakeAndItsFailures) {
  const testing_util::TestCerts& certs = testing_util::SharedCerts();
  // A server that works with the shared certificates, with one change per row.
  auto options = [&](auto change) {
    testing_util::TlsServerOptions o;
    o.cert_file = certs.server.cert;
    o.key_file = certs.server.key;
    o.client_ca_file = certs.ca_cert;
    change(o);
    return o;
  };
  // Apart from the good one, each row breaks a single thing on the server's side: its CA, its
  // dates, its host name, its protocol version or the CA it accepts clients from. The doctor's own
  // files stay valid throughout.
  struct Case {
    const char* name;
    testing_util::TlsServerOptions server;
    Level level;
    std::string found;
  } cases[] = {
      {"good", options([](auto&) {}), Level::kOk, "TLS 1.3 handshake with"},
      {"unknown CA", options([&](auto& o) {
         o.cert_file = certs.server_other_ca.cert;
         o.key_file = certs.server_other_ca.key;
       }),
       Level::kFail, "failed to verify certificate"},
      {"expired", options([&](auto& o) {
         o.cert_file = certs.server_expired.cert;
         o.key_file = certs.server_expired.key;
       }),
       Level::kFail, "certificate has expired"},
      {"wrong host", options([&](auto& o) {
         o.cert_file = certs.server_wrong_host.cert;
         o.key_file = certs.server_wrong_host.key;
       }),
       Level::kFail, "mismatch"},
      {"TLS 1.2 only", options([](auto& o) { o.tls12_only = true; }), Level::kFail,
       "protocol version"},
      {"refuses our certificate", options([&](auto& o) { o.client_ca_file = certs.other_ca_cert; }),
       Level::kFail, "refused this workstation's certificate"},
  };
  doctor::Options opts = doctor::DefaultOptions();
  opts.dial_timeout = std::chrono::seconds(10);
  // In TLS 1.3 the client finishes its handshake before the server has judged the client's
  // certificate. A refusal can therefore arrive after an apparently good handshake, and the doctor
  // has to wait a moment for it.
  opts.refusal_wait = std::chrono::milliseconds(500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testing_util::TlsServer::Start(c.server);
    ASSERT_TRUE(server) << server.error().message();
    // Starts as an error, so a connection that was never accepted shows up as one below.
    base::Result<std::unique_ptr<testing_util::ServerConn>> conn = base::Error("no accept");
    // The handshake needs both sides at the same time: the server accepts here while CheckServer
    // connects on the test's own thread.
    std::thread accept([&] { conn = (*server)->Accept(); });
    config::Config cfg = Config();
    cfg.Server.Address = (*server)->address();
    std::vector<Check> checks = doctor::CheckServer(cfg, opts);
    // Comes before the assertions for two reasons: `conn` is written by the other thread until
    // then, and a failed ASSERT returns from the test, where destroying a thread that was not
    // joined ends the program.
    accept.join();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].level, c.level) << Describe(checks);
    EXPECT_NE(checks[0].found.find(c.found), std::string::npos) << Describe(checks);
    if (c.level == Level::kOk) {
      // A handshake and nothing more: no frame reached the server.
      ASSERT_TRUE(conn) << conn.error().message();
      // Reads until the doctor closes the connection; an empty string means it sent no application
      // data.
      auto rest = (*conn)->ReadUntilClose();
      ASSERT_TRUE(rest) << rest.error().message();
      EXPECT_EQ(*rest, "");
    }
  }

  // Nothing listening, nothing answering in time, and no contact at all.
  config::Config cfg = Config();
  {
    // The server lives only in this block. Its address is kept and the server goes away at the
    // closing brace, which leaves a port that nobody listens on.
    auto server = testing_util::TlsServer::StartDefault();
    ASSERT_TRUE(server);
    cfg.Server.Address = (*server)->address();
  }
  std::vector<Check> checks = doctor::CheckServer(cfg, opts);
  EXPECT_EQ(checks[0].level, Level::kFail);
  EXPECT_NE(checks[0].found.find("connection refused"), std::string::npos) << Describe(checks);

  // A peer that never completes a handshake, so only the timeout can end the check. 300 ms appear
  // in the message as 0.3 s.
  testing_util::StalledListener stalled;
  cfg.Server.Address = stalled.address();
  opts.dial_timeout = std::chrono::milliseconds(300);
  checks = doctor::CheckServer(cfg, opts);
  EXPECT_EQ(checks[0].level, Level::kFail);
  EXPECT_EQ(checks[0].found, "no TLS connection to " + stalled.address() + " within 0.3 s");

  // The address is still that of the stalled listener, yet the result is ok: with the network
  // turned off no contact is attempted.
  opts.network = false;
  checks = doctor::CheckServer(cfg, opts);
  EXPECT_EQ(checks[0].level, Level::kOk);
  EXPECT_EQ(checks[0].found, "not contacted (-no-network)");
}

// After a rollout the bootstrap certificate has expired and the agent uses its renewed pair: the
// doctor checks that pair, for the files and for the server, and the expired bootstrap beside it
// is a note. A renewed pair that expired is a FAIL of its own.
TEST_F(DoctorTest, AnExpiredBootstrapBesideAValidRenewedPair) {
  // Two CAs are in play. The shared one signed the server's certificate and stays in
  // cfg.TLS.CAFile; the one made here signs the client certificates, and the server is given it to
  // check them.
  const testing_util::TestCerts& certs = testing_util::SharedCerts();
  testing_util::CertAuthority ca("Doctor client CA");
  const std::string client_ca = Write("client-ca.pem", ca.cert_pem());
  // Both ends of the validity are offsets from now, negative for the past.
  auto issue = [&](std::chrono::hours from, std::chrono::hours to) {
    testing_util::CertOptions o;
    o.common_name = "ws-1";
    o.server_auth = false;
    o.client_auth = true;
    o.not_before = from;
    o.not_after = to;
    return ca.Issue(o);
  };
  // Valid from 20 days ago until 6 days ago. Both rows use this pair as the configured one.
  const auto bootstrap = issue(-std::chrono::hours(24 * 20), -std::chrono::hours(24 * 6));
  config::Config cfg = Config();
  cfg.TLS.CertFile = Write("client.pem", bootstrap.cert);
  cfg.TLS.KeyFile = Write("client.key", bootstrap.key);
  // The renewed pair is valid from 2 days ago, and the row says until when: another 10 days, or an
  // hour ago.
  struct Case {
    std::string name;
    std::chrono::hours renewed_until;
    Level renewed_level;
    Level server_level;
  };
  const Case cases[] = {
      {"renewed pair valid", std::chrono::hours(24 * 10), Level::kOk, Level::kOk},
      {"renewed pair expired too", -std::chrono::hours(1), Level::kFail, Level::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the pair that the row before has stored, which would otherwise still be there to
    // choose from.
    std::filesystem::remove_all(cfg.Storage.TempDir);
    const auto renewed = issue(-std::chrono::hours(24 * 2), c.renewed_until);
    // Read from the certificate itself. The same serial is then expected in the doctor's text and
    // in what the server saw.
    const std::string serial = net::ReadCertificateInfo(renewed.cert)->serial;
    ASSERT_TRUE(storage::KeepRenewedPair(cfg.Storage.TempDir, {serial, renewed.cert, renewed.key}));

    std::vector<Check> checks = doctor::CheckTLSFiles(cfg);
    if (c.renewed_level == Level::kOk) {
      // The configured certificate expired 6 days ago and is still reported as ok, with a note
      // that names the certificate used in its place.
      Check configured = Find(checks, "client certificate");
      EXPECT_EQ(configured.level, Level::kOk) << Describe(checks);
      EXPECT_TRUE(
          configured.found.ends_with("; not in use: the agent uses its renewed "
                                     "certificate " +
                                     serial))
          << configured.found;
      EXPECT_EQ(Find(checks, "renewed certificate").level, Level::kOk) << Describe(checks);
    } else {
      // Nothing valid is left: the configured certificate is what the agent would try.
      EXPECT_EQ(Find(checks, "client certificate").level, Level::kFail) << Describe(checks);
    }

    testing_util::TlsServerOptions so{certs.server.cert, certs.server.key, client_ca};
    auto server = testing_util::TlsServer::Start(so);
    ASSERT_TRUE(server) << server.error().message();
    base::Result<std::unique_ptr<testing_util::ServerConn>> conn = base::Error("no accept");
    // Accepts on another thread while the doctor connects, joined before the first assertion, as
    // in the handshake test above.
    std::thread accept([&] { conn = (*server)->Accept(); });
    cfg.Server.Address = (*server)->address();
    doctor::Options opts = doctor::DefaultOptions();
    opts.refusal_wait = std::chrono::milliseconds(500);
    std::vector<Check> server_checks = doctor::CheckServer(cfg, opts);
    accept.join();
    ASSERT_EQ(server_checks.size(), 1u);
    EXPECT_EQ(server_checks[0].level, c.server_level) << Describe(server_checks);
    if (c.server_level == Level::kOk) {
      EXPECT_NE(server_checks[0].found.find("with the renewed certificate " + serial),
                std::string::npos)
          << server_checks[0].found;
      ASSERT_TRUE(conn) << conn.error().message();
      // The server's view: the renewed certificate was really presented during the handshake and
      // not merely named in the report.
      EXPECT_EQ((*conn)->PeerSerial(), serial);
    }
  }
}

// Finds a CUPS administration tool (they live in /usr/sbin, which need not be on PATH).
std::string CupsTool(const std::string& name) {
  // Searches a fixed list of folders and falls back to the bare name if the tool is in none of
  // them.
  auto found = base::process::LookPathIn(name, "/usr/sbin:/usr/bin:/sbin:/bin");
  return found ? *found : name;
}

// Each printer's capabilities on a line of its own; a saved PPD option that decides for every
// job what a server would ask is a warning, with the command that removes it.
TEST_F(DoctorTest, CapabilitiesAndSavedOptionsThatDecideForEveryJob) {
  // Shared gives the cupsd that the CUPS tests have in common, or null with the reason in `why`,
  // in which case the test is skipped.
  std::string why;
  testing_util::CupsServer* cups = testing_util::CupsServer::Shared(&why);
  if (!cups) GTEST_SKIP() << why;
  // AddSavingQueue returns an error text; an empty one means that the queue was made.
  ASSERT_EQ(cups->AddSavingQueue("Duplex_Lab"), "");
  // Gives the queue the PPD from the test data, whose duplex unit and two trays are what the
  // capabilities line is expected to list.
  ASSERT_TRUE(base::process::Run(CupsTool("lpadmin"),
                                 {"-p", "Duplex_Lab", "-P",
                                  testing_util::SourceDir() + "/tests/data/duplex-tray.ppd"})
                  .status);
  config::Config cfg = Config();
  config::PrinterConfig p;
  p.ID = "lab";
  // Written in lower case on purpose: the queue is found regardless of case, and the check bears
  // the queue's own spelling, Duplex_Lab.
  p.SystemName = "duplex_lab";
  cfg.Printers = {p};
  // Saved options live in ~/.cups/lpoptions: a private home, read by threads of their own.
  TempDir home;
  ScopedEnv env("HOME", home.path());
  std::vector<Check> checks;
  // A new thread holds no thread-local state from earlier work in this process, so HOME is looked
  // at anew. It is joined at once, so nothing runs side by side.
  std::thread([&] { checks = doctor::CheckCapabilities(cfg); }).join();
  ASSERT_EQ(checks.size(), 1u) << Describe(checks);
  EXPECT_EQ(checks[0].name, "capabilities Duplex_Lab");
  EXPECT_EQ(checks[0].level, Level::kOk);
  EXPECT_NE(checks[0].found.find("sides one-sided/two-sided-long-edge/two-sided-short-edge"),
            std::string::npos)
      << checks[0].found;
  EXPECT_NE(checks[0].found.find("media-source auto/tray-1/tray-2"), std::string::npos)
      << checks[0].found;

  // Saves an option in the private home. From then on it applies to every job on this queue, which
  // turns the same check from ok into a warning.
  ASSERT_TRUE(base::process::Run("lpoptions", {"-p", "Duplex_Lab", "-o", "Duplex=None"}).status);
  std::thread([&] { checks = doctor::CheckCapabilities(cfg); }).join();
  ASSERT_EQ(checks.size(), 1u) << Describe(checks);
  EXPECT_EQ(checks[0].level, Level::kWarn);
  EXPECT_TRUE(checks[0].found.ends_with("whatever a server asks: sides: Duplex=None"))
      << checks[0].found;
  // Of the three values for sides listed before, only one-sided is left, because the saved
  // Duplex=None overrides a server's choice.
  EXPECT_NE(checks[0].found.find("sides one-sided;"), std::string::npos) << checks[0].found;
  EXPECT_EQ(checks[0].fix,
            "remove them if the server is to choose: lpoptions -p Duplex_Lab -r Duplex");
}

// The rule under test: a configured name selects the first queue, in the order CUPS lists them,
// whose name contains it, whatever the case. An exact match has no priority.
TEST_F(DoctorTest, PrintersAsTheQueueNameRulePicksThem) {
  std::string why;
  testing_util::CupsServer* cups = testing_util::CupsServer::Shared(&why);
  if (!cups) GTEST_SKIP() << why;
  // Fixes the language of the CUPS tools' output, which otherwise follows the locale of the
  // machine.
  ScopedEnv c_locale("LC_ALL", "C");
  // Front_Office is listed before Office, so "Office" finds it first.
  ASSERT_EQ(cups->AddSavingQueue("Front_Office"), "");
  ASSERT_EQ(cups->AddSavingQueue("Paused"), "");
  // Stops the queue from printing while it still accepts jobs. Rejecting is the opposite case, a
  // queue that takes no jobs.
  ASSERT_EQ(base::process::Run(CupsTool("cupsdisable"), {"Paused"}).status.has_value(), true);

  // "ffice" is contained in three names and selects the first. "Office" is a queue of its own, but
  // Front_Office comes earlier and contains it, hence the warning. "Office_Color" is contained in
  // no other name and is ok.
  struct Case {
    std::string system_name;
    Level level;
    std::string found;
  } cases[] = {
      {"Office", Level::kWarn,
       "-> Front_Office, the first queue whose name contains it, not the queue Office"},
      {"Office_Color", Level::kOk, "-> Office_Color, accepting and enabled"},
      {"ffice", Level::kWarn,
       "-> Front_Office, the first of 3 matching queues (Front_Office, Office, Office_Color)"},
      {"paused", Level::kFail, "-> Paused, which is disabled (paused)"},
      {"Rejecting", Level::kFail, "-> Rejecting, which rejects jobs"},
      {"Nowhere", Level::kFail, "no CUPS queue name contains \"Nowhere\""},
  };
  config::Config cfg = Config();
  // Every name goes in twice, so the 6 rows make 12 printers, for which 6 checks are expected.
  for (const Case& c : cases) {
    config::PrinterConfig p;
    p.ID = "id-" + c.system_name;
    p.SystemName = c.system_name;
    cfg.Printers.push_back(p);
    cfg.Printers.push_back(p);  // a shared system name is checked once
  }
  std::vector<Check> checks = doctor::CheckPrinters(cfg);
  // Checks come in the order of the configuration, so the loop can compare by index once the
  // counts agree.
  ASSERT_EQ(checks.size(), std::size(cases)) << Describe(checks);
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(cases[i].system_name);
    EXPECT_EQ(checks[i].name, "printer " + cases[i].system_name);
    EXPECT_EQ(checks[i].level, cases[i].level) << Describe(checks);
    EXPECT_EQ(checks[i].found, cases[i].found);
  }
  // The check is named after the configured spelling, "paused", but the command needs the queue's
  // real name, Paused.
  EXPECT_EQ(Find(checks, "printer paused").fix, "cupsenable Paused");
  EXPECT_EQ(Find(checks, "printer Rejecting").fix, "cupsaccept Rejecting");

  // Without lpstat the agent prints on the names as written: one warning says so.
  print_test::FakeTools no_tools;
  // With the fake tools in place lpstat is not found on the search path. The six results give way
  // to one warning, since no name can be resolved without the list of queues.
  checks = doctor::CheckPrinters(cfg);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].name, "lpstat");
  EXPECT_EQ(checks[0].level, Level::kWarn);
  EXPECT_EQ(checks[0].found, "lpstat -a: exec: \"lpstat\": executable file not found in $PATH");
}

TEST_F(DoctorTest, SofficeWhereTheAgentLooksForIt) {
  // Makes a folder with an executable script called soffice in it. The script does nothing: only
  // where it is found matters.
  auto dir_with_soffice = [this](const std::string& name) {
    std::string d = dir_ + "/" + name;
    EXPECT_TRUE(base::files::MkdirAll(d, 0755));
    testing_util::WriteScript(d + "/soffice", "exit 0");
    return d;
  };
  const std::string path = dir_with_soffice("path");
  const std::string launchd = dir_with_soffice("launchd");
  const std::string apps = dir_ + "/Applications";
  dir_with_soffice("Applications/LibreOffice.app/Contents/MacOS");
  const std::string none = dir_ + "/none";

  // The first two rows show the order when the launch agent is installed. With a copy in all three
  // places launchd's is reported, and without that one the application bundle comes before this
  // shell's PATH. The next two differ only in `installed`: a copy on PATH alone is a warning when
  // launchd starts the agent and ok when it does not.
  struct Case {
    const char* name;
    std::string path, launchd_path, app_dir;
    bool installed;
    Level level;
    std::string found;
  } cases[] = {
      {"on launchd's path", path, launchd, apps, true, Level::kOk,
       launchd + "/soffice, also on launchd's search path"},
      {"in the application bundle", path, none, apps, true, Level::kOk,
       apps + "/LibreOffice.app/Contents/MacOS/soffice"},
      {"only on this path, launch agent installed", path, none, none, true, Level::kWarn,
       path + "/soffice is on this search path, not on launchd's (" + none + ")"},
      {"only on this path, no launch agent", path, none, none, false, Level::kOk,
       path + "/soffice"},
      {"nowhere", none, none, none, true, Level::kWarn, "not found: .doc and .docx jobs fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH is changed for this row only, and the folders launchd would search come from the
    // options, so an office suite installed on the machine plays no part.
    ScopedEnv env_path("PATH", c.path);
    doctor::Options opts;
    opts.launchd_path = c.launchd_path;
    opts.app_dirs = {c.app_dir};
    std::vector<Check> checks = doctor::CheckSoffice(opts, c.installed);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].level, c.level);
    EXPECT_EQ(checks[0].found, c.found);
  }
}

TEST_F(DoctorTest, FoldersAndLogFile) {
  // Three files in the temp folder, two of which have the xfer- prefix of an unfinished transfer.
  // Only those two are counted; job.pdf is not.
  ASSERT_TRUE(base::files::MkdirAll(dir_ + "/spool", 0755));
  WriteFile(dir_ + "/spool/xfer-123", "half");
  WriteFile(dir_ + "/spool/xfer-456", "half");
  WriteFile(dir_ + "/spool/job.pdf", "whole");
  WriteFile(dir_ + "/plain", "");

  // A folder that is missing is fine as long as it can be made. A file in its place, or a file
  // somewhere along the path as in "plain/spool", is a failure, and so is an empty setting.
  struct Case {
    std::string temp_dir;
    Level level;
    std::string found;
  } cases[] = {
      {dir_ + "/spool", Level::kOk, dir_ + "/spool, writable, 2 left-over xfer- files"},
      {dir_ + "/new/spool", Level::kOk,
       dir_ + "/new/spool does not exist yet; the agent will create it"},
      {dir_ + "/plain", Level::kFail, dir_ + "/plain is not a folder"},
      {dir_ + "/plain/spool", Level::kFail, dir_ + "/plain/spool: not a directory"},
      {"", Level::kFail, "storage.temp_dir is not set: every transfer fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temp_dir);
    config::Config cfg = Config();
    cfg.Storage.TempDir = c.temp_dir;
    std::vector<Check> checks = doctor::CheckFolders(cfg);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].level, c.level);
    EXPECT_EQ(checks[0].found, c.found);
  }
  // With a save folder configured there is a second check beside the one for the temp folder.
  config::Config cfg = Config();
  cfg.Storage.TransferDir = dir_ + "/received";
  std::vector<Check> checks = doctor::CheckFolders(cfg);
  EXPECT_EQ(Find(checks, "save folder").found,
            dir_ + "/received does not exist yet; the agent will create it");

  // The log file, resolved against the configuration's folder as the agent does.
  struct LogCase {
    std::string log_file;
    bool installed;
    Level level;
    std::string found;
  } log_cases[] = {
      {"", false, Level::kOk, "not set: the log goes to standard error only"},
      {"", true, Level::kWarn, "logging.log_file is not set, and launchd discards standard error"},
      {"agent.log", true, Level::kOk, dir_ + "/agent.log, created at start (mode 0640)"},
      {"plain", true, Level::kOk, dir_ + "/plain, appended to"},
      {"logs/agent.log", true, Level::kFail,
       dir_ + "/logs/agent.log: folder " + dir_ + "/logs does not exist"},
      {"spool", true, Level::kFail, dir_ + "/spool is a folder"},
  };
  doctor::Options opts;
  // Only the folder of this path matters here, as the base for relative log files. The
  // configuration file itself is not created in this test.
  opts.config_path = dir_ + "/config.toml";
  for (const LogCase& c : log_cases) {
    SCOPED_TRACE(c.log_file);
    cfg.Logging.LogFile = c.log_file;
    checks = doctor::CheckConfigPath(opts, cfg, c.installed);
    EXPECT_EQ(Find(checks, "config path").level, Level::kOk);
    EXPECT_EQ(Find(checks, "log file").level, c.level);
    EXPECT_EQ(Find(checks, "log file").found, c.found);
  }
  // The fix for a missing log folder is a command that works as pasted; a path written with
  // "~" never gets one, since cleaning up a folder named "~" with rm -rf ~ deletes the home.
  ScopedEnv home("HOME", "/Users/u");
  // The folder with a space in its name is quoted, since the shell would otherwise make two
  // folders. For "~/..." the full path can be built from HOME; for "~bob/..." there is no such
  // path to offer, so the advice ends earlier.
  struct FixCase {
    std::string log_file, fix;
  } fix_cases[] = {
      {"logs/agent.log", "create the folder: mkdir -p " + dir_ + "/logs"},
      {"my logs/agent.log", "create the folder: mkdir -p '" + dir_ + "/my logs'"},
      {"~/Library/Logs/print-agent.log",
       "`~` is not expanded: write the full path, such as /Users/u/Library/Logs/print-agent.log"},
      {"~bob/agent.log", "`~` is not expanded: write the full path"},
  };
  for (const FixCase& c : fix_cases) {
    cfg.Logging.LogFile = c.log_file;
    Check log = Find(doctor::CheckConfigPath(opts, cfg, true), "log file");
    EXPECT_EQ(log.level, Level::kFail) << c.log_file;
    EXPECT_EQ(log.fix, c.fix);
  }
  // Of the three paths set here two start with "~", so two checks are expected, in the order temp
  // folder, status file.
  config::Config written;
  written.Storage.TempDir = "~/spool";
  written.Status.File = "~/status.json";
  written.Storage.TransferDir = "saved/~";  // only a leading "~" is a likely mistake
  checks = doctor::CheckTildePaths(written);
  ASSERT_EQ(checks.size(), 2u) << Describe(checks);
  EXPECT_EQ(checks[0].level, Level::kWarn);
  EXPECT_EQ(checks[0].found,
            "storage.temp_dir = \"~/spool\" is taken as a folder named \"~\", not the home folder");
  EXPECT_EQ(checks[0].fix, "`~` is not expanded: write the full path, such as /Users/u/spool");
  // "status.file = " is 14 characters long.
  EXPECT_EQ(checks[1].found.substr(0, 14), "status.file = ");

  // A relative path is what -install would write into the launch agent.
  opts.config_path = "config.toml";
  // Relative is a warning while no launch agent is installed and ok afterwards. The path an
  // installed agent was given is judged by CheckLaunchAgent instead.
  EXPECT_EQ(Find(doctor::CheckConfigPath(opts, cfg, false), "config path").level, Level::kWarn);
  EXPECT_EQ(Find(doctor::CheckConfigPath(opts, cfg, true), "config path").level, Level::kOk);

  // Looking changed nothing.
  EXPECT_FALSE(testing_util::Exists(dir_ + "/new"));
  // The row with agent.log promised that the file would be created at start; that is the agent's
  // doing, not the doctor's.
  EXPECT_FALSE(testing_util::Exists(dir_ + "/agent.log"));
  // The full listing also shows that the test for a writable folder left nothing behind.
  EXPECT_EQ(testing_util::ListDir(dir_ + "/spool"),
            (std::vector<std::string>{"job.pdf", "xfer-123", "xfer-456"}));
}

// Builds a fake home with one launch agent in it and rewrites its property list for each row. The
// program and the -config argument are judged separately, so one can fail while the other is ok.
TEST_F(DoctorTest, LaunchAgentPropertyList) {
  ScopedEnv home("HOME", dir_ + "/home");
  const std::string plist = dir_ + "/home/Library/LaunchAgents/ro.quelbar.printer.plist";
  const std::string config = Write("config.toml", "");
  const std::string agent = dir_ + "/bin/print-agent";
  ASSERT_TRUE(base::files::MkdirAll(dir_ + "/bin", 0755));
  // The script exits with 1, and the rows still expect the program to be ok: the check does not
  // depend on a successful run.
  testing_util::WriteScript(agent, "exit 1");
  doctor::Options opts;
  opts.config_path = config;

#if !defined(__APPLE__)
  // Skipped on macOS, where launchd exists and the check may have something to say even without a
  // property list.
  EXPECT_TRUE(doctor::CheckLaunchAgent(opts).empty());  // no property list, no launchd here
#endif
  // Not installed as long as the property list is missing; the last line of the test asks again
  // once it is there.
  EXPECT_FALSE(doctor::LaunchAgentInstalled());
  ASSERT_TRUE(base::files::MkdirAll(dir_ + "/home/Library/LaunchAgents", 0755));

  // Without -config the agent falls back to config.toml, so that row gives the same finding as the
  // relative one. The folder R&D does not exist, yet the path counts as this file, so ".." is
  // resolved in the text of the path. Its ampersand also has to survive being escaped in XML and
  // read back.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Level program, config;
    std::string found;  // of the config line
  } cases[] = {
      {"as installed with an absolute path",
       {agent, "-config", config},
       Level::kOk,
       Level::kOk,
       "-config " + config + ", this file"},
      {"-config=",
       {agent, "--config=" + config},
       Level::kOk,
       Level::kOk,
       "-config " + config + ", this file"},
      {"relative",
       {agent, "-config", "config.toml"},
       Level::kOk,
       Level::kFail,
       "-config \"config.toml\" is relative: launchd starts the agent in /, where it reads "
       "/config.toml"},
      {"no -config at all",
       {agent},
       Level::kOk,
       Level::kFail,
       "-config \"config.toml\" is relative: launchd starts the agent in /, where it reads "
       "/config.toml"},
      {"another file",
       {agent, "-config", "/etc/other.toml"},
       Level::kOk,
       Level::kWarn,
       "-config \"/etc/other.toml\", not this file"},
      {"a program that is gone",
       {dir_ + "/old/print-agent", "-config", config},
       Level::kFail,
       Level::kOk,
       "-config " + config + ", this file"},
      {"an ampersand in the path",
       {agent, "-config", dir_ + "/R&D/../config.toml"},
       Level::kOk,
       Level::kOk,
       "-config " + dir_ + "/R&D/../config.toml, this file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The property list comes from the service's own writer, so a change in its format is tested
    // against the doctor's reader too.
    WriteFile(plist, service::PlistDocument(service::kLabel, c.args));
    std::vector<Check> checks = doctor::CheckLaunchAgent(opts);
    EXPECT_EQ(Find(checks, "launch agent").found, plist);
    EXPECT_EQ(Find(checks, "agent program").level, c.program) << Describe(checks);
    EXPECT_EQ(Find(checks, "agent config").level, c.config) << Describe(checks);
    EXPECT_EQ(Find(checks, "agent config").found, c.found);
  }
  EXPECT_TRUE(doctor::LaunchAgentInstalled());
}

// Both the agent's own launch agent and the one of brew services start an agent at login.
TEST_F(DoctorTest, TwoInstallsAtOnce) {
  // HOME has to be set first, since the path expected from HomebrewPlists lies below it.
  ScopedEnv home("HOME", dir_ + "/home");
  ASSERT_TRUE(base::files::MkdirAll(dir_ + "/home/Library/LaunchAgents", 0755));
  const std::string own = dir_ + "/home/Library/LaunchAgents/ro.quelbar.printer.plist";
  const std::string brew = dir_ + "/home/Library/LaunchAgents/homebrew.mxcl.print-agent.plist";
  EXPECT_EQ(doctor::HomebrewPlists().front(), brew);

  WriteFile(brew, "<plist/>");
  // A single install is no finding, whichever of the two it is. The files hold only an empty
  // element: that they exist is enough.
  EXPECT_TRUE(doctor::CheckInstalls(doctor::HomebrewPlists()).empty());  // brew's alone
  WriteFile(own, "<plist/>");
  // With both in place there is one warning, and its fix names the command that removes each.
  std::vector<Check> checks = doctor::CheckInstalls(doctor::HomebrewPlists());
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].level, Level::kWarn);
  EXPECT_EQ(checks[0].found,
            "two agents start at login: " + own + " and " + brew + " (brew services)");
  EXPECT_EQ(checks[0].fix, "keep one: print-agent -uninstall, or brew services stop print-agent");
  ::unlink(brew.c_str());
  EXPECT_TRUE(doctor::CheckInstalls(doctor::HomebrewPlists()).empty());  // the agent's alone
}

// The running agent as its status file tells it.
TEST_F(DoctorTest, TheAgentFromItsStatusFile) {
  config::Config cfg = Config();
  // With neither a status file configured nor a temp folder that an agent could have locked, there
  // is nothing to report.
  EXPECT_TRUE(doctor::CheckAgent(cfg).empty());  // no status file configured
  cfg.Status.File = dir_ + "/status.json";

  // A child that ends at once and is waited for gives a pid that really belonged to a process and
  // is now gone. Without the wait it would stay behind as a zombie and still count as existing.
  const pid_t gone = ::fork();
  // _exit, so the child does not run the exit handlers or flush the buffers it has copied from the
  // test process.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The test's own process stands in for a running agent.
  const long alive = ::getpid();
  // A status file as the agent writes it, put together by hand. The strings go in unescaped, so
  // they must not contain quotes or backslashes.
  auto doc = [](long pid, const std::string& state, const std::string& error,
                const std::string& cert_expires) {
    return "{\"version\":\"0.1.0\",\"pid\":" + std::to_string(pid) +
           ",\"started\":\"2026-12-16T09:00:00Z\",\"state\":\"" + state +
           "\",\"since\":\"2026-12-16T09:40:51Z\",\"server\":\"print.example:7443\","
           "\"last_error\":\"" +
           error + "\",\"cert_expires\":\"" + cert_expires + "\"}";
  };
  // 4294967296 is 2 to the power of 32, which becomes 0 when cut to a 32-bit pid. To kill(), 0 and
  // -1 mean groups of processes and would seem to exist, so the doctor has to sort out all three
  // values before asking the system. The report still shows the number as the file gave it.
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    Level level;
    std::string found;
  } cases[] = {
      {"running and connected", doc(alive, "connected", "", ""), Level::kOk,
       "running (pid " + std::to_string(alive) +
           "), connected to print.example:7443 since 2026-12-16 09:40:51 UTC"},
      {"running, not connected", doc(alive, "disconnected", "dial: connection refused", ""),
       Level::kWarn,
       "running (pid " + std::to_string(alive) +
           ") but not connected (disconnected since 2026-12-16 09:40:51 UTC); last error: dial: "
           "connection refused"},
      {"a stale pid", doc(gone, "connected", "", ""), Level::kWarn,
       "not running: pid " + std::to_string(gone) +
           " is gone; it was connected since 2026-12-16 09:40:51 UTC and did not stop cleanly"},
      {"stopped", doc(alive, "stopped", "", ""), Level::kWarn,
       "not running: pid " + std::to_string(alive) + " stopped at 2026-12-16 09:40:51 UTC"},
      {"no file", "", Level::kWarn,
       "not running: there is no status file " + dir_ + "/status.json"},
      {"not a status file", "{\"state\":1", Level::kWarn,
       dir_ + "/status.json is not a status file of print-agent"},
      // kill() would take 0 as "this process group": a pid beyond pid_t must not become it.
      {"a pid beyond pid_t", doc(4294967296L, "connected", "", ""), Level::kWarn,
       "not running: pid 4294967296 is gone; it was connected since 2026-12-16 09:40:51 UTC and "
       "did not stop cleanly"},
      {"pid 0", doc(0, "connected", "", ""), Level::kWarn,
       "not running: pid 0 is gone; it was connected since 2026-12-16 09:40:51 UTC and did not "
       "stop cleanly"},
      {"pid -1", doc(-1, "connected", "", ""), Level::kWarn,
       "not running: pid -1 is gone; it was connected since 2026-12-16 09:40:51 UTC and did not "
       "stop cleanly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(cfg.Status.File.c_str());
    // The file of the row before was removed above, so a row with an empty text really has no
    // status file.
    if (!c.text.empty()) WriteFile(cfg.Status.File, c.text);
    std::vector<Check> checks = doctor::CheckAgent(cfg);
    ASSERT_FALSE(checks.empty());
    // The agent itself is the first check; a certificate or renewal check can only follow it.
    EXPECT_EQ(checks[0].name, "agent");
    EXPECT_EQ(checks[0].level, c.level);
    EXPECT_EQ(checks[0].found, c.found);
  }

  // A FIFO is refused without waiting for a writer.
  ::unlink(cfg.Status.File.c_str());
  // Opening a FIFO for reading normally blocks until a writer comes, so a check that simply opened
  // it would hang the test here.
  ASSERT_EQ(::mkfifo(cfg.Status.File.c_str(), 0600), 0);
  EXPECT_EQ(doctor::CheckAgent(cfg).at(0).found, "not a regular file");
  ::unlink(cfg.Status.File.c_str());

  // An agent holds the temp folder's lock: it runs, whatever the status file says.
  {
    // The rows above ran without this folder, so no lock could affect their results. The lock is
    // held until the end of this block.
    ASSERT_EQ(::mkdir(cfg.Storage.TempDir.c_str(), 0750), 0);
    auto lock = storage::LockTempDir(cfg.Storage.TempDir);
    ASSERT_TRUE(lock) << lock.error().message();
    const std::string held = "running: an agent holds storage.temp_dir " + cfg.Storage.TempDir;
    // A contradiction on purpose: the file says stopped while the lock is held. The lock decides
    // that an agent runs, and the disagreement makes it a warning.
    WriteFile(cfg.Status.File, doc(alive, "stopped", "", ""));
    Check agent = doctor::CheckAgent(cfg).at(0);
    EXPECT_EQ(agent.level, Level::kWarn);
    EXPECT_EQ(agent.found, held + ", but " + cfg.Status.File + " says pid " +
                               std::to_string(alive) + " is stopped");
    // Without a status file there is nothing to contradict the lock, so the same situation is ok.
    config::Config without = cfg;
    without.Status.File.clear();
    std::vector<Check> checks = doctor::CheckAgent(without);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].level, Level::kOk);
    EXPECT_EQ(checks[0].found, held);
  }
  // The same question after the block has ended. The lambda is called on the spot and only makes a
  // copy of the configuration without a status file.
  EXPECT_TRUE(doctor::CheckAgent([&] {
                config::Config c = cfg;
                c.Status.File.clear();
                return c;
              }()).empty());  // the lock went with its descriptor

  // The certificate the running agent uses, from the file's "cert_expires".
  auto in_days = [](int days) {
    // The extra hour keeps the count of whole days stable: 5 days and 1 hour still reads as 5 days
    // after the moments the test takes. For -2 the time is 47 hours ago, still in the past.
    const time_t t = ::time(nullptr) + days * 86400L + 3600;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  };
  // The rows cover a warning in the plural and in the singular ("1 day"), a date far enough away
  // to be ok, and one that has passed.
  struct CertCase {
    int days;
    Level level;
    std::string found;
  } cert_cases[] = {
      {5, Level::kWarn, "the running agent's client certificate expires in 5 days ("},
      {1, Level::kWarn, "the running agent's client certificate expires in 1 day ("},
      {90, Level::kOk, "expires in 90 days ("},
      {-2, Level::kFail, "the running agent's client certificate expired on "},
  };
  for (const CertCase& c : cert_cases) {
    SCOPED_TRACE(c.days);
    const std::string expires = in_days(c.days);
    WriteFile(cfg.Status.File, doc(alive, "connected", "", expires));
    Check cert = Find(doctor::CheckAgent(cfg), "agent certificate");
    EXPECT_EQ(cert.level, c.level);
    EXPECT_EQ(cert.found.substr(0, c.found.size()), c.found);
    // The date itself must appear as well, taken from the first 10 characters of the timestamp.
    EXPECT_NE(cert.found.find(expires.substr(0, 10)), std::string::npos) << cert.found;
  }

  // Certificate renewal, when the running agent's server offers it.
  struct RenewalCase {
    const char* name;
    int not_before_days, expires_days, failures;
    Level level;
    std::string found;
  } renewal_cases[] = {
      {"renewing as it should", -100, 200, 0, Level::kOk,
       "renewed certificate 4F2A, renewed from "},
      {"failing early in its life", -100, 200, 3, Level::kOk, "renewed certificate 4F2A, "},
      {"failing with little left", -300, 40, 3, Level::kWarn,
       "renewal keeps failing (3 in a row) with less than a sixth of the renewed certificate's "
       "lifetime left; last renewal "},
      {"expired", -300, -2, 3, Level::kFail,
       "the renewed certificate 4F2A has expired: it cannot be renewed over the connection"},
  };
  for (const RenewalCase& c : renewal_cases) {
    SCOPED_TRACE(c.name);
    std::string text = doc(alive, "connected", "", in_days(c.expires_days));
    // Takes off the closing brace so that the renewal fields can be added to the same object; the
    // last piece puts it back.
    text.pop_back();
    text += ",\"cert_in_use\":\"renewed\",\"cert_serial\":\"4F2A\",\"cert_not_before\":\"" +
            in_days(c.not_before_days) + "\",\"cert_renew_at\":\"" + in_days(10) +
            "\",\"last_renewal\":\"2026-12-16T09:40:51Z\",\"last_renewal_result\":\"server: "
            "busy\",\"renewal_failures\":" +
            std::to_string(c.failures) + "}";
    WriteFile(cfg.Status.File, text);
    Check renewal = Find(doctor::CheckAgent(cfg), "certificate renewal");
    EXPECT_EQ(renewal.level, c.level);
    EXPECT_EQ(renewal.found.substr(0, c.found.size()), c.found) << renewal.found;
  }
  // Without the offer the agent writes none of it, and the doctor says nothing about it.
  WriteFile(cfg.Status.File, doc(alive, "connected", "", in_days(90)));
  // Goes through all the checks, because the name must not occur at all.
  for (const Check& c : doctor::CheckAgent(cfg)) EXPECT_NE(c.name, "certificate renewal");
}

TEST_F(DoctorTest, AConfigurationThatDoesNotLoadIsTheOnlyFinding) {
  doctor::Options opts = doctor::DefaultOptions();
  // Valid TOML without server.client_key, so it is the validation of the values that fails and not
  // the parser.
  opts.config_path = Write("config.toml", "[server]\naddress = \"a:1\"\n");
  std::vector<Check> checks = doctor::RunChecks(opts);
  // One check and no more: without a configuration there are no paths, printers or server to look
  // at.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].level, Level::kFail);
  EXPECT_EQ(checks[0].found, "config: server.client_key must not be empty");
  EXPECT_EQ(doctor::ExitStatus(checks), 1);
}

TEST(DoctorReport, TextAndJson) {
  // One check of each level. The first has no fix, and the last has quotes in its fix, which the
  // JSON has to escape.
  std::vector<Check> checks = {
      {"config", Level::kOk, "loaded /etc/a.toml", ""},
      {"client key", Level::kFail, "/etc/k.pem is encrypted", "decrypt it"},
      {"log file", Level::kWarn, "not set", "set \"logging.log_file\""},
  };
  // The level and the name are padded to the longest of their column, here "FAIL" and "client
  // key", with two spaces after each. The arrow appears only where there is a fix.
  EXPECT_EQ(doctor::FormatText(checks, "1.2.3", "/etc/a.toml"),
            "print-agent-doctor 1.2.3: /etc/a.toml\n"
            "ok    config      loaded /etc/a.toml\n"
            "FAIL  client key  /etc/k.pem is encrypted -> decrypt it\n"
            "warn  log file    not set -> set \"logging.log_file\"\n");
  // Unlike the text, the JSON keeps an empty fix as "", so every check has the same four fields.
  // The order of the fields is part of the comparison.
  EXPECT_EQ(doctor::FormatJson(checks, "1.2.3", "ws-42.local", "/etc/a.toml"),
            "{\"version\":\"1.2.3\",\"host\":\"ws-42.local\",\"config\":\"/etc/a.toml\","
            "\"checks\":[{\"check\":\"config\",\"status\":\"ok\",\"found\":\"loaded "
            "/etc/a.toml\",\"fix\":\"\"},"
            "{\"check\":\"client key\",\"status\":\"FAIL\",\"found\":\"/etc/k.pem is encrypted\","
            "\"fix\":\"decrypt it\"},"
            "{\"check\":\"log file\",\"status\":\"warn\",\"found\":\"not set\","
            "\"fix\":\"set \\\"logging.log_file\\\"\"}]}\n");
  EXPECT_EQ(doctor::ExitStatus(checks), 1);
  // Removes the failure, which leaves one ok and one warning.
  checks.erase(checks.begin() + 1);
  EXPECT_EQ(doctor::ExitStatus(checks), 0);  // warnings alone pass
}

}  // namespace
