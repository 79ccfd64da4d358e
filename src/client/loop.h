// The read loop of an established connection.
#pragma once

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "net/conn.h"
#include "print/dispatcher.h"

namespace client {

struct AgentState;

// The extensions a connection's HELLO_ACK turned on.
struct Extensions {
  bool job_status = false;
  bool printer_status = false;
  bool cert_renewal = false;
  bool printer_details = false;
  bool any() const { return job_status || printer_status || cert_renewal || printer_details; }
};

// Reads frames one after another until the connection ends, the server sends ERROR, or a PONG
// cannot be written, and returns what ended it (never success). Each frame must arrive within
// 90 seconds. PING is answered with PONG, the transfer messages go to this connection's
// transferHandler, other types are logged and skipped. The token is tested before each frame,
// and with server.prompt_stop also ends the wait for one.
// Between frames the loop writes the reports of `ext` as they come (client/outbox.h), and the
// status file's counts held back, without waiting for the server's next frame. With
// `cert_renewal` it takes part in renewing the certificate (client/renewal.h), and ends the
// connection once a renewed pair has been kept and no transfer is under way.
// `state` holds the reports' outbox, the renewal and the printers (those found in CUPS, to which a
// transfer may be sent by id).
base::Error readLoop(const base::CancelToken& token, net::Conn& conn, const config::Config& cfg,
                     print::Dispatcher& dispatcher, AgentState& state, Extensions ext = {});

}  // namespace client
