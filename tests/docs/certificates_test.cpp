// scripts/make-certs.sh, run the way docs/certificates.md shows, issues files that the built agent
// and a real TLS 1.3 server accept from each other; a client certificate issued again while the
// agent runs is used from the next connection on, without a restart; a batch issues one
// certificate per workstation; a CA rotation done in the guide's order keeps agents connected,
// and done in the wrong order gives the log line that the troubleshooting guide explains.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "support/test_util.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ProcResult;
using testing_util::ReadFile;
using testing_util::TempDir;

ProcResult MakeCerts(const std::vector<std::string>& args,
                     const testing_util::RunOptions& opts = {}) {
  return testing_util::RunProgram(testing_util::SourceDir() + "/scripts/make-certs.sh", args, opts);
}

// Why the script cannot be checked here: it is made for OpenSSL 3, and the openssl it would run
// (OPENSSL, else the one on the search path) is LibreSSL, as macOS's own is. Empty when it can.
std::string WhyNotChecked() {
  const char* openssl = std::getenv("OPENSSL");
  ProcResult r = testing_util::RunProgram("/usr/bin/env", {openssl ? openssl : "openssl", "version"});
  if (r.out.starts_with("LibreSSL"))
    return "make-certs.sh needs OpenSSL 3, and openssl is " + r.out +
           "set OPENSSL to OpenSSL 3's openssl to run these tests";
  return "";
}

