// The HELLO exchange that opens every connection.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "net/conn.h"
#include "protocol/messages.h"

namespace client {

// Sends HELLO (sequence number 1) with the client key and the configured printers and waits for
// the server's verdict: HELLO_ACK is success, ERROR a rejection, anything else a failure. The
// write and the reply each have 10 seconds; HELLO_ACK clears both deadlines. The extensions
// that the HELLO_ACK asks for go to `extensions` when it is given.
// `discovered` (printers found in CUPS) follow the configured printers in the HELLO.
base::Status handshake(net::Conn& conn, const config::Config& cfg,
                       std::vector<std::string>* extensions = nullptr,
                       const std::vector<protocol::PrinterInfo>& discovered = {});

}  // namespace client
