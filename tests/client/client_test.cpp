#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "connection_fixture.h"
#include "statusfile/statusfile.h"
#include "support/stalled_listener.h"

namespace client_test {
namespace {

TEST(RequireFileTest, Table) {
  testing_util::TempDir dir;
  testing_util::WriteFile(dir / "cert.pem", "x");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "cert.pem").c_str(), (dir / "link.pem").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling.pem").c_str()), 0);
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  struct Case {
    std::string path, want, error;
  };
  const std::vector<Case> cases = {
      {dir / "cert.pem", dir / "cert.pem", ""},
      {"cert.pem", dir / "cert.pem", ""},
      {"./folder/../cert.pem", dir / "cert.pem", ""},
      {dir / "link.pem", dir / "link.pem", ""},
      {"", "", "client key path is not specified"},
      {"missing.pem", "", "client key not found at " + (dir / "missing.pem")},
      {dir / "dangling.pem", "", "client key not found at " + (dir / "dangling.pem")},
      {"folder", "", "client key path points to a directory, not a file: " + (dir / "folder")},
      {"cert.pem/key.pem", "",
       "inspect client key at " + (dir / "cert.pem/key.pem") + ": stat " +
           (dir / "cert.pem/key.pem") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto got = client::requireFile("client key", c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(got && *got == c.want) << c.path << ": " << (got ? *got : got.error().message());
    } else {
      EXPECT_TRUE(!got && got.error().message() == c.error)
          << c.path << ": " << (got ? *got : got.error().message());
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

using ClientTest = ConnectionTest;

TEST_F(ClientTest, BuildTLSFailures) {
  const auto& certs = testing_util::SharedCerts();
  testing_util::WriteFile(dir_ / "key-only.pem", testing_util::ReadFile(certs.client.key));
  testing_util::WriteFile(dir_ / "text.pem", "no certificates here\n");
  testing_util::WriteFile(dir_ / "two.pem",
                          "-----BEGIN CERTIFICATE-----\nMIIBbroken\n"
                          "-----END CERTIFICATE-----\n" +
                              testing_util::ReadFile(certs.ca_cert));
  ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0700), 0);
  struct Case {
    std::string cert, key, ca, error;
  };
  const std::string c = certs.client.cert, k = certs.client.key, ca = certs.ca_cert;
  const std::vector<Case> cases = {
      // The first failing check wins; later files are not looked at.
      {dir_ / "folder", dir_ / "none", dir_ / "none",
       "client certificate path points to a directory, not a file: " + (dir_ / "folder")},
      {c, dir_ / "none", dir_ / "none", "client key not found at " + (dir_ / "none")},
      {dir_ / "none", dir_ / "none", dir_ / "none",
       "client certificate not found at " + (dir_ / "none")},
      // All three are checked before any is read.
      {k, k, dir_ / "none", "CA certificate not found at " + (dir_ / "none")},
      {c, certs.client_other_ca.key, ca,
       "load client cert/key (" + c + ", " + certs.client_other_ca.key +
           "): private key does not match public key"},
      {c, k, dir_ / "key-only.pem", "failed to parse CA cert from " + (dir_ / "key-only.pem")},
      {c, k, dir_ / "text.pem", "failed to parse CA cert from " + (dir_ / "text.pem")},
      {c, k, dir_ / "two.pem", ""},
  };
  for (const auto& cs : cases) {
    cfg_.TLS = {"", cs.cert, cs.key, cs.ca};
    auto tls = client::Client(cfg_, dispatcher_, state_).buildTLS();
    if (cs.error.empty()) {
      EXPECT_TRUE(tls) << tls.error().message();
    } else {
      EXPECT_TRUE(!tls && tls.error().message() == cs.error)
          << (tls ? "built" : tls.error().message()) << "\nwant " << cs.error;
    }
  }
}

TEST_F(ClientTest, ReconnectsAfterEveryLossAndLogsWhy) {
  const std::string addr = server_->address();
  auto run = StartRun();
  CancelOnExit stop{token_};
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteFrame(protocol::ERROR, 1, R"({"error":"maintenance"})"));

  auto second = server_->Accept();  // the agent came back
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->ReadFrame());
  ASSERT_TRUE((*second)->WriteFrame(protocol::ERROR, 1, R"({"error":"nope"})"));

  conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  conn->Close();
  conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  // A stop while connected ends the run at the next frame, without a lost line.
  token_.Cancel();
  ASSERT_TRUE(conn->WriteFrame(protocol::PING, 1));
  EXPECT_EQ(Wait(run).message(), "context canceled");

  const std::vector<std::string> want = {
      "client: connecting to " + addr,
      "client: connected to " + addr,
      "client: connection lost (server sent error: maintenance) — reconnecting in 10ms",
      "client: connecting to " + addr,
      "client: connected to " + addr,
      "client: connection lost (handshake: server rejected HELLO: nope) — reconnecting in 10ms",
      "client: connecting to " + addr,
      "client: connected to " + addr,
      "client: connection lost (EOF) — reconnecting in 10ms",
      "client: connecting to " + addr,
      "client: connected to " + addr,
  };
  EXPECT_EQ(log_.Messages(), want);
}

// The waits the agent logged, in order.
std::vector<std::string> LoggedWaits(const testing_util::LogCapture& log) {
  std::vector<std::string> waits;
  for (const std::string& line : log.Messages()) {
    if (auto at = line.find(" — reconnecting in "); at != std::string::npos) {
      waits.push_back(line.substr(at + std::string_view(" — reconnecting in ").size()));
    }
  }
  return waits;
}

// With reconnect_max set, the wait doubles after each attempt that did not make a lasting
// connection, jittered by the random source, and falls back to the interval after one that
// lasted. The server is real; the random source is fixed, so the logged waits are exact.
TEST_F(ClientTest, BackoffGrowsAfterFailuresAndResetsAfterALastingConnection) {
  cfg_.Server.ReconnectMax = "40ms";
  client::Timeouts timeouts;
  timeouts.lasting = 50ms;
  client::ScopedTimeoutsForTesting short_lasting(timeouts);
  const double draws[] = {0.0, 0.5, 0.75};  // factors 0.8, 1.0, 1.1
  int draw = 0;
  client::Client agent(cfg_, dispatcher_, state_);
  agent.setRandomSource([&] { return draws[draw++ % 3]; });
  auto run = std::async(std::launch::async, [&] { return agent.Run(token_); });
  CancelOnExit stop{token_};
  auto refuse = [&] {  // takes the HELLO and hangs up without HELLO_ACK
    auto conn = server_->Accept();
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->ReadFrame());
    (*conn)->Close();
  };
  for (int i = 0; i < 4; ++i) refuse();
  auto greeted = AcceptAndGreet();
  ASSERT_TRUE(greeted);
  ExpectPong(*greeted, 2);  // the agent has taken the HELLO_ACK: its connection counts from there
  std::this_thread::sleep_for(80ms);  // past `lasting`
  greeted->Close();
  refuse();
  greeted = AcceptAndGreet();  // the agent came back once more: every wait above was logged
  ASSERT_TRUE(greeted);
  token_.Cancel();
  ASSERT_TRUE(greeted->WriteFrame(protocol::PING, 1));
  EXPECT_EQ(Wait(run).message(), "context canceled");

  // 10, 20, 40, 40 ms un-jittered; lasted: 10; then 20.
  EXPECT_EQ(LoggedWaits(log_),
            (std::vector<std::string>{"8ms", "20ms", "44ms", "32ms", "10ms", "22ms"}));
}

