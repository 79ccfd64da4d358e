// The printer watcher, and the timings of both watchers.
#include <condition_variable>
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

// The one printer watcher of the process.
struct PrinterWatch {
  std::mutex mu;
  std::condition_variable wake;
  std::thread thread;
  bool stopping = false;
};

PrinterWatch& Watch() {
  static PrinterWatch* watch = new PrinterWatch;  // never destroyed: used until the process exits
  return *watch;
}

// The queue names from CUPS as the lines of `lpstat -a` begin (the same request, the same
// order), for the choice printing makes.
std::string QueueListing(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + " \n";
  return out;
}

PrinterEvent Look(CupsConnection& cups, const WatchedPrinter& p,
                  const base::Result<std::vector<std::string>>& queues) {
  PrinterEvent e;
  e.PrinterID = p.PrinterID;
  // As printing does when lpstat fails: the configured name as it is.
  e.Queue = queues ? PickCUPSQueue(QueueListing(*queues), p.SystemName) : p.SystemName;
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

void RunPrinterWatch(std::vector<WatchedPrinter> printers, PrinterEventSink sink) {
  PrinterWatch& w = Watch();
  std::vector<std::optional<PrinterEvent>> last(printers.size());
  std::unique_lock lock(w.mu);
  while (!w.stopping) {
    lock.unlock();
    // One connection for the whole look.
    CupsConnection cups;
    base::Result<std::vector<std::string>> queues = cups.ListQueues();
    for (size_t i = 0; i < printers.size(); ++i) {
      PrinterEvent e = Look(cups, printers[i], queues);
      if (last[i] && *last[i] == e) continue;
      {
        std::lock_guard stop_check(w.mu);
        if (w.stopping) return;
      }
      last[i] = e;
      sink(std::move(e));
    }
    lock.lock();
    w.wake.wait_for(lock, g_timings.printer_look, [&] { return w.stopping; });
  }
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
  PrinterWatch& w = Watch();
  std::lock_guard lock(w.mu);
  w.stopping = false;
  w.thread = std::thread(RunPrinterWatch, std::move(printers), std::move(sink));
}

void StopWatchingPrinters() {
  PrinterWatch& w = Watch();
  std::thread t;
  {
    std::lock_guard lock(w.mu);
    w.stopping = true;
    t = std::move(w.thread);
  }
  w.wake.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace print
