#include "net/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "support/stalled_listener.h"

namespace {

using namespace std::chrono_literals;

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string address, host, port, error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7000", "127.0.0.1", "7000", ""},
      {"print.example:443", "print.example", "443", ""},
      {"[::1]:7000", "::1", "7000", ""},
      {"[fe80::1%lo]:1", "fe80::1%lo", "1", ""},
      {":7000", "", "7000", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1:7000", "", "", "address ::1:7000: too many colons in address"},
      {"[::1:7000", "", "", "address [::1:7000: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = net::SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(hp) << c.address << ": " << hp.error().message();
      EXPECT_EQ(hp->host, c.host) << c.address;
      EXPECT_EQ(hp->port, c.port) << c.address;
      EXPECT_EQ(net::JoinHostPort(hp->host, hp->port), c.address) << c.address;
    } else {
      ASSERT_FALSE(hp) << c.address;
      EXPECT_EQ(hp.error().message(), c.error);
    }
  }
}

// A listening socket on the loopback address of `family`; its port in *port.
base::Fd Listen(int family, int* port) {
  base::Fd fd(::socket(family, SOCK_STREAM, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 8) != 0) {
    return base::Fd();
  }
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

TEST(DialTCPTest, ConnectsToLiteralsAndNames) {
  base::CancelToken token;
  int port4 = 0, port6 = 0;
  base::Fd l4 = Listen(AF_INET, &port4);
  base::Fd l6 = Listen(AF_INET6, &port6);
  ASSERT_TRUE(l4.valid());
  std::vector<std::string> addresses = {"127.0.0.1:" + std::to_string(port4),
                                        "localhost:" + std::to_string(port4)};
  if (l6.valid()) addresses.push_back("[::1]:" + std::to_string(port6));

  for (const auto& address : addresses) {
    auto fd = net::DialTCP(address, token);
    ASSERT_TRUE(fd) << address << ": " << fd.error().message();
    EXPECT_TRUE(::fcntl(fd->fd.get(), F_GETFD) & FD_CLOEXEC) << address;
    EXPECT_TRUE(::fcntl(fd->fd.get(), F_GETFL) & O_NONBLOCK) << address;
    EXPECT_EQ(fd->remote, address.starts_with("localhost") ? "127.0.0.1:" + std::to_string(port4)
                                                           : address);
    EXPECT_EQ(fd->local, net::LocalAddr(fd->fd.get()));
    EXPECT_TRUE(fd->local.starts_with(address.starts_with("[") ? "[::1]:" : "127.0.0.1:"));
  }
}

TEST(DialTCPTest, Failures) {
  base::CancelToken token;
  // A bound socket that does not listen: connects to its port are refused.
  base::Fd idle(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(idle.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(idle.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto fd = net::DialTCP(refused, token);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "dial tcp " + refused + ": connect: connection refused");

  fd = net::DialTCP("no-such-host.invalid:7000", token);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().message().starts_with("dial tcp: lookup no-such-host.invalid: "))
      << fd.error().message();

  fd = net::DialTCP("7000", token);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "dial tcp: address 7000: missing port in address");
}

// A port is a decimal number from 0 to 65535, or a service name. The resolver would take 70000
// as 4464 and 65536 as 0, so anything else fails before any connection is tried.
TEST(DialTCPTest, InvalidPortsFailBeforeConnecting) {
  struct Case {
    std::string port;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"0", true},     {"7000", true},   {"65535", true},  {"0065535", true},
      {"https", true}, {"65536", false}, {"70000", false}, {"99999999999999999999", false},
      {"", false},     {"-1", false},    {"+80", false},   {" 80", false},
      {"80x", false},  {"\t80", false},
  };
  for (const Case& c : cases) {
    const std::string address = "127.0.0.1:" + c.port;
    base::Status st = net::CheckPort(address, c.port);
    EXPECT_EQ(st.has_value(), c.valid) << address;
    if (!c.valid && !st) {
      EXPECT_EQ(st.error().message(), "address " + address + ": invalid port");
    }
  }
  base::CancelToken token;
  for (const char* address : {"127.0.0.1:70000", "[::1]:65536", "localhost:-1"}) {
    auto fd = net::DialTCP(address, token);
    ASSERT_FALSE(fd) << address;
    EXPECT_EQ(fd.error().message(), std::string("dial tcp: address ") + address + ": invalid port");
  }
}

TEST(DialTCPTest, TokenEndsAConnectThatHangs) {
  if (!testing_util::StalledListener::kSeesPendingConnects) {
    GTEST_SKIP() << "this system does not show a hanging connect, so it cannot be waited for";
  }
  testing_util::StalledListener stalled;
  base::CancelToken token;
  auto dial = std::async(std::launch::async, [&] { return net::DialTCP(stalled.address(), token); });
  ASSERT_TRUE(stalled.WaitForPendingConnect(10s)) << "the connect never started";
  token.Cancel();
  ASSERT_EQ(dial.wait_for(10s), std::future_status::ready) << "the connect was not abandoned";
  auto fd = dial.get();
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(fd.error().message(), "dial tcp " + stalled.address() + ": operation was canceled");
}

TEST(DialTCPTest, TokenSetBeforehandStopsTheDialBeforeItStarts) {
  testing_util::StalledListener stalled;
  base::CancelToken token;
  token.Cancel();
  auto fd = net::DialTCP(stalled.address(), token);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().Is(base::ErrorKind::kCanceled));
}

}  // namespace
