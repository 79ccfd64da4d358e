// The printer watcher, and the timings of both watchers.
#include "print/watch.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "print/cups_status.h"
#include "print/job_events.h"
#include "print/print_cups.h"

namespace print {
namespace {

WatchTimings g_timings;

// One run of the printer watcher, from a WatchPrinters to the next WatchPrinters or
// StopWatchingPrinters, on a thread of its own. The connection's thread never waits for that
// thread, which may be in the middle of a question to CUPS: a stop only takes the sink away,
// under `mu`, which the thread holds while it calls the sink; the thread ends by itself once its
// look is over (each question is bounded). What the thread uses lives here or on its own stack,
// so nothing is freed under it, however late its look ends.
struct WatchRun {
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  PrinterEventSink sink;  // empty once stopping
};

// The process's printer watcher: the run under way, and how many threads are left (a stopped run
// whose look has not ended yet counts).
struct PrinterWatch {
  std::mutex mu;
  std::condition_variable ended;
  std::shared_ptr<WatchRun> current;
  int threads = 0;
};

PrinterWatch& Watch() {
  static PrinterWatch* watch = new PrinterWatch;  // never destroyed: used until the process exits
  return *watch;
}

PrinterEvent Look(CupsConnection& cups, const WatchedPrinter& p,
                  const base::Result<std::vector<std::string>>& queues) {
  PrinterEvent e;
  e.PrinterID = p.PrinterID;
  // As printing does when lpstat fails: the configured name as it is.
  // The names CUPS lists are those `lpstat -a` gives (the same request, the same order).
  e.Queue = queues && !p.ExactQueue ? PickCUPSQueue(*queues, p.SystemName) : p.SystemName;
  if (!queues) {
    e.State = "unknown";
    e.Error = queues.error().message();
    return e;
  }
  base::Result<CupsPrinter> printer = cups.Printer(e.Queue);
  if (!printer) {
    e.State = "unknown";
    e.Error = printer.error().message();
    return e;
  }
  e.State = printer->state;
  e.Accepting = printer->accepting;
  e.Reasons = printer->reasons;
  e.Message = printer->message;
  return e;
}

// One look at every printer, on one connection: the list of queues, then each printer's queue.
std::vector<PrinterEvent> LookAtAll(const std::vector<WatchedPrinter>& printers) {
  CupsConnection cups;
  base::Result<std::vector<std::string>> queues = cups.ListQueues();
  std::vector<PrinterEvent> events;
  for (const WatchedPrinter& p : printers) events.push_back(Look(cups, p, queues));
  return events;
}

void RunPrinterWatch(std::vector<WatchedPrinter> printers, std::chrono::nanoseconds every,
                     std::shared_ptr<WatchRun> run) {
  std::vector<std::optional<PrinterEvent>> last(printers.size());
  for (;;) {
    std::vector<PrinterEvent> events = LookAtAll(printers);  // no lock held: CUPS may be slow
    std::unique_lock lock(run->mu);
    if (run->stopping) break;
    for (size_t i = 0; i < printers.size(); ++i) {
      if (last[i] && *last[i] == events[i]) continue;
      last[i] = events[i];
      run->sink(std::move(events[i]));
    }
    if (run->wake.wait_for(lock, every, [&] { return run->stopping; })) break;
  }
  PrinterWatch& w = Watch();
  std::lock_guard lock(w.mu);
  --w.threads;
  w.ended.notify_all();
}

}  // namespace

bool operator==(const PrinterEvent& a, const PrinterEvent& b) {
  return a.PrinterID == b.PrinterID && a.Queue == b.Queue && a.State == b.State &&
         a.Accepting == b.Accepting && a.Reasons == b.Reasons && a.Message == b.Message &&
         a.Error == b.Error;
}

const WatchTimings& CurrentWatchTimings() {
  return g_timings;
}

ScopedWatchTimingsForTesting::ScopedWatchTimingsForTesting(const WatchTimings& timings)
    : base::ScopedOverride<WatchTimings>(g_timings, timings) {}

void WatchPrinters(std::vector<WatchedPrinter> printers, PrinterEventSink sink) {
  StopWatchingPrinters();
  if (printers.empty() || !sink) return;
  auto run = std::make_shared<WatchRun>();
  run->sink = std::move(sink);
  PrinterWatch& w = Watch();
  std::lock_guard lock(w.mu);
  // Not joined: a stop must not wait for a look at CUPS. The thread needs nothing of this
  // function once started (the timings are read here, on the caller's thread).
  std::thread(RunPrinterWatch, std::move(printers), g_timings.printer_look, run).detach();
  ++w.threads;
  w.current = std::move(run);
}

void StopWatchingPrinters() {
  PrinterWatch& w = Watch();
  std::shared_ptr<WatchRun> run;
  {
    std::lock_guard lock(w.mu);
    run = std::move(w.current);
  }
  if (!run) return;
  PrinterEventSink sink;  // destroyed outside the lock
  {
    std::lock_guard lock(run->mu);
    run->stopping = true;
    sink = std::move(run->sink);
    run->sink = nullptr;
  }
  run->wake.notify_all();
}

bool WaitForPrinterWatchersForTesting(std::chrono::milliseconds timeout) {
  PrinterWatch& w = Watch();
  std::unique_lock lock(w.mu);
  return w.ended.wait_for(lock, timeout, [&] { return w.threads == 0; });
}

}  // namespace print
