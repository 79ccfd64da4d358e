#include "client/timeouts.h"

namespace client {
namespace {

Timeouts g_timeouts;

}  // namespace

const Timeouts& CurrentTimeouts() { return g_timeouts; }

ScopedTimeoutsForTesting::ScopedTimeoutsForTesting(const Timeouts& t) : saved_(g_timeouts) {
  g_timeouts = t;
}

ScopedTimeoutsForTesting::~ScopedTimeoutsForTesting() { g_timeouts = saved_; }

}  // namespace client