// The common name of a certificate file, as openssl reads it (the one that OPENSSL names, as for
// the script).
std::string CommonName(const std::string& pem) {
  const char* openssl = std::getenv("OPENSSL");
  ProcResult r = testing_util::RunProgram(
      "/usr/bin/env", {openssl ? openssl : "openssl", "x509", "-in", pem, "-noout", "-subject"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;  // "subject=CN = ws-1" (OpenSSL 3) or "subject= /CN=ws-1"
  if (!std::regex_search(r.out, m, std::regex(R"(CN ?= ?([^\n/]*))"))) return r.out;
  return m[1];
}

// A TLS 1.3 server with this certificate and key that asks for client certificates of `client_ca`.
base::Result<std::unique_ptr<testing_util::TlsServer>> StartServer(const std::string& cert,
                                                                  const std::string& key,
                                                                  const std::string& client_ca) {
  testing_util::TlsServerOptions options;
  options.cert_file = cert;
  options.key_file = key;
  options.client_ca_file = client_ca;
  return testing_util::TlsServer::Start(options);
}

// The agent's connection presents the certificate named `name`. The connection is closed before
// the agent is stopped (a stop is not noticed while the agent waits for HELLO_ACK), and the
// agent ends as it does on SIGTERM.
void ExpectPeerThenStop(testing_util::ServerConn& conn, const std::string& name,
                        testing_util::ChildProcess& agent) {
  EXPECT_EQ(conn.PeerCommonName(), name);
  conn.Close();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().status, 1);
}

// An agent configuration for `server` with the three [tls] files given.
void WriteConfig(const std::string& path, const std::string& address, const std::string& cert,
                 const std::string& key, const std::string& ca) {
  testing_util::WriteFile(path, "[server]\naddress = \"" + address +
                                    "\"\nclient_key = \"ws-42\"\nreconnect_interval = \"100ms\"\n"
                                    "[tls]\ncert_file = \"" + cert + "\"\nkey_file = \"" + key +
                                    "\"\nca_file = \"" + ca + "\"\n[storage]\ntemp_dir = \"spool\"\n");
}

TEST(MakeCerts, IssuesFilesTheAgentAndServerAcceptAndRotatesWithoutRestart) {
  if (std::string why = WhyNotChecked(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string certs = dir / "certs";
  ProcResult r = MakeCerts({"all", certs, "127.0.0.1", "localhost"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Keys: unencrypted PKCS#8, readable by the owner only.
  for (const char* key : {"ca.key", "server.key", "client.key"}) {
    EXPECT_TRUE(ReadFile(certs + "/" + key).starts_with("-----BEGIN PRIVATE KEY-----\n")) << key;
    struct stat st {};
    ASSERT_EQ(::stat((certs + "/" + key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }

  auto server = StartServer(certs + "/server.pem", certs + "/server.key", certs + "/ca.pem");
  ASSERT_TRUE(server) << server.error().message();

  testing_util::WriteFile(dir / "config.toml",
                          "[server]\naddress = \"" + (*server)->address() +
                              "\"\nclient_key = \"ws-42\"\nreconnect_interval = \"100ms\"\n"
                              "[tls]\ncert_dir = \"certs\"\ncert_file = \"client.pem\"\n"
                              "key_file = \"client.key\"\nca_file = \"ca.pem\"\n"
                              "[storage]\ntemp_dir = \"spool\"\n");
  testing_util::ChildProcess agent(testing_util::AgentBinary(), {"-config", dir / "config.toml"});
  auto conn = (*server)->Accept();
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
  EXPECT_EQ((*conn)->Protocol(), "TLSv1.3");
  EXPECT_EQ((*conn)->PeerCommonName(), "print-agent");
  auto hello = (*conn)->ReadFrame();
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->type, 0x01);

  // Rotation: a new client certificate for the same CA, then the connection drops; the agent
  // reads the new files on its next attempt.
  r = MakeCerts({"client", certs, "ws-42-2027"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE((*conn)->WriteFrame(0xFF, 1, R"({"error":"rotate"})"));  // reject: reconnect
  (*conn)->Close();
  auto again = (*server)->Accept();
  ASSERT_TRUE(again) << again.error().message() << "\n" << agent.Stderr();
  ExpectPeerThenStop(**again, "ws-42-2027", agent);
}

TEST(MakeCerts, IssuesOneCertificatePerWorkstationInABatch) {
  if (std::string why = WhyNotChecked(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string certs = dir / "certs";
  ProcResult r = MakeCerts({"all", certs, "127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The CA's name tells when it was made.
  EXPECT_TRUE(std::regex_match(
      CommonName(certs + "/ca.pem"),
      std::regex(R"(print-agent CA \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")))
      << CommonName(certs + "/ca.pem");

  r = MakeCerts({"client", certs, "ws-1", "ws-2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* name : {"ws-1", "ws-2"}) {
    const std::string sub = certs + "/" + name;
    EXPECT_EQ(CommonName(sub + "/client.pem"), name);
    struct stat st {};
    ASSERT_EQ(::stat((sub + "/client.key").c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // One name keeps the single layout: DIR/client.pem, here still the one `all` issued.
  EXPECT_EQ(CommonName(certs + "/client.pem"), "print-agent");

  auto server = StartServer(certs + "/server.pem", certs + "/server.key", certs + "/ca.pem");
  ASSERT_TRUE(server) << server.error().message();
  WriteConfig(dir / "config.toml", (*server)->address(), certs + "/ws-2/client.pem",
              certs + "/ws-2/client.key", certs + "/ca.pem");
  testing_util::ChildProcess agent(testing_util::AgentBinary(), {"-config", dir / "config.toml"});
  auto conn = (*server)->Accept();
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
  ExpectPeerThenStop(**conn, "ws-2", agent);
}

TEST(MakeCerts, CaRotationInTheGuidesOrderKeepsAgentsConnected) {
  if (std::string why = WhyNotChecked(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string old_ca = dir / "print-ca", new_ca = dir / "print-ca-new";
  ProcResult r = MakeCerts({"all", old_ca, "127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a CA's name holds its second
  r = MakeCerts({"all", new_ca, "127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(CommonName(old_ca + "/ca.pem"), CommonName(new_ca + "/ca.pem"));

  // The server already has its certificate from the new CA, and sends that CA along with it;
  // it trusts agents of both CAs.
  const std::string both = dir / "both-ca.pem";
  testing_util::WriteFile(both, ReadFile(old_ca + "/ca.pem") + ReadFile(new_ca + "/ca.pem"));
  testing_util::WriteFile(dir / "chain.pem",
                          ReadFile(new_ca + "/server.pem") + ReadFile(new_ca + "/ca.pem"));
  auto server = StartServer(dir / "chain.pem", new_ca + "/server.key", both);
  ASSERT_TRUE(server) << server.error().message();

  // An agent that trusts only the old CA refuses that server, with the line the troubleshooting
  // guide explains.
  const std::string agent_ca = dir / "agent-ca.pem";
  testing_util::WriteFile(agent_ca, ReadFile(old_ca + "/ca.pem"));
  WriteConfig(dir / "config.toml", (*server)->address(), old_ca + "/client.pem",
              old_ca + "/client.key", agent_ca);
  testing_util::ChildProcess agent(testing_util::AgentBinary(), {"-config", dir / "config.toml"});
  EXPECT_FALSE((*server)->Accept());
  ASSERT_TRUE(agent.WaitForStderr(
      "client: connection lost (dial: tls: failed to verify certificate: self-signed certificate "
      "in certificate chain) — reconnecting in 100ms\n"))
      << agent.Stderr();

  // With both CAs in its CA file the agent connects, still with its old client certificate.
  testing_util::WriteFile(agent_ca + ".new", ReadFile(both));
  ASSERT_EQ(::rename((agent_ca + ".new").c_str(), agent_ca.c_str()), 0);
  base::Result<std::unique_ptr<testing_util::ServerConn>> conn = base::Error("no attempt");
  for (int i = 0; i < 20 && !conn; ++i) conn = (*server)->Accept();  // attempts under way fail
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
  ExpectPeerThenStop(**conn, "print-agent", agent);
}

TEST(MakeCerts, RefusesWhatItCannotIssueAndTellsHowToUseIt) {
  if (std::string why = WhyNotChecked(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  ProcResult r = MakeCerts({"ca", dir / "certs"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = MakeCerts({"server", dir / "certs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("name at least one DNS name or IP address"), std::string::npos) << r.err;
  r = MakeCerts({"client", dir / "elsewhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no CA in"), std::string::npos) << r.err;
  // A second CA never replaces the first one in its folder.
  const std::string ca_pem = ReadFile(dir / "certs/ca.pem");
  r = MakeCerts({"ca", dir / "certs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already holds a CA"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir / "certs/ca.pem"), ca_pem);
  // A client name becomes a folder and a common name: nothing that could leave DIR.
  for (const char* name : {"a/b", "..", "-x y"}) {
    r = MakeCerts({"client", dir / "certs", "ws-1", name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find("use letters, digits"), std::string::npos) << name << r.err;
  }
  EXPECT_FALSE(testing_util::Exists(dir / "certs/ws-1"));

  // The usage text: every command and variable, ending with a whole sentence.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"bogus", dir / "certs"}}) {
    r = MakeCerts(args);
    EXPECT_EQ(r.status, 2);
    for (const char* want : {"ca DIR", "server DIR NAME...", "client DIR [NAME]",
                             "client DIR NAME...", "all DIR NAME...", "DAYS=", "CA_DAYS=",
                             "OPENSSL=", "brew --prefix openssl@3"})
      EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
  EXPECT_TRUE(r.err.ends_with("make-certs.sh ...\n")) << r.err;
}

TEST(MakeCerts, RunsTheOpensslThatOpensslNames) {
  if (std::string why = WhyNotChecked(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string calls = dir / "calls", wrapper = dir / "my-openssl";
  testing_util::WriteScript(wrapper, "echo \"$1\" >> '" + calls + "'\nexec openssl \"$@\"\n");
  testing_util::RunOptions opts;
  opts.env["OPENSSL"] = wrapper;
  ProcResult r = MakeCerts({"all", dir / "certs", "localhost"}, opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string used = ReadFile(calls);
  for (const char* sub : {"genpkey\n", "req\n", "x509\n", "rand\n"})
    EXPECT_NE(used.find(sub), std::string::npos) << sub << used;
}

}  // namespace