// A server that greets every connection and drops it at once (one that fails on AGENT_INFO,
// say) is waited for longer and longer, as if it refused the agent: a greeting alone does not
// start the back-off over.
TEST_F(ClientTest, BackoffKeepsGrowingForAServerThatGreetsAndDrops) {
  cfg_.Server.ReconnectMax = "80ms";
  client::Client agent(cfg_, dispatcher_, state_);
  agent.setRandomSource([] { return 0.5; });  // factor 1.0
  auto run = std::async(std::launch::async, [&] { return agent.Run(token_); });
  CancelOnExit stop{token_};
  for (int i = 0; i < 5; ++i) {
    auto conn = server_->Accept();
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->ReadFrame());
    // Reports asked for, so that the agent writes AGENT_INFO before the connection drops.
    ASSERT_TRUE((*conn)->WriteFrame(protocol::HELLO_ACK, 1, R"({"extensions":["job_status"]})"));
    auto info = (*conn)->ReadFrame();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->type, protocol::AGENT_INFO);
    (*conn)->Close();
  }
  auto last = server_->Accept();  // the agent came back: the fifth wait was logged
  ASSERT_TRUE(last);
  token_.Cancel();
  (*last)->Close();
  EXPECT_EQ(Wait(run).message(), "context canceled");
  EXPECT_EQ(LoggedWaits(log_), (std::vector<std::string>{"10ms", "20ms", "40ms", "80ms", "80ms"}));
}

// Counts that change while the agent waits to reconnect reach the status file like the rest of
// the status, within the coalescing interval, not only at the next connection.
TEST_F(ClientTest, StatusCountsAreWrittenWhileWaitingToReconnect) {
  const std::string path = dir_ / "status.json";
  statusfile::Start(path, "9.9", cfg_.Server.Address, 100ms);
  struct ResetStatus {
    ~ResetStatus() { statusfile::Reset(); }
  } reset_status;
  cfg_.Server.ReconnectInterval = "1h";
  auto run = StartRun();
  CancelOnExit stop{token_};
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  conn->Close();
  ASSERT_TRUE(WaitForLog(log_, "client: connection lost (EOF) — reconnecting in 1h"));

  auto failed = [&] {
    return nlohmann::json::parse(testing_util::ReadFile(path))["transfers_failed"].get<int>();
  };
  statusfile::TransferFailed();  // written at once
  statusfile::TransferFailed();  // held back: within the interval of the one before
  EXPECT_EQ(failed(), 1);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (failed() != 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(failed(), 2);
  EXPECT_EQ(nlohmann::json::parse(testing_util::ReadFile(path))["state"], "disconnected");
  token_.Cancel();
  EXPECT_EQ(Wait(run).message(), "context canceled");
}

TEST_F(ClientTest, RefusedServersAreDialErrorsAndHearNoHello) {
  const auto& certs = testing_util::SharedCerts();
  struct Case {
    const char* name;
    testing_util::CertFiles identity;
    bool tls12_only;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"other CA", certs.server_other_ca, false,
       "dial: tls: failed to verify certificate: unable to get local issuer certificate"},
      {"expired", certs.server_expired, false,
       "dial: tls: failed to verify certificate: certificate has expired"},
      {"other host", certs.server_wrong_host, false,
       "dial: tls: failed to verify certificate: IP address mismatch"},
      {"TLS 1.2", certs.server, true, "dial: tls: tlsv1 alert protocol version"},
  };
  for (const auto& c : cases) {
    testing_util::LogCapture log;
    base::CancelToken token;
    testing_util::TlsServerOptions o{c.identity.cert, c.identity.key, certs.ca_cert, c.tls12_only};
    auto server = testing_util::TlsServer::Start(o);
    ASSERT_TRUE(server);
    cfg_.Server.Address = (*server)->address();
    auto run = std::async(std::launch::async,
                          [&] { return client::Client(cfg_, dispatcher_, state_).Run(token); });
    CancelOnExit stop{token};
    EXPECT_FALSE((*server)->Accept()) << c.name;
    EXPECT_FALSE((*server)->Accept()) << c.name;  // the second attempt: the first one was logged
    token.Cancel();
    EXPECT_EQ(Wait(run).message(), "context canceled");
    auto lines = log.Messages();
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], "client: connecting to " + cfg_.Server.Address) << c.name;
    EXPECT_EQ(lines[1], "client: connection lost (" + c.reason + ") — reconnecting in 10ms")
        << c.name;
    for (const auto& line : lines) {
      EXPECT_FALSE(line.starts_with("client: connected to")) << c.name << ": " << line;
    }
  }
}

