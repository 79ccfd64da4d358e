// The printer watcher's threads (print/job_events.h starts and stops it), for tests.
#pragma once

#include <chrono>

namespace print {

// Waits until no printer watcher thread is left: a stopped watcher's thread ends by itself once
// its look at CUPS is over. False when one is still there after `timeout`.
bool WaitForPrinterWatchersForTesting(std::chrono::milliseconds timeout);

}  // namespace print
