#include "support/stalled_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_util {
namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True when the connect finished within `ms` milliseconds.
bool ConnectCompletes(int fd, int port, int ms) {
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) Die("connect");
  pollfd p = {fd, POLLOUT, 0};
  return ::poll(&p, 1, ms) == 1;
}

}  // namespace

StalledListener::StalledListener() {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
  if (!listener_.valid()) Die("socket");
  ::fcntl(listener_.get(), F_SETFD, FD_CLOEXEC);
  sockaddr_in a = Loopback(0);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(listener_.get(), 0) != 0) Die("listen");
  socklen_t len = sizeof a;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);

  // Fill the accept queue: connect until one connect no longer completes. The first that hangs
  // stays pending as well; all of them are kept open for the listener's lifetime.
  for (int i = 0; i < 64; ++i) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    bool done = ConnectCompletes(fd.get(), port_, 200);
    fillers_.push_back(std::move(fd));
    if (!done) return;
  }
  std::fprintf(stderr, "stalled listener: the backlog never filled\n");
  std::abort();
}

std::string StalledListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool StalledListener::WaitForPendingConnect(std::chrono::milliseconds timeout) const {
#if defined(__linux__)
  // /proc/net/tcp lists "local rem_address st ..." with hex addresses and state 02 = SYN_SENT.
  // The filler that already hangs counts too, so look for a second one.
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    int pending = 0;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, state;
      in >> sl >> local >> remote >> state;
      if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 5) == want) {
        ++pending;
      }
    }
    if (pending >= 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the kernel has no event for it
  }
  return false;
#else
  (void)timeout;
  return false;
#endif
}

SilentListener::SilentListener() {
  char dir[] = "/tmp/pa-cups-XXXXXX";  // short: a socket's path has about 100 bytes at most
  if (::mkdtemp(dir) == nullptr) Die("mkdtemp");
  dir_ = dir;
  path_ = dir_ + "/hung.sock";
  listener_.Reset(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!listener_.valid()) Die("socket");
  ::fcntl(listener_.get(), F_SETFD, FD_CLOEXEC);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::copy(path_.begin(), path_.end(), a.sun_path);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(listener_.get(), 64) != 0) Die("listen");
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe");
  stop_r_.Reset(fds[0]);
  stop_w_.Reset(fds[1]);
  thread_ = std::thread(&SilentListener::Run, this);
}

SilentListener::~SilentListener() {
  (void)!::write(stop_w_.get(), "x", 1);
  thread_.join();
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

void SilentListener::Run() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) break;
    base::Fd fd(::accept(listener_.get(), nullptr, nullptr));
    if (!fd.valid()) continue;
    taken_.push_back(std::move(fd));
    ++accepted_;
  }
  taken_.clear();  // closed: a client still waiting sees the end of the connection
}

bool SilentListener::WaitForAccepted(int n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (accepted_.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_util
