// The HELLO exchange that opens every connection.
#pragma once

#include "base/result.h"
#include "config/config.h"
#include "net/conn.h"

namespace client {

// Sends HELLO (sequence number 1) with the client key and the configured printers and waits for
// the server's verdict: HELLO_ACK is success, ERROR a rejection, anything else a failure. The
// write and the reply each have 10 seconds; HELLO_ACK clears both deadlines.
base::Status handshake(net::Conn& conn, const config::Config& cfg);

}  // namespace client
