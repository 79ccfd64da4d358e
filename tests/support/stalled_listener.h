// A loopback listener that never accepts and whose backlog is full, so that a TCP connect to it
// hangs (the kernel drops the SYNs) until the connecting side gives up. Only loopback is used.
#pragma once

#include <chrono>
#include <string>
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

}  // namespace testing_util
