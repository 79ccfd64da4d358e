// A kill at every step of keeping a renewed pair. The agent that kills itself at its Nth sync
// (print-agent-killpoints, PA_KILL_AT_SYNC=N) renews its certificate; the restarted agent must
// then connect with a working pair (the configured one, or the renewed one once the record
// names it), and no key file it keeps may be half-written.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "net/identity.h"
#include "support/test_util.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

// Named, so that the unity builds keep these names apart from the other kill table's.
namespace renewal_kill {
namespace {

using testing_util::ChildProcess;
using testing_util::ListDir;
using testing_util::ReadFile;
using testing_util::TempDir;

constexpr uint8_t kHelloAck = 0x02, kPing = 0x03, kPong = 0x04, kAgentInfo = 0x05,
                  kCertRequest = 0x06, kCertResponse = 0x07;

bool KeyParses(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY_free(key);
  return key != nullptr;
}

// One agent folder: a client certificate past its renewal point from a CA of its own, which the
// server trusts for clients and which signs the agent's request.
struct Folder {
  Folder() {
    const auto& certs = testing_util::SharedCerts();
    testing_util::WritePem(dir / "client-ca.pem", ca.cert_pem());
    testing_util::CertOptions o;
    o.common_name = "test agent";
    o.server_auth = false;
    o.client_auth = true;
    o.not_before = -std::chrono::hours(20);
    o.not_after = std::chrono::hours(4);
    const testing_util::PemPair pair = ca.Issue(o);
    testing_util::WritePem(dir / "client.pem", pair.cert);
    testing_util::WritePem(dir / "client.key", pair.key);
    configured_serial = net::ReadCertificateInfo(pair.cert)->serial;
    auto started = testing_util::TlsServer::Start(
        {certs.server.cert, certs.server.key, dir / "client-ca.pem"});
    EXPECT_TRUE(started) << started.error().message();
    if (started) server = std::move(*started);
    testing_util::WriteFile(
        config,
        "[server]\naddress = \"" + (server ? server->address() : "") +
            "\"\nclient_key = \"ws\"\nreconnect_interval = \"50ms\"\n[tls]\ncert_file = \"" +
            (dir / "client.pem") + "\"\nkey_file = \"" + (dir / "client.key") + "\"\nca_file = \"" +
            certs.ca_cert +
            "\"\n[storage]\ntemp_dir = \"spool\"\ntransfer_dir = \"received\"\n"
            "[[printers]]\nid = \"front\"\nsystem_name = \"Office\"\n");
  }

  // Accepts the agent and greets it with `ack`; the peer's serial goes to `serial`.
  std::unique_ptr<testing_util::ServerConn> Greet(const ChildProcess& agent, std::string_view ack,
                                                  std::string* serial) {
    auto conn = server->Accept();
    EXPECT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
    if (!conn) return nullptr;
    *serial = (*conn)->PeerSerial();
    EXPECT_TRUE((*conn)->ReadFrame());
    EXPECT_TRUE((*conn)->WriteFrame(kHelloAck, 1, ack));
    return std::move(*conn);
  }

  TempDir dir;
  testing_util::CertAuthority ca{"kill test CA"};
  std::string config = dir / "config.toml";
  std::string state = dir / "spool/.print-agent";
  std::string configured_serial;
  std::unique_ptr<testing_util::TlsServer> server;
};

struct Outcome {
  bool killed = false;        // before the agent went on to use the new pair
  std::string issued_serial;  // what the server issued
  std::string used_serial;    // what the restarted agent presented
  bool record_names_new = false;
};

// Renews with a kill at the `n`th sync, then restarts the agent.
Outcome RenewWithKillAt(int n) {
  Outcome o;
  Folder f;
  testing_util::RunOptions first;
  first.cwd = f.dir.path();
  first.env["PA_KILL_AT_SYNC"] = std::to_string(n);
  {
    ChildProcess agent(PA_KILLPOINTS_BINARY, {"-config", f.config}, first);
    std::string serial;
    auto conn = f.Greet(agent, R"({"extensions":["cert_renewal"]})", &serial);
    if (!conn) return o;
    auto info = conn->ReadFrame();
    EXPECT_TRUE(info && info->type == kAgentInfo);
    auto request = conn->ReadFrame();
    EXPECT_TRUE(request && request->type == kCertRequest) << agent.Stderr();
    if (!request) return o;
    const std::string csr = nlohmann::json::parse(request->payload).value("csr", "");
    testing_util::CertOptions validity;
    validity.not_before = -std::chrono::minutes(1);
    validity.not_after = std::chrono::hours(48);
    const std::string cert = f.ca.SignRequest(csr, validity);
    o.issued_serial = net::ReadCertificateInfo(cert)->serial;
    EXPECT_TRUE(conn->WriteFrame(kCertResponse, request->seq,
                                 nlohmann::json{{"certificate", cert}}.dump()));
    (void)conn->ReadUntilClose(std::chrono::seconds(20));
    o.killed = !agent.WaitForStderr("client: reconnecting with the renewed certificate", 2000);
    agent.Signal(SIGKILL);
    EXPECT_EQ(agent.Wait().status, 128 + SIGKILL);
  }
  // Whatever the kill left, every key file under its own name is whole.
  for (const std::string& name : ListDir(f.state)) {
    if (name.starts_with("renewed-") && name.ends_with(".key")) {
      EXPECT_TRUE(KeyParses(ReadFile(f.state + "/" + name))) << name;
    }
  }
  o.record_names_new =
      testing_util::Exists(f.state + "/renewed") &&
      ReadFile(f.state + "/renewed").find("current " + o.issued_serial) != std::string::npos;

  // A connection the killed agent had opened before the kill (its reconnection with the new pair,
  // say) may still wait in the listener's queue: the restarted agent's is the one after it.
  while (f.server->AcceptTcp(std::chrono::milliseconds(100))) {
  }

  testing_util::RunOptions second;
  second.cwd = f.dir.path();
  ChildProcess agent(testing_util::AgentBinary(), {"-config", f.config}, second);
  auto conn = f.Greet(agent, "", &o.used_serial);
  if (!conn) return o;
  EXPECT_TRUE(conn->WriteFrame(kPing, 7));
  auto pong = conn->ReadFrame();
  EXPECT_TRUE(pong && pong->type == kPong) << agent.Stderr();
  for (const std::string& name : ListDir(f.state)) {
    EXPECT_FALSE(name.starts_with(".")) << "left behind: " << name;
  }
  if (o.used_serial != o.issued_serial) {
    EXPECT_EQ(o.used_serial, f.configured_serial);
  }
  return o;
}

TEST(RenewalKill, EveryStepLeavesAWorkingPair) {
  bool saw_old = false, saw_new = false;
  for (int n = 1; n < 30; ++n) {
    SCOPED_TRACE("killed at sync " + std::to_string(n));
    const Outcome o = RenewWithKillAt(n);
    ASSERT_FALSE(o.used_serial.empty());
    // The renewed pair is used exactly when the record had been switched to it.
    EXPECT_EQ(o.used_serial == o.issued_serial, o.record_names_new);
    saw_old |= o.used_serial != o.issued_serial;
    saw_new |= o.used_serial == o.issued_serial;
    if (!o.killed) break;  // past the last step
  }
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

}  // namespace
}  // namespace renewal_kill
