// The read loop of an established connection.
#pragma once

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "net/conn.h"
#include "print/dispatcher.h"

namespace client {

// Reads frames one after another until the connection ends, the server sends ERROR, or a PONG
// cannot be written, and returns what ended it (never success). Each frame must arrive within
// 90 seconds. PING is answered with PONG, the transfer messages go to this connection's
// transferHandler, other types are logged and skipped. The token is tested before each frame.
base::Error readLoop(const base::CancelToken& token, net::Conn& conn, const config::Config& cfg,
                     print::Dispatcher& dispatcher);

}  // namespace client
