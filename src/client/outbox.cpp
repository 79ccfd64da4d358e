/*
 * Holds reports between the threads that make them and the connection that sends them, under one
 * mutex. Adding a report for a connection that wants it sets the work flag and writes a byte to a
 * pipe; Take clears both and hands out the frames. Printer reports are moved out and forgotten,
 * while job reports stay queued until Acknowledged removes them, so Open can offer them again on
 * the next connection.
 */
#include "client/outbox.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "protocol/frame.h"
#include "protocol/reports.h"
#include "statusfile/statusfile.h"

namespace client {

// Takes effect once: later calls return early, and Close leaves jobs turned on, so reports go on
// gathering between connections.
void Outbox::EnableJobs() {
  std::lock_guard lock(mu_);
  if (jobs_on_) return;
  jobs_on_ = true;
  MakeWakePipe();
  ChangedWaiting();
}

bool Outbox::JobsEnabled() const {
  std::lock_guard lock(mu_);
  return jobs_on_;
}

void Outbox::AddJob(const print::JobEvent& e) {
  protocol::JobStatusPayload p;
  p.TransferUUID = e.TransferUUID;
  p.PrinterID = e.PrinterID;
  p.State = e.State;
  p.Time = base::text::UtcTime(std::chrono::system_clock::now());
  p.JobID = e.JobID;
  p.Reasons = e.Reasons;
  p.Error = e.Error;
  p.IgnoredOptions = e.IgnoredOptions;
  // The payload is built before the lock is taken, which keeps the time under `mu_` short.
  std::string payload = protocol::Marshal(p);

  std::lock_guard lock(mu_);
  if (!jobs_on_) return;
  // Full: the oldest makes room. With reports 1 to 1000 waiting and 1 already sent on this
  // connection, 1 goes, `unsent_` stays as it was and 1001 comes in. Only a report that never went
  // out on any connection counts as dropped.
  if (jobs_.size() == kMaxWaiting) {
    if (!jobs_.front().sent) --unsent_;
    if (!jobs_.front().went_out) ++dropped_;
    jobs_.pop_front();
  }
  // The number is given under the lock, so the queue stays sorted by `seq`, which the binary
  // search in Acknowledged needs.
  jobs_.push_back({next_seq_++, false, false, std::move(payload)});
  ++unsent_;
  ChangedWaiting();
  // Without a connection that wants job reports this one just waits; Open raises the flag for it.
  if (conn_jobs_) {
    work_.store(true, std::memory_order_release);
    Wake();
  }
}

void Outbox::AddPrinter(const print::PrinterEvent& e) {
  protocol::PrinterStatusPayload p;
  p.PrinterID = e.PrinterID;
  p.Queue = e.Queue;
  p.State = e.State;
  p.Accepting = e.Accepting;
  p.Reasons = e.Reasons;
  p.Message = e.Message;
  p.Error = e.Error;
  std::string payload = protocol::Marshal(p);

  std::lock_guard lock(mu_);
  if (!conn_printers_) return;
  printers_.push_back(std::move(payload));
  work_.store(true, std::memory_order_release);
  Wake();
}

void Outbox::Open(bool job_status, bool printer_status) {
  std::lock_guard lock(mu_);
  conn_jobs_ = job_status;
  conn_printers_ = printer_status;
  printers_.clear();
  // What an earlier connection sent without an acknowledgement counts as unsent again and goes out
  // once more under its old number.
  for (JobReport& r : jobs_) r.sent = false;
  unsent_ = jobs_.size();
  MakeWakePipe();
  if (job_status && dropped_ > 0) {
    base::log::Print(
        fmt::format("client: {} job report(s) dropped unsent — no more than {} wait for a server",
                    dropped_, kMaxWaiting));
    dropped_ = 0;
  }
  if (job_status && unsent_ > 0) {
    work_.store(true, std::memory_order_release);
    Wake();
  }
}

void Outbox::Close() {
  std::lock_guard lock(mu_);
  conn_jobs_ = conn_printers_ = false;
  printers_.clear();
}

int Outbox::WakeFd() {
  std::lock_guard lock(mu_);
  MakeWakePipe();
  return wake_r_.valid() ? wake_r_.get() : -1;
}

void Outbox::ClearWake() {
  std::lock_guard lock(mu_);
  DrainWake();
}

void Outbox::DrainWake() {
  if (!wake_r_.valid()) return;
  char buf[64];
  while (::read(wake_r_.get(), buf, sizeof buf) > 0) {
  }
}

std::vector<Outbox::Frame> Outbox::Take() {
  std::lock_guard lock(mu_);
  // Adders set the flag and write to the pipe under the same mutex, so a report added after this
  // call raises both again and no wake-up is lost.
  work_.store(false, std::memory_order_relaxed);
  DrainWake();
  std::vector<Frame> out;
  // Printer reports first: the first ones of a connection follow AGENT_INFO at once, and a
  // printer's state says why the jobs reported after it wait.
  for (std::string& p : printers_) out.push_back({protocol::PRINTER_STATUS, 0, std::move(p)});
  printers_.clear();
  if (conn_jobs_ && unsent_ > 0) {
    for (JobReport& r : jobs_) {
      if (r.sent) continue;
      r.sent = r.went_out = true;
      // The payload is copied, not moved: the report may have to be sent again on another
      // connection.
      out.push_back({protocol::JOB_STATUS, r.seq, r.payload});
    }
    unsent_ = 0;
  }
  return out;
}

void Outbox::Acknowledged(uint32_t seq) {
  std::lock_guard lock(mu_);
  // The reports wait in the order of their numbers; a number of a report already gone
  // (acknowledged twice, or dropped) changes nothing.
  auto it = std::lower_bound(jobs_.begin(), jobs_.end(), seq,
                             [](const JobReport& r, uint32_t n) { return r.seq < n; });
  if (it == jobs_.end() || it->seq != seq) return;
  // An acknowledgement can arrive before the report was taken on this connection; the count must
  // drop with it.
  if (!it->sent) --unsent_;
  jobs_.erase(it);
  ChangedWaiting();
}

size_t Outbox::Waiting() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void Outbox::ResetForTesting() {
  std::lock_guard lock(mu_);
  jobs_on_ = conn_jobs_ = conn_printers_ = false;
  next_seq_ = 1;
  jobs_.clear();
  unsent_ = 0;
  printers_.clear();
  dropped_ = 0;
  work_.store(false, std::memory_order_relaxed);
}

void Outbox::MakeWakePipe() {
  if (wake_r_.valid()) return;
  auto pipe = base::process::MakePipe(/*nonblock=*/true);
  if (!pipe) {
    base::log::Print(fmt::format("client: reports: {}", pipe.error().message()));
    return;
  }
  wake_r_ = std::move(pipe->read);
  wake_w_ = std::move(pipe->write);
  // Published once both ends are in place. Wake reads only this atomic, so AddJob can call it
  // while holding `mu_`, which cannot be locked twice.
  wake_fd_.store(wake_w_.get(), std::memory_order_release);
}

void Outbox::Wake() const {
  // Non-blocking: a full pipe is readable already.
  const int fd = wake_fd_.load(std::memory_order_acquire);
  const char b = 1;
  if (fd >= 0) (void)!::write(fd, &b, 1);
}

void Outbox::ChangedWaiting() {
  if (jobs_on_) statusfile::ReportsWaiting(jobs_.size());
}

void ReportRejected(Outbox* outbox, std::string_view transfer_uuid, std::string_view printer_id,
                    std::string_view error) {
  if (outbox == nullptr || !outbox->JobsEnabled()) return;
  outbox->AddJob(print::MakeJobEvent(transfer_uuid, printer_id, "rejected", error));
}

}  // namespace client
