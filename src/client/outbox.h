// The outbox of the reports a server can ask for in its HELLO_ACK (job_status, printer_status):
// reports wait here between the threads that make them and the connection's thread, which alone
// writes them.
//
// Job reports are numbered 1, 2, 3 ... for the life of the process and kept until the server
// acknowledges each one (JOB_STATUS_ACK with its number): a connection that asks for job_status
// gets every report not yet acknowledged, oldest first, then the new ones as they come. They are
// made from the first connection that asked for them on, also while no connection is up; at
// most kMaxWaiting wait, and beyond that the oldest go. Printer reports belong to the connection
// that asked for them and go with it.
//
// Adding a report makes the wake-up descriptor readable, so the connection's read loop can
// write it without waiting for the server's next frame. The same descriptor wakes the read loop,
// and the wait between two connections, for the status file's counts held back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "print/job_events.h"

namespace client {

class Outbox {
 public:
  static constexpr size_t kMaxWaiting = 1000;

  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // From the first connection that asks for job_status on, jobs are reported.
  void EnableJobs();
  bool JobsEnabled() const;

  // Any thread. Ignored until EnableJobs.
  void AddJob(const print::JobEvent& event);
  // Any thread. Ignored unless the current connection asked for printer_status.
  void AddPrinter(const print::PrinterEvent& event);

  // The connection's thread: a connection asked for these extensions after its HELLO_ACK; it
  // ended.
  void Open(bool job_status, bool printer_status);
  void Close();

  // Readable while there may be something to do for the connection's thread (made at the first
  // call); -1 only when no pipe could be made.
  int WakeFd();
  // Makes WakeFd readable. Any thread, any lock held: it takes none.
  void Wake() const;

  struct Frame {
    uint8_t type = 0;
    uint32_t seq = 0;
    std::string payload;
  };
  // The frames to write now, oldest first; each job report is taken once per connection. Also
  // empties the wake-up pipe.
  std::vector<Frame> Take();
  // Empties the wake-up pipe and nothing else: between connections, where nothing is taken.
  void ClearWake();
  // Whether Take would return frames (cheap: no lock, no system call).
  bool HasWork() const { return work_.load(std::memory_order_acquire); }

  // The server has report `seq`.
  void Acknowledged(uint32_t seq);

  // Job reports not acknowledged yet.
  size_t Waiting() const;

  // For tests only: as at the start of the process (jobs not turned on, numbering from 1,
  // nothing waiting); tests of whole connections share the process's reports. Not while a
  // connection runs.
  void ResetForTesting();

 private:
  struct JobReport {
    uint32_t seq = 0;
    bool sent = false;      // on the current connection
    bool went_out = false;  // on any connection
    std::string payload;
  };

  void MakeWakePipe();    // with mu_ held
  void DrainWake();       // with mu_ held
  void ChangedWaiting();  // with mu_ held: the status file's count

  mutable std::mutex mu_;
  bool jobs_on_ = false;
  bool conn_jobs_ = false;      // the current connection asked for job_status
  bool conn_printers_ = false;  // ... for printer_status
  uint32_t next_seq_ = 1;
  std::deque<JobReport> jobs_;
  size_t unsent_ = 0;                  // job reports not yet taken on this connection
  std::vector<std::string> printers_;  // printer payloads not yet taken
  uint64_t dropped_ = 0;  // job reports never sent, dropped for room since the last line that
                          // said so
  base::Fd wake_r_, wake_w_;
  std::atomic<int> wake_fd_{-1};  // wake_w_, for Wake
  std::atomic<bool> work_{false};
};

// A transfer that was not acknowledged ("rejected"), with the error the log line gives; nothing
// without an outbox.
void ReportRejected(Outbox* outbox, std::string_view transfer_uuid, std::string_view printer_id,
                    std::string_view error);

}  // namespace client
