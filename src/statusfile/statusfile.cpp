/*
 * Keeps one process-wide snapshot of the agent's state and counters and mirrors it to a JSON file.
 * The hooks hand a small change function to Update, which runs it under g_mu and, when it reports
 * a change, either writes the whole document through WriteLocked and Format or leaves a count
 * pending. Start has to come first, because Update returns at once until g_on is set. WritePending
 * and PendingDue let a caller's loop flush what was held back. Parse is the reading side and
 * touches none of the shared state.
 */
#include "statusfile/statusfile.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "protocol/messages.h"

namespace statusfile {
namespace {

constexpr mode_t kFileMode = 0644;  // readable by other users: MDM scripts run as root or others

using Steady = std::chrono::steady_clock;

std::atomic<bool> g_on{false};
std::atomic<bool> g_pending{false};  // a count changed and is not written yet
std::mutex g_mu;                     // guards everything below, and the write itself
std::string g_path;
Snapshot g_snap;
bool g_failing = false;  // the last write failed (and said so)
Steady::duration g_coalesce{};
Steady::time_point g_last_count_write{};  // the last write that a change of a count made
std::function<void()> g_on_held_back;

TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string Time(const std::optional<TimePoint>& t) {
  return t ? base::text::UtcTime(*t) : "";
}

// `last` leaves out the comma, which JSON does not allow after the final member. The overload for
// numbers has no such flag, so the final member has to be a string.
void Member(std::string& out, std::string_view key, std::string_view text, bool last = false) {
  out += "  ";
  protocol::AppendJsonString(out, key);
  out += ": ";
  protocol::AppendJsonString(out, text);
  out += last ? "\n" : ",\n";
}

void Member(std::string& out, std::string_view key, uint64_t n) {
  out += "  ";
  protocol::AppendJsonString(out, key);
  out += fmt::format(": {},\n", n);
}

// With g_mu held.
void WriteLocked() {
  // The write carries the whole snapshot, so a change of state also takes along the counts held
  // back before it. The flag stays cleared when the write fails; the next change then tries again.
  g_pending.store(false, std::memory_order_relaxed);
  // Not synced: see the header.
  base::Status st = base::files::WriteFileAtomic(g_path, Format(g_snap), kFileMode,
                                                 base::files::Durability::kUnsynced, "new");
  // Only a switch between working and failing is logged: for the outcomes fail, fail, success,
  // success there is one line at the first and one at the third.
  if (!st && !g_failing) {
    base::log::Print(fmt::format("status: cannot write {}: {}", base::text::Quote(g_path),
                                 base::text::EscapeControls(st.error().message())));
  } else if (st && g_failing) {
    base::log::Print(fmt::format("status: writing {} again", base::text::Quote(g_path)));
  }
  g_failing = !st;
}

// Applies `change` and writes the file when it returns true (something changed). A change of
// `kind` kCount within the coalescing interval of the last write is left pending instead.
enum class Kind { kState, kCount };
// `change` runs with g_mu held, and the mutex is not recursive, so it must not call another
// function here that takes the lock.
void Update(Kind kind, const std::function<bool(Snapshot&)>& change) {
  if (!g_on.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_mu);
  // The first test spares the lock when no status file is in use; this one is needed because Reset
  // may have run while the lock was awaited.
  if (!g_on.load(std::memory_order_relaxed)) return;
  if (!change(g_snap)) return;
  if (kind == Kind::kCount) {
    const Steady::time_point now = Steady::now();
    // With a 1000 ms interval and a count written at 0 ms, a change at 300 ms is held back and
    // calls the wake function, one at 600 ms is held back silently, and one at 1000 ms is written
    // with both. Writes for a state change do not move g_last_count_write.
    if (now - g_last_count_write < g_coalesce) {
      const bool first = !g_pending.exchange(true, std::memory_order_relaxed);
      // Called with g_mu held, so the function must not call back into PendingDue or WritePending,
      // which would wait for the same lock.
      if (first && g_on_held_back) g_on_held_back();
      return;
    }
    g_last_count_write = now;
  }
  WriteLocked();
}

// `since` moves only when the state really changes; a repeated state keeps its first time.
bool SetState(Snapshot& s, State state) {
  if (s.state == state) return false;
  s.state = state;
  s.since = Now();
  return true;
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
    case State::kDisconnected:
      return "disconnected";
    case State::kStopped:
      return "stopped";
  }
  return "?";
}

std::string Format(const Snapshot& s) {
  std::string out = "{\n";
  Member(out, "version", s.version);
  // The pid is a signed long, so it is formatted here rather than by the unsigned overload.
  out += fmt::format("  \"pid\": {},\n", s.pid);
  Member(out, "started", base::text::UtcTime(s.started));
  Member(out, "state", StateName(s.state));
  Member(out, "since", base::text::UtcTime(s.since));
  Member(out, "server", s.server);
  Member(out, "last_error", s.last_error);
  Member(out, "transfers_received", s.transfers_received);
  Member(out, "transfers_failed", s.transfers_failed);
  Member(out, "last_transfer", Time(s.last_transfer));
  Member(out, "jobs_printed", s.jobs_printed);
  Member(out, "jobs_failed", s.jobs_failed);
  Member(out, "jobs_queued", s.jobs_queued);
  if (s.reports_waiting) Member(out, "reports_waiting", *s.reports_waiting);
  if (const auto& r = s.renewal) {
    Member(out, "cert_in_use", r->cert_in_use);
    Member(out, "cert_serial", r->cert_serial);
    Member(out, "cert_not_before", base::text::UtcTime(r->cert_not_before));
    Member(out, "cert_renew_at", base::text::UtcTime(r->renew_at));
    Member(out, "last_renewal", Time(r->last_renewal));
    Member(out, "last_renewal_result", r->last_result);
    Member(out, "renewal_failures", r->failures);
  }
  if (const auto& printers = s.printers) {
    out += "  \"printers\": [";
    for (size_t i = 0; i < printers->size(); ++i) {
      const Snapshot::Printer& p = (*printers)[i];
      out += i == 0 ? "\n    {" : ",\n    {";
      out += "\"id\": ";
      protocol::AppendJsonString(out, p.id);
      out += ", \"queue\": ";
      protocol::AppendJsonString(out, p.queue);
      out += ", \"source\": ";
      protocol::AppendJsonString(out, p.source);
      out += p.is_default ? ", \"default\": true}" : ", \"default\": false}";
    }
    // An empty list closes at once as []; otherwise the bracket goes on its own line after the
    // last printer.
    out += printers->empty() ? "],\n" : "\n  ],\n";
  }
  // Written in every document and last, so each optional block above can end with a comma.
  Member(out, "cert_expires", Time(s.cert_expires), true);
  out += "}\n";
  return out;
}

std::optional<Written> Parse(std::string_view text) {
  // With exceptions turned off, broken text gives a discarded value, which the object test below
  // also refuses.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto pid = doc.find("pid");
  if (pid == doc.end() || !pid->is_number_integer()) return std::nullopt;
  auto member = [&doc](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Written w;
  // The library keeps large positive integers as unsigned, and converting one above INT64_MAX
  // would change its value: 9223372036854775808 is therefore read as -1, which RunningAgentPid
  // refuses.
  w.pid = pid->is_number_unsigned() && pid->get<uint64_t>() > INT64_MAX ? -1 : pid->get<int64_t>();
  w.state = member("state");
  w.since = member("since");
  w.server = member("server");
  w.last_error = member("last_error");
  w.cert_expires = member("cert_expires");
  w.cert_in_use = member("cert_in_use");
  w.cert_serial = member("cert_serial");
  w.cert_not_before = member("cert_not_before");
  w.cert_renew_at = member("cert_renew_at");
  w.last_renewal = member("last_renewal");
  w.last_renewal_result = member("last_renewal_result");
  if (auto it = doc.find("renewal_failures"); it != doc.end() && it->is_number_integer()) {
    w.renewal_failures = it->get<int64_t>();
  }
  return w;
}

void Start(const std::string& path, std::string_view version, std::string_view server,
           std::chrono::milliseconds coalesce) {
  std::lock_guard lock(g_mu);
  g_coalesce = coalesce;
  g_last_count_write = Steady::now() - coalesce;  // the first count change goes out at once
  g_path = path;
  g_snap = Snapshot{};
  g_snap.version = std::string(version);
  g_snap.pid = static_cast<long>(::getpid());
  g_snap.started = g_snap.since = Now();
  g_snap.server = std::string(server);
  g_failing = false;
  // Set once the snapshot is complete. A hook that sees it at once still waits for g_mu until the
  // first document has been tried.
  g_on.store(true, std::memory_order_release);
  WriteLocked();
}

void WritePending() {
  if (!g_pending.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_mu);
  // Asked again under the lock, since another write may have taken the held-back counts along in
  // the meantime. The time test makes an early call harmless.
  if (g_on.load(std::memory_order_relaxed) && g_pending.load(std::memory_order_relaxed) &&
      Steady::now() - g_last_count_write >= g_coalesce) {
    g_last_count_write = Steady::now();
    WriteLocked();
  }
}

std::optional<Steady::time_point> PendingDue() {
  if (!g_pending.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(g_mu);
  if (!g_on.load(std::memory_order_relaxed) || !g_pending.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  // May already lie in the past, which means that WritePending would write now.
  return g_last_count_write + g_coalesce;
}

void OnHeldBack(std::function<void()> wake) {
  std::lock_guard lock(g_mu);
  g_on_held_back = std::move(wake);
}

void ReportsWaiting(uint64_t n) {
  Update(Kind::kCount, [n](Snapshot& s) {
    // An unset value differs from 0, so the first call counts as a change even with 0 and makes
    // the member appear.
    if (s.reports_waiting == n) return false;
    s.reports_waiting = n;
    return true;
  });
}

// The wake function and the interval survive; Start sets the interval again but not the function.
void Reset() {
  std::lock_guard lock(g_mu);
  g_on.store(false);
  g_pending.store(false);
  g_path.clear();
  g_snap = Snapshot{};
  g_failing = false;
}

// Leaves last_error alone, so the reason for the last break can still be read after reconnecting.
void Connected() {
  Update(Kind::kState, [](Snapshot& s) { return SetState(s, State::kConnected); });
}

void Disconnected(std::string_view error) {
  Update(Kind::kState, [error](Snapshot& s) {
    // The two changes are judged apart: a retry that fails with another message updates last_error
    // but keeps `since`.
    bool changed = SetState(s, State::kDisconnected);
    if (s.last_error != error) {
      s.last_error = std::string(error);
      changed = true;
    }
    return changed;
  });
}

void Stopped() {
  Update(Kind::kState, [](Snapshot& s) { return SetState(s, State::kStopped); });
}

void TransferReceived() {
  Update(Kind::kCount, [](Snapshot& s) {
    ++s.transfers_received;
    s.last_transfer = Now();
    return true;
  });
}

void TransferFailed() {
  Update(Kind::kCount, [](Snapshot& s) {
    ++s.transfers_failed;
    return true;
  });
}

void JobQueued() {
  Update(Kind::kCount, [](Snapshot& s) {
    ++s.jobs_queued;
    return true;
  });
}

void JobWithdrawn() {
  Update(Kind::kCount, [](Snapshot& s) {
    // The count is unsigned, so taking one from 0 would wrap to a huge number.
    if (s.jobs_queued > 0) --s.jobs_queued;
    return true;
  });
}

void JobDone(bool printed) {
  Update(Kind::kCount, [printed](Snapshot& s) {
    // Both counts move in one change, so no document shows only half: 2 queued and 9 printed
    // become 1 and 10.
    if (s.jobs_queued > 0) --s.jobs_queued;
    ++(printed ? s.jobs_printed : s.jobs_failed);
    return true;
  });
}

void Printers(std::vector<Snapshot::Printer> printers) {
  Update(Kind::kState, [&](Snapshot& s) {
    if (s.printers == printers) return false;
    // Moving out of the caller's list is fine because Update runs the change at most once.
    s.printers = std::move(printers);
    return true;
  });
}

void CertificateExpires(std::optional<TimePoint> when) {
  Update(Kind::kState, [when](Snapshot& s) {
    if (s.cert_expires == when) return false;
    s.cert_expires = when;
    return true;
  });
}

void CertificateInUse(std::string_view in_use, std::string_view serial, TimePoint not_before,
                      TimePoint renew_at) {
  Update(Kind::kState, [&](Snapshot& s) {
    // Starts from a copy, so the outcome of earlier attempts is kept and the comparison below
    // covers the whole record.
    Snapshot::Renewal r = s.renewal.value_or(Snapshot::Renewal{});
    r.cert_in_use = std::string(in_use);
    r.cert_serial = std::string(serial);
    r.cert_not_before = not_before;
    r.renew_at = renew_at;
    if (s.renewal == r) return false;
    s.renewal = std::move(r);
    return true;
  });
}

void RenewalAttempted(TimePoint when, std::string_view result, uint64_t failures,
                      TimePoint renew_at) {
  Update(Kind::kState, [&](Snapshot& s) {
    // Keeps the certificate's own fields. There is no comparison here: each attempt is written,
    // even one with the same outcome as the last.
    Snapshot::Renewal r = s.renewal.value_or(Snapshot::Renewal{});
    r.last_renewal = when;
    r.last_result = std::string(result);
    r.failures = failures;
    r.renew_at = renew_at;
    s.renewal = std::move(r);
    return true;
  });
}

}  // namespace statusfile
