// The signal-scoped run: the body gets a cancellation token that the first SIGINT or SIGTERM
// sets.
#pragma once

#include <functional>

#include "base/cancel.h"
#include "base/result.h"

namespace service {

// Creates the token, catches SIGINT and SIGTERM (unblocking them on the calling thread) for as
// long as `body` runs on the calling thread, then gives both signals back their default
// handling and returns the body's result unchanged. The handler only sets the token; later
// signals have no further effect. One Run at a time per process.
base::Status Run(const std::function<base::Status(base::CancelToken&)>& body);

}  // namespace service
