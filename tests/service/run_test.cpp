#include "service/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define PA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PA_UNDER_TSAN 1
#endif
#endif
#ifndef PA_UNDER_TSAN
#define PA_UNDER_TSAN 0
#endif

namespace {

using namespace std::chrono_literals;

bool HandledByDefault(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

bool Blocked(int sig) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(ServiceRun, ReturnsTheBodysResultUnchanged) {
  bool ran = false;
  base::Status s = service::Run([&](base::CancelToken& token) -> base::Status {
    ran = true;
    EXPECT_FALSE(token.Cancelled());
    return base::Error("dial: i/o timeout", base::ErrorKind::kTimeout);
  });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "dial: i/o timeout");
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kTimeout));

  EXPECT_TRUE(service::Run([](base::CancelToken&) { return base::Ok(); }).has_value());
}

TEST(ServiceRun, FirstSignalCancelsLaterOnesDoNothing) {
  for (int sig : {SIGINT, SIGTERM}) {
    base::Status s = service::Run([&](base::CancelToken& token) -> base::Status {
      ::raise(sig);  // handled before raise returns
      EXPECT_TRUE(token.Cancelled());
      ::raise(SIGINT);  // while shutting down: no effect, and the process lives on
      ::raise(SIGTERM);
      return token.Err();
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "context canceled");
    EXPECT_TRUE(s.error().Is(base::ErrorKind::kCanceled));
    EXPECT_TRUE(HandledByDefault(SIGINT));
    EXPECT_TRUE(HandledByDefault(SIGTERM));
  }
}

TEST(ServiceRun, SignalFromAnotherThreadWakesTheWait) {
#if PA_UNDER_TSAN
  // ThreadSanitizer defers a signal handler to the receiving thread's next call into its runtime;
  // a signal that arrives just before the wait's poll then waits with it, for as long as the
  // poll lasts. The other builds show the wake-up.
  GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
#endif
  std::thread sender;
  base::Status s = service::Run([&](base::CancelToken& token) -> base::Status {
    sender = std::thread([] { ::kill(::getpid(), SIGTERM); });
    if (!token.WaitFor(24h)) return base::Error("woke without the token");
    return token.Err();
  });
  sender.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "context canceled");
}

TEST(ServiceRun, SignalPendingWhileBlockedIsCaught) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  ::raise(SIGTERM);  // stays pending: blocked

  bool cancelled_on_entry = false;
  base::Status s = service::Run([&](base::CancelToken& token) {
    cancelled_on_entry = token.Cancelled();
    return base::Ok();
  });
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(cancelled_on_entry);
  EXPECT_TRUE(Blocked(SIGTERM));  // the caller's mask is back
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
