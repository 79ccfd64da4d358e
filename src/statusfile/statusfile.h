// The status file (status.file): a small JSON document that tells the outside what the running
// agent is doing, for people, print-agent-doctor and fleet tools.
//
//   {
//     "version": "0.1.0",
//     "pid": 4242,
//     "started": "2026-12-16T09:40:51Z",
//     "state": "connected",
//     "since": "2026-12-16T09:40:52Z",
//     "server": "print.example.com:7443",
//     "last_error": "",
//     "transfers_received": 12,
//     "transfers_failed": 0,
//     "last_transfer": "2026-12-16T10:02:13Z",
//     "jobs_printed": 9,
//     "jobs_failed": 1,
//     "jobs_queued": 2,
//     "cert_expires": "2027-12-16T09:00:00Z"
//   }
//
// Once a server has offered certificate renewal, the certificate in use and the renewal's
// progress come before "cert_expires":
//
//     "cert_in_use": "renewed",                  (or "configured")
//     "cert_serial": "4F2A...",
//     "cert_not_before": "2026-12-16T09:00:00Z",
//     "cert_renew_at": "2027-08-16T09:00:00Z",
//     "last_renewal": "2026-12-16T09:00:05Z",    ("" before the first attempt)
//     "last_renewal_result": "renewed",          (or why it failed)
//     "renewal_failures": 0,                     (failures in a row)
//
// With [cups] discover, or once a server has asked for printer details, the printers follow:
//
//     "printers": [{"id": "front", "queue": "Office", "source": "config", "default": true}],
//
// Times are UTC, RFC 3339, to the second; a time not known yet is "" (never null, which
// property-list tools such as plutil cannot read). The document is written whole under a fresh
// name beside the file and renamed over it, so a reader sees the old document or the new one,
// never a part. It is written only when something in it changes, from the thread that made the
// change: no timer, no thread of its own. It is not synced to the disk: after a crash it may be
// stale or empty, and the next start writes it afresh.
//
// A change of state (and of the last error or the certificate's expiry) is written at once, and
// so is a change of a count, unless another count change was written less than a second ago:
// that one is held back, so that a burst of transfers costs one write a second rather than one
// each (every write adds to the work of the
// next sync of received files on the same disk). What is held back goes out with the next write,
// or, once the second has passed, from the connection's read loop or, between connections, the
// wait to reconnect (WritePending), which wake up for it: the counts are never more than about a
// second old, except while a connection is being made (the dial and the HELLO exchange).
//
// Every call below does nothing until Start has been called, so the hooks in the connection and
// print code cost nothing when no status file is configured.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace statusfile {

using TimePoint = std::chrono::system_clock::time_point;

// The states, as written in "state".
enum class State { kConnecting, kConnected, kDisconnected, kStopped };
std::string_view StateName(State s);

// Everything the file holds.
struct Snapshot {
  std::string version;
  long pid = 0;
  TimePoint started{};
  State state = State::kConnecting;
  TimePoint since{};
  std::string server;
  std::string last_error;
  uint64_t transfers_received = 0;
  uint64_t transfers_failed = 0;
  std::optional<TimePoint> last_transfer;
  uint64_t jobs_printed = 0;
  uint64_t jobs_failed = 0;
  uint64_t jobs_queued = 0;  // handed to a print queue and not yet finished
  std::optional<TimePoint> cert_expires;
  // Job reports waiting for the server's acknowledgement; written only once a server has asked
  // for job reports.
  std::optional<uint64_t> reports_waiting;
  // Written only once a server has offered certificate renewal.
  struct Renewal {
    std::string cert_in_use;  // "configured" or "renewed"
    std::string cert_serial;
    TimePoint cert_not_before{};
    TimePoint renew_at{};
    std::optional<TimePoint> last_renewal;
    std::string last_result;
    uint64_t failures = 0;
    bool operator==(const Renewal&) const = default;
  };
  std::optional<Renewal> renewal;
  // Written only with [cups] discover or once a server has asked for printer details.
  struct Printer {
    std::string id;
    std::string queue;   // "" when none matches
    std::string source;  // "config" or "cups"
    bool is_default = false;
    bool operator==(const Printer&) const = default;
  };
  std::optional<std::vector<Printer>> printers;
};

// The document for `s`, as written to the file.
std::string Format(const Snapshot& s);

// Starts the status file at `path` (absolute) in state "connecting" and writes it. A failed
// write is logged once ("status: cannot write ...") and tried again at the next change; the
// line "status: writing ... again" follows the first write that succeeds after that.
void Start(const std::string& path, std::string_view version, std::string_view server,
           std::chrono::milliseconds coalesce = std::chrono::seconds(1));

// Writes the counts held back, once the coalescing interval since the last write has passed.
// Cheap when nothing is held back; the read loop calls it for every frame.
void WritePending();

// When counts held back are due to be written (WritePending), nullopt when none are held back.
std::optional<std::chrono::steady_clock::time_point> PendingDue();

// Called, on the thread that changed a count, when a count is first held back, so that
// whoever calls WritePending can wake up for it.
void OnHeldBack(std::function<void()> wake);

// The connection: the HELLO exchange succeeded; an attempt or a connection ended with `error`
// (the state stays "disconnected" through the retries that follow, so "since" tells how long
// the agent has been without a connection); the run ended, just before the process exits.
void Connected();
void Disconnected(std::string_view error);
void Stopped();

// Transfers: verified and acknowledged; or failed (refused, cut off, or given up).
void TransferReceived();
void TransferFailed();

// Print jobs: about to be handed to a print queue; not handed over after all (the queue was
// closed, or the run stopped while waiting for room); the print attempt is over.
void JobQueued();
void JobWithdrawn();
void JobDone(bool printed);

// Job reports waiting for the server's acknowledgement.
void ReportsWaiting(uint64_t n);

// The printers, configured and found in CUPS, with their queues.
void Printers(std::vector<Snapshot::Printer> printers);

// When the client certificate in use expires (nullopt: unknown).
void CertificateExpires(std::optional<TimePoint> when);

// Certificate renewal, once a server has offered it: the certificate in use ("configured" or
// "renewed") and when it is renewed; then the outcome of each attempt ("renewed", or why it
// failed), with the failures in a row and the next renewal time.
void CertificateInUse(std::string_view in_use, std::string_view serial, TimePoint not_before,
                      TimePoint renew_at);
void RenewalAttempted(TimePoint when, std::string_view result, uint64_t failures,
                      TimePoint renew_at);

// What a status file says, for those who read it (print-agent-doctor; an agent that starts
// and looks for one already running): nullopt when the text is not a status document, that is
// not a JSON object whose "pid" is an integer. A pid beyond the range of int64_t reads as -1;
// a member that is missing or not a string reads as "".
struct Written {
  int64_t pid = 0;
  std::string state;
  std::string since;
  std::string server;
  std::string last_error;
  std::string cert_expires;
  // Certificate renewal ("" and 0 when the agent writes none).
  std::string cert_in_use;
  std::string cert_serial;
  std::string cert_not_before;
  std::string cert_renew_at;
  std::string last_renewal;
  std::string last_renewal_result;
  int64_t renewal_failures = 0;
};
std::optional<Written> Parse(std::string_view text);

// Ends the status file without writing (tests).
void Reset();

}  // namespace statusfile
