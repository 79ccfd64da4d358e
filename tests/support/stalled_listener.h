// A loopback listener that never accepts and whose backlog is full, so that a TCP connect to it
// hangs (the kernel drops the SYNs) until the connecting side gives up. Only loopback is used.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

namespace testing_util {

class StalledListener {
 public:
  StalledListener();  // aborts when the set-up fails

  std::string address() const;  // "127.0.0.1:<port>"
  int port() const { return port_; }

  // Waits until some socket of this machine is in the middle of a connect to this listener
  // (SYN sent, no answer). True once seen; false after `timeout`, or at once where the system
  // does not show it (kSeesPendingConnects is false: anything but Linux).
  bool WaitForPendingConnect(std::chrono::milliseconds timeout) const;
#if defined(__linux__)
  static constexpr bool kSeesPendingConnects = true;  // /proc/net/tcp
#else
  static constexpr bool kSeesPendingConnects = false;
#endif

 private:
  base::Fd listener_;
  std::vector<base::Fd> fillers_;
  int port_ = 0;
};

// A server that takes every connection on a Unix socket and never answers, as a hung cupsd does
// (CUPS_SERVER=path()): a client's connect succeeds, and its request waits for an answer that
// never comes. The connections it took are held until it goes away, which closes them.
class SilentListener {
 public:
  SilentListener();  // aborts when the set-up fails
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  const std::string& path() const { return path_; }
  // The connections taken so far.
  int Accepted() const { return accepted_.load(); }
  // Waits until at least `n` connections were taken; false after `timeout`.
  bool WaitForAccepted(int n, std::chrono::milliseconds timeout) const;

 private:
  void Run();

  std::string dir_, path_;
  base::Fd listener_, stop_r_, stop_w_;
  std::vector<base::Fd> taken_;  // the accepting thread's own
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testing_util
