/*
 * Turns a "host:port" text into a connected, non-blocking TCP socket, and gives up as soon as the
 * caller's token is set. DialTCP splits and checks the address, Resolve produces the address list,
 * and ConnectOne tries the entries in list order until one connects. Both waits poll the token's
 * descriptor beside their own and test the token first, so cancellation wins over an answer that
 * arrives at the same moment. The list owns its entries, so it must outlive the connect loop.
 */
#include "net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"

namespace net {
namespace {

// Reads the flags first and adds one bit, so the descriptor's other flags survive.
[[maybe_unused]] void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
void SetNonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

base::Result<base::Fd> NewSocket(int family) {
#if defined(SOCK_CLOEXEC)
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  // Without SOCK_CLOEXEC the flag takes a second call. A child started between the two would
  // inherit the socket, so spawns are held until the flag is set.
  auto no_spawns = base::process::HoldSpawns();
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) SetCloexec(fd);
  no_spawns.unlock();
#endif
  if (fd < 0) return base::Error::FromErrno(errno, "socket");
  base::Fd sock(fd);
  // Must come before the connect: a blocking connect would leave ConnectOne no chance to watch the
  // token.
  SetNonblock(fd);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return sock;
}

// Ports are stored in network byte order, so ntohs is needed: the bytes 01 BB give 443. IPv6 gets
// brackets to keep its colons apart from the port's; another family gives "?".
std::string FormatSockaddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "?";
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const {
    if (ai) ::freeaddrinfo(ai);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

base::Error Canceled(std::string_view what) {
  return base::Error(fmt::format("{}: operation was canceled", what), base::ErrorKind::kCanceled);
}

// For EAI_SYSTEM the real reason is in errno. It is passed in because errno is per thread, and the
// lookup may have run on another one.
base::Error LookupError(const HostPort& hp, int rc, int sys_errno) {
  std::string reason = rc == EAI_SYSTEM ? base::ErrnoText(sys_errno) : ::gai_strerror(rc);
  return base::Error(fmt::format("dial tcp: lookup {}: {}", hp.host, reason));
}

// getaddrinfo has no way to be interrupted, so a name (as opposed to an IP literal) is resolved
// on a helper thread while this one waits for the answer or the token, whichever comes first.
// An abandoned lookup finishes on its own and frees what it found.
struct Lookup {
  // Guards done, rc, sys_errno and result. The pipe ends are set before the helper thread starts
  // and stay unchanged, so they are used without it.
  std::mutex mu;
  bool done = false;
  int rc = 0;
  int sys_errno = 0;
  AddrInfoPtr result;
  base::Fd wake_r, wake_w;
};

// A literal is converted in place, since AI_NUMERICHOST rules out a name lookup that could block.
// Other hosts go to the helper thread.
base::Result<AddrInfoPtr> Resolve(const HostPort& hp, const base::CancelToken& token) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (IsIPLiteral(hp.host)) {
    int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
    if (rc != 0) return LookupError(hp, rc, errno);
    return AddrInfoPtr(res);
  }

  // Owned by both threads: whichever finishes last frees the result and closes the pipe, so an
  // abandoned helper never writes to a closed or reused descriptor.
  auto lookup = std::make_shared<Lookup>();
  auto wake = base::process::MakePipe();
  if (!wake) return wake.error().Wrap("dial tcp");
  lookup->wake_r = std::move(wake->read);
  lookup->wake_w = std::move(wake->write);
  try {
    // Captures copies, because an abandoned helper can outlive the caller's HostPort.
    std::thread([lookup, hp] {
      addrinfo h{};
      h.ai_family = AF_UNSPEC;
      h.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &h, &found);
      // Saved before the lock and the write, which could change errno.
      int err = errno;
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->done = true;
      lookup->rc = rc;
      lookup->sys_errno = err;
      lookup->result.reset(found);
      char byte = 1;
      // The byte stays in the pipe, so a helper that finishes before the other thread reaches poll
      // still wakes it.
      [[maybe_unused]] ssize_t n = ::write(lookup->wake_w.get(), &byte, 1);
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(fmt::format("dial tcp: lookup {}: {}", hp.host, e.what()));
  }

  for (;;) {
    pollfd p[2] = {{lookup->wake_r.get(), POLLIN, 0}, {token.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (token.Cancelled()) return Canceled(fmt::format("dial tcp: lookup {}", hp.host));
    if (n < 0 && errno != EINTR) return base::Error::FromErrno(errno, "dial tcp: poll");
    std::lock_guard<std::mutex> lock(lookup->mu);
    // Reached when a signal interrupted the poll before the answer came; wait again.
    if (!lookup->done) continue;
    if (lookup->rc != 0) return LookupError(hp, lookup->rc, lookup->sys_errno);
    return std::move(lookup->result);
  }
}

// Connects one socket, waiting for the connect to finish or the token to be set.
base::Result<TCPConn> ConnectOne(const addrinfo* ai, const base::CancelToken& token) {
  const std::string remote = FormatSockaddr(ai->ai_addr);
  const std::string what = "dial tcp " + remote;
  // The local address is read before the descriptor is moved into the result; afterwards fd would
  // no longer hold it.
  auto connected = [&](base::Fd fd) {
    std::string local = LocalAddr(fd.get());
    return TCPConn{std::move(fd), std::move(local), remote};
  };
  auto sock = NewSocket(ai->ai_family);
  if (!sock) return sock.error().Wrap(what);
  int fd = sock->get();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return connected(std::move(*sock));
  // EINTR is treated like EINPROGRESS: an interrupted connect carries on in the background, so it
  // is waited for, not called again.
  if (errno != EINPROGRESS && errno != EINTR) {
    return base::Error::FromErrno(errno, what + ": connect");
  }
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {token.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (token.Cancelled()) return Canceled(what);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, what + ": poll");
    }
    if (p[0].revents == 0) continue;
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or a
    // code such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Error::FromErrno(err, what + ": connect");
    return connected(std::move(*sock));
  }
}

}  // namespace

// For "[::1]:443" the last colon splits off "443", and dropping the first and last characters of
// "[::1]" leaves "::1". For "::1:80" the host part "::1" still holds a colon and is refused. An
// empty host or port passes here; CheckPort refuses the empty port.
base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Error(fmt::format("address {}: {}", address, why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

base::Status CheckPort(std::string_view address, std::string_view port) {
  auto invalid = [&] { return base::Error(fmt::format("address {}: invalid port", address)); };
  if (port.empty()) return invalid();
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::all_of(port.begin(), port.end(), digit)) {
    // Leading zeros are allowed; the value is what counts.
    const size_t first = std::min(port.find_first_not_of('0'), port.size());
    // "00080" leaves "80". For "000" nothing but zeros is found, so min gives the size, the rest
    // is empty and the value is 0, which is accepted.
    std::string_view significant = port.substr(first);
    // Six significant digits are already above 65535; stopping here also keeps the sum below from
    // overflowing.
    if (significant.size() > 5) return invalid();
    unsigned value = 0;
    for (char c : significant) value = value * 10 + unsigned(c - '0');
    if (value > 65535) return invalid();
    return base::Ok();
  }
  // A service name. The resolver reads anything that starts like a number (a digit, a sign or
  // blank space) as one, and would wrap it, so such text is no name.
  const char c = port.front();
  if (digit(c) || c == '+' || c == '-' || c == ' ' || (c >= '\t' && c <= '\r')) return invalid();
  return base::Ok();
}

// The host must come without brackets, as SplitHostPort returns it, or an IPv6 address would get a
// second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// inet_pton needs a terminated string, hence the copy. The buffer fits the larger, IPv6 form, and
// its content is not used.
bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

base::Result<TCPConn> DialTCP(std::string_view address, const base::CancelToken& token) {
  IgnoreSigpipe();
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error().Wrap("dial tcp");
  if (auto st = CheckPort(address, hp->port); !st) return st.error().Wrap("dial tcp");
  // Stops before a lookup starts; the literal path in Resolve does not look at the token.
  if (token.Cancelled()) return Canceled(fmt::format("dial tcp {}", address));
  auto addrs = Resolve(*hp, token);
  if (!addrs) return addrs.error();

  // When every address fails, the first one's error is reported, not the last.
  std::optional<base::Error> first;
  for (const addrinfo* ai = addrs->get(); ai; ai = ai->ai_next) {
    auto sock = ConnectOne(ai, token);
    if (sock) return sock;
    // Cancellation ends the whole dial; any other failure moves on to the next address.
    if (sock.error().Is(base::ErrorKind::kCanceled)) return sock.error();
    if (!first) first = sock.error();
  }
  if (first) return *first;
  return base::Error(fmt::format("dial tcp: lookup {}: no such host", hp->host));
}

std::string LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}


}  // namespace net
