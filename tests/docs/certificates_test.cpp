// scripts/make-certs.sh, run the way docs/certificates.md shows, issues files that the built agent
// and a real TLS 1.3 server accept from each other; a client certificate issued again while the
// agent runs is used from the next connection on, without a restart.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ProcResult;
using testing_util::ReadFile;
using testing_util::TempDir;

ProcResult MakeCerts(const std::vector<std::string>& args) {
  return testing_util::RunProgram(testing_util::SourceDir() + "/scripts/make-certs.sh", args);
}

TEST(MakeCerts, IssuesFilesTheAgentAndServerAcceptAndRotatesWithoutRestart) {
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

  testing_util::TlsServerOptions options;
  options.cert_file = certs + "/server.pem";
  options.key_file = certs + "/server.key";
  options.client_ca_file = certs + "/ca.pem";
  auto server = testing_util::TlsServer::Start(options);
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
  EXPECT_EQ((*again)->PeerCommonName(), "ws-42-2027");
  (*again)->Close();  // a stop is not noticed while the agent waits for HELLO_ACK
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().status, 1);
}

TEST(MakeCerts, RefusesAServerCertificateWithoutNamesAndAnUnknownCommand) {
  TempDir dir;
  ProcResult r = MakeCerts({"ca", dir / "certs"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = MakeCerts({"server", dir / "certs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("name at least one DNS name or IP address"), std::string::npos) << r.err;
  r = MakeCerts({"client", dir / "elsewhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no CA in"), std::string::npos) << r.err;
  EXPECT_EQ(MakeCerts({"bogus", dir / "certs"}).status, 2);
}

}  // namespace