TEST_F(ClientTest, StopDuringTheWaitEndsTheRunAtOnce) {
  struct Case {
    std::string interval, logged;
  };
  const std::vector<Case> cases = {
      {"1h", "1h0m0s"}, {"five", "5s"}, {"", "5s"}, {"5", "5s"}, {"1m30s", "1m30s"},
  };
  cfg_.TLS.CertFile = dir_ / "missing.pem";
  for (const auto& c : cases) {
    testing_util::LogCapture log;
    base::CancelToken token;
    cfg_.Server.ReconnectInterval = c.interval;
    auto run = std::async(std::launch::async,
                          [&] { return client::Client(cfg_, dispatcher_, state_).Run(token); });
    CancelOnExit stop{token};
    ASSERT_TRUE(WaitForLog(log, "client: connection lost"));
    token.Cancel();
    EXPECT_EQ(Wait(run, 10s).message(), "context canceled");
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"client: connection lost (build TLS config: client "
                                       "certificate not found at " +
                                       (dir_ / "missing.pem") + ") — reconnecting in " + c.logged})
        << c.interval;
  }
}

TEST_F(ClientTest, ZeroOrNegativeIntervalRetriesAtOnce) {
  for (const char* interval : {"0", "-5s"}) {
    testing_util::LogCapture log;
    base::CancelToken token;
    // A server of its own: the last attempt of an earlier run may still sit in a backlog.
    auto server = testing_util::TlsServer::StartDefault();
    ASSERT_TRUE(server);
    cfg_.Server.Address = (*server)->address();
    cfg_.Server.ReconnectInterval = interval;
    auto run = std::async(std::launch::async,
                          [&] { return client::Client(cfg_, dispatcher_, state_).Run(token); });
    CancelOnExit stop{token};
    for (int i = 0; i < 3; ++i) {
      auto conn = (*server)->Accept();
      ASSERT_TRUE(conn) << interval << ": " << conn.error().message();
      ASSERT_TRUE((*conn)->ReadFrame());
      (*conn)->Close();
    }
    token.Cancel();
    EXPECT_EQ(Wait(run).message(), "context canceled");
    EXPECT_GE(log.Count(std::string("client: connection lost (handshake: read HELLO_ACK: EOF) — "
                                    "reconnecting in ") +
                        (interval[0] == '-' ? "-5s" : "0s")),
              2u)
        << interval;
  }
}

// A server that takes the connection and the ClientHello and never answers: the TLS handshake
// fails at its deadline as a dial error, and the agent reconnects as after any lost connection.
TEST_F(ClientTest, StalledTLSHandshakeTimesOutAndReconnects) {
  base::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);  // never accepts: the kernel completes the connects
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  cfg_.Server.Address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  client::Timeouts t;
  t.tls_handshake = 300ms;
  client::ScopedTimeoutsForTesting scoped(t);
  auto run = StartRun();
  CancelOnExit stop{token_};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (LogLines("client: connecting to").size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  token_.Cancel();
  EXPECT_EQ(Wait(run).message(), "context canceled");
  const auto lines = log_.Messages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + 3),
      (std::vector<std::string>{
          "client: connecting to " + cfg_.Server.Address,
          "client: connection lost (dial: tls: handshake: i/o timeout) — reconnecting in 10ms",
          "client: connecting to " + cfg_.Server.Address}));
}

TEST_F(ClientTest, StopDuringAConnectThatHangsEndsTheRunAtOnce) {
  if (!testing_util::StalledListener::kSeesPendingConnects) {
    GTEST_SKIP() << "this system does not show a hanging connect, so it cannot be waited for";
  }
  testing_util::StalledListener stalled;
  cfg_.Server.Address = stalled.address();
  auto run = StartRun();
  CancelOnExit stop{token_};
  ASSERT_TRUE(stalled.WaitForPendingConnect(10s)) << "the agent never started to connect";
  token_.Cancel();
  EXPECT_EQ(Wait(run, 10s).message(), "context canceled");
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"client: connecting to " + stalled.address()});
}

}  // namespace
}  // namespace client_test
