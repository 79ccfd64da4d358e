#include "print/dispatcher.h"

#include <fmt/core.h>

#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "print/print_cups.h"
#include "print/queue.h"
#include "statusfile/statusfile.h"

namespace print {

Dispatcher::Dispatcher(PrintFunc print) : print_(print ? std::move(print) : PrintFunc(doPrint)) {}

Dispatcher::~Dispatcher() {
  for (auto& [name, queue] : queues) queue->Close();
  for (std::thread& t : workers_) t.join();
}

Queue& Dispatcher::getOrCreate(const std::string& system_name) {
  auto it = queues.find(system_name);
  if (it != queues.end()) return *it->second;

  Queue& q = *queues.emplace(system_name, std::make_unique<Queue>()).first->second;
  try {
    // The worker gets its own copy of the name and the print function; it never sees the map.
    workers_.emplace_back(worker, system_name, std::ref(q), print_);
  } catch (const std::system_error& e) {
    // Out of threads: a queue without a worker would hold its jobs for ever.
    base::log::Fatal(
        fmt::format("print: start worker for {}: {}", base::text::Quote(system_name), e.what()));
  }
  return q;
}

// A job is counted as queued before the put: once it is in, its worker may finish it at once.
void Dispatcher::Enqueue(const Job& job) {
  statusfile::JobQueued();
  if (!getOrCreate(job.SystemName).Put(job)) statusfile::JobWithdrawn();
}

bool Dispatcher::Enqueue(const Job& job, const base::CancelToken& token) {
  statusfile::JobQueued();
  if (getOrCreate(job.SystemName).Put(job, token)) return true;
  statusfile::JobWithdrawn();
  return false;
}

void worker(const std::string& system_name, Queue& queue, const PrintFunc& print) {
  while (std::optional<Job> job = queue.Take()) {
    base::Status st = print(*job);
    statusfile::JobDone(bool(st));
    if (!st) {
      base::log::Print(fmt::format("print: error printing to {}: {}",
                                   base::text::Quote(system_name), st.error().message()));
    }
    // The attempt is over, whatever its outcome: the job is not to be recovered.
    if (!job->Record.empty()) (void)base::files::Remove(job->Record);
  }
}

}  // namespace print
