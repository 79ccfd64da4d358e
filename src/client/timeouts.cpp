#include "client/timeouts.h"

namespace client {
namespace {

Timeouts g_timeouts;

}  // namespace

const Timeouts& CurrentTimeouts() { return g_timeouts; }

ScopedTimeoutsForTesting::ScopedTimeoutsForTesting(const Timeouts& t)
    : base::ScopedOverride<Timeouts>(g_timeouts, t) {}

}  // namespace client
