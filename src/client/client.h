// The connection supervisor: connects, says HELLO, runs the read loop, and after every loss
// waits before it starts over (client/backoff.h), until the run is cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"
#include "client/agent_state.h"
#include "client/loop.h"
#include "client/renewal.h"
#include "config/config.h"
#include "net/tls.h"
#include "print/catalog.h"
#include "print/dispatcher.h"

namespace client {

class Client {
 public:
  // The references must outlive the Client; `state`, what the connections share (outbox,
  // renewal, printers), must also outlive the dispatcher's workers, which report into it.
  Client(const config::Config& cfg, print::Dispatcher& dispatcher, AgentState& state);

  // Repeats connection attempts until the token is set, then returns the token's error. Every
  // failed attempt is logged as "client: connection lost (...) — reconnecting in ...".
  base::Error Run(const base::CancelToken& token);

  // One attempt: TLS set-up, connect, handshake, read loop. Returns what ended it.
  base::Error runOnce(const base::CancelToken& token);

  // The three TLS files as buildTLS read them.
  struct TLSFiles {
    std::string cert_pem;
    std::string key_pem;
    std::string ca_pem;
  };

  // The TLS client configuration from the three PEM files, read afresh on every call (what was
  // read goes to `read` when given). With `max_file` (print-agent-doctor, which may look at
  // someone else's files) each is read as base::files::ReadRegularFile reads: a regular file of
  // at most that many bytes, refused without waiting when it is a FIFO or a device.
  base::Result<net::TLSConfig> buildTLS(std::optional<size_t> max_file = std::nullopt,
                                        TLSFiles* read = nullptr) const;

  // The TLS configuration of the next attempt and the pair it uses, for the agent and for
  // print-agent-doctor alike: buildTLS's, or (with tls.renew) a renewed pair from the state
  // folder that loads, as Renewal::Choose picks among them. `id` has no serial when the
  // configured pair is used without renewal (tls.renew off, or its dates unreadable).
  struct Chosen {
    net::TLSConfig tls;
    Identity id;
  };
  base::Result<Chosen> chooseTLS(std::optional<size_t> max_file = std::nullopt) const;

  // Replaces the random source of the back-off's jitter (tests).
  void setRandomSource(std::function<double()> random) { random_ = std::move(random); }

 private:
  // The set of printers, made at the first need: with [cups] discover, or on the first
  // connection that asks for printer details.
  void MakePrinters();
  // The extensions of `requested` that this agent knows.
  Extensions KnownExtensions(const std::vector<std::string>& requested) const;
  // Job reports start with the first connection that asks for them and go on for the life of
  // the process: the outbox takes them, and the dispatcher makes them.
  void EnableJobReports();
  base::Status sendAgentInfo(net::Conn& conn, const Extensions& ext) const;

  const config::Config& cfg;
  print::Dispatcher& dispatcher;
  AgentState& state_;
  std::function<double()> random_;
  // When the current attempt got its HELLO_ACK; nothing before that.
  std::optional<std::chrono::steady_clock::time_point> greeted_at_;
};

Client New(const config::Config& cfg, print::Dispatcher& dispatcher, AgentState& state);

// The path made absolute, once it is known to name something that is not a folder.
base::Result<std::string> requireFile(std::string_view label, std::string_view path);

}  // namespace client
