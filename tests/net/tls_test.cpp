#include "net/tls.h"

#include <poll.h>

#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "testkit/certs.h"
#include "support/test_util.h"
#include "testkit/tls_server.h"

namespace {

using namespace std::chrono_literals;
using testing_util::SharedCerts;
using testing_util::TlsServer;

std::string Slurp(const std::string& path) { return testing_util::ReadFile(path); }

// The agent's configuration from the shared certificates, or from the given PEM texts.
net::TLSConfig ClientConfig(const std::string& cert_pem, const std::string& key_pem,
                            const std::string& ca_pem) {
  auto config = net::TLSConfig::NewClient();
  EXPECT_TRUE(config);
  auto st = config->UseCertificateChain(cert_pem, key_pem);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_GT(config->AddRootsFromPEM(ca_pem), 0);
  return std::move(*config);
}

net::TLSConfig ClientConfig() {
  const auto& c = SharedCerts();
  return ClientConfig(Slurp(c.client.cert), Slurp(c.client.key), Slurp(c.ca_cert));
}

std::unique_ptr<TlsServer> StartServer(const testing_util::CertFiles& identity,
                                       bool tls12_only = false, std::string host = "127.0.0.1") {
  testing_util::TlsServerOptions o;
  o.cert_file = identity.cert;
  o.key_file = identity.key;
  o.client_ca_file = SharedCerts().ca_cert;
  o.tls12_only = tls12_only;
  o.host = std::move(host);
  auto server = TlsServer::Start(o);
  EXPECT_TRUE(server) << server.error().message();
  return std::move(*server);
}

// Dials on a second thread while this one accepts.
struct Connected {
  std::unique_ptr<net::Conn> client;
  std::unique_ptr<testing_util::ServerConn> server;
};

Connected Connect(TlsServer& server, const std::string& address, const net::TLSConfig& config) {
  base::CancelToken token;
  auto dial = testing_util::AsyncTls([&] { return net::DialTLS(address, config, token); });
  auto accepted = server.Accept();
  auto conn = dial.get();
  EXPECT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(accepted) << accepted.error().message();
  if (!conn || !accepted) return {};
  return {std::move(*conn), std::move(*accepted)};
}

std::span<std::byte> Bytes(std::string& s) { return std::as_writable_bytes(std::span(s)); }

TEST(TLSDialTest, VerifiesTheServerByNameOrAddress) {
  struct Case {
    std::string host;  // where the server listens
    std::string dial;  // host part the agent dials
    std::string sni;   // what the server should see
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", ""},
      {"127.0.0.1", "localhost", "localhost"},
      {"::1", "[::1]", ""},
  };
  const auto config = ClientConfig();
  for (const auto& c : cases) {
    auto server = StartServer(SharedCerts().server, false, c.host);
    auto conn = Connect(*server, c.dial + ":" + std::to_string(server->port()), config);
    ASSERT_TRUE(conn.client) << c.dial;
    EXPECT_EQ(conn.server->Protocol(), "TLSv1.3") << c.dial;
    EXPECT_EQ(conn.server->PeerCommonName(), "test agent") << c.dial;
    EXPECT_EQ(conn.server->ServerName(), c.sni) << c.dial;
  }
}

TEST(TLSDialTest, RefusesServersItCannotTrust) {
  const auto& certs = SharedCerts();
  struct Case {
    const char* name;
    testing_util::CertFiles identity;
    bool tls12_only;
    std::string dial_host;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other CA", certs.server_other_ca, false, "127.0.0.1",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"expired", certs.server_expired, false, "127.0.0.1",
       "tls: failed to verify certificate: certificate has expired"},
      {"wrong IP", certs.server_wrong_host, false, "127.0.0.1",
       "tls: failed to verify certificate: IP address mismatch"},
      {"wrong name", certs.server_wrong_host, false, "localhost",
       "tls: failed to verify certificate: hostname mismatch"},
      {"TLS 1.2 only", certs.server, true, "127.0.0.1", "tls: tlsv1 alert protocol version"},
  };
  const auto config = ClientConfig();
  for (const auto& c : cases) {
    auto server = StartServer(c.identity, c.tls12_only);
    base::CancelToken token;
    const std::string address = c.dial_host + ":" + std::to_string(server->port());
    auto dial = testing_util::AsyncTls([&] { return net::DialTLS(address, config, token); });
    auto accepted = server->Accept();
    auto conn = dial.get();
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().message(), c.error) << c.name;
    EXPECT_FALSE(accepted) << c.name << ": the server finished its handshake";
  }
}

