#include "service/run.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace service {
namespace {

// The token of the current Run, and how many handlers are looking at it right now (so that
// Run does not destroy it under a handler running on another thread).
std::atomic<base::CancelToken*> g_token{nullptr};
std::atomic<int> g_in_handler{0};
static_assert(std::atomic<base::CancelToken*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int) {
  g_in_handler.fetch_add(1);
  if (base::CancelToken* token = g_token.load()) token->Cancel();  // async-signal-safe
  g_in_handler.fetch_sub(1);
}

void SetHandler(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Catches the stop signals while alive.
class Catching {
 public:
  explicit Catching(base::CancelToken& token) {
    g_token.store(&token);
    SetHandler(OnStopSignal);
    // A parent may have started us with these blocked; a stop must still reach us.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &stop, &old_mask_);
  }
  ~Catching() {
    SetHandler(SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    g_token.store(nullptr);
    while (g_in_handler.load() != 0) std::this_thread::yield();
  }
  Catching(const Catching&) = delete;
  Catching& operator=(const Catching&) = delete;

 private:
  sigset_t old_mask_{};
};

}  // namespace

base::Status Run(const std::function<base::Status(base::CancelToken&)>& body) {
  base::CancelToken token;
  Catching catching(token);
  return body(token);
}

}  // namespace service