TEST(TLSDialTest, TokenEndsAHandshakeTheServerNeverAnswers) {
  auto server = StartServer(SharedCerts().server);
  const auto config = ClientConfig();
  base::CancelToken token;
  auto dial =
      testing_util::AsyncTls([&] { return net::DialTLS(server->address(), config, token); });
  auto raw = server->AcceptTcp();
  ASSERT_TRUE(raw);
  // The ClientHello has arrived: the agent now waits for an answer that never comes.
  pollfd p = {raw->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  token.Cancel();
  ASSERT_EQ(dial.wait_for(10s), std::future_status::ready) << "the handshake was not abandoned";
  auto conn = dial.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::kCanceled)) << conn.error().message();
}

TEST(TLSDialTest, NoAddressWithoutAHostToVerify) {
  base::CancelToken token;
  auto conn = net::DialTLS(":7000", ClientConfig(), token);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "tls: no server name to verify in address :7000");
}

TEST(TLSConnTest, EndOfStreamWithOrWithoutCloseNotify) {
  auto server = StartServer(SharedCerts().server);
  const auto config = ClientConfig();
  for (bool notify : {true, false}) {
    auto conn = Connect(*server, server->address(), config);
    ASSERT_TRUE(conn.client);
    ASSERT_TRUE(conn.server->Write("abc"));
    notify ? conn.server->Close() : conn.server->CloseWithoutNotify();
    std::string buf(16, '\0');
    auto n = conn.client->Read(Bytes(buf));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(buf.substr(0, *n), "abc");
    n = conn.client->Read(Bytes(buf));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "EOF") << "close_notify=" << notify;
    EXPECT_TRUE(n.error().Is(base::ErrorKind::kEndOfStream));
  }
}

TEST(TLSConnTest, ReadDeadline) {
  auto server = StartServer(SharedCerts().server);
  auto conn = Connect(*server, server->address(), ClientConfig());
  ASSERT_TRUE(conn.client);
  std::string buf(16, '\0');

  // A silent server: the read gives up at the deadline with an error of kind timeout.
  conn.client->SetReadDeadline(net::In(50ms));
  auto n = conn.client->Read(Bytes(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrorKind::kTimeout));
  EXPECT_TRUE(std::regex_match(
      n.error().message(),
      std::regex(R"(read tcp 127\.0\.0\.1:\d+->)" + server->address() + ": i/o timeout")))
      << n.error().message();

  // A deadline already passed fails even when data is waiting.
  ASSERT_TRUE(conn.server->Write("x"));
  conn.client->SetReadDeadline(net::Clock::now() - 1s);
  n = conn.client->Read(Bytes(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrorKind::kTimeout));

  // The connection survives a timeout: with no deadline the data is read.
  conn.client->SetReadDeadline(std::nullopt);
  n = conn.client->Read(Bytes(buf));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(buf.substr(0, *n), "x");
}

TEST(TLSConnTest, WriteDeadlineWhenTheServerStopsReading) {
  auto server = StartServer(SharedCerts().server);
  auto conn = Connect(*server, server->address(), ClientConfig());
  ASSERT_TRUE(conn.client);
  std::string chunk(1 << 20, 'x');
  conn.client->SetWriteDeadline(net::In(300ms));
  base::Status st;
  for (int i = 0; i < 1024 && st; ++i) st = conn.client->Write(std::as_bytes(std::span(chunk)));
  ASSERT_FALSE(st) << "1 GiB went into socket buffers";
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kTimeout));
  EXPECT_TRUE(st.error().message().ends_with(": i/o timeout")) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("write tcp 127.0.0.1:")) << st.error().message();
  // Half a record went out: the stream cannot carry another write.
  conn.client->SetWriteDeadline(std::nullopt);
  EXPECT_FALSE(conn.client->Write(std::as_bytes(std::span(chunk).first(1))));
}

TEST(TLSConnTest, ClosedConnection) {
  auto server = StartServer(SharedCerts().server);
  auto conn = Connect(*server, server->address(), ClientConfig());
  ASSERT_TRUE(conn.client);
  conn.client->Close();
  conn.client->Close();  // idempotent
  std::string buf(4, '\0');
  auto n = conn.client->Read(Bytes(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message().ends_with("use of closed network connection"));
  EXPECT_FALSE(conn.client->Write(std::as_bytes(std::span(buf))));
  // The server sees the agent's close_notify as a clean end.
  auto rest = conn.server->ReadUntilClose();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
}

TEST(TLSConnTest, LargeTransferArrivesIntact) {
  auto server = StartServer(SharedCerts().server);
  auto conn = Connect(*server, server->address(), ClientConfig());
  ASSERT_TRUE(conn.client);
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  auto sent = testing_util::AsyncTls([&] { return conn.server->Write(data); });
  std::string got(data.size(), '\0');
  auto st = base::ReadFull(*conn.client, Bytes(got));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(got == data);
}

}  // namespace
