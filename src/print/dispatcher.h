// The registry of print queues: one bounded queue and one worker thread per system name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "print/job.h"

namespace print {

// What a worker does with a job; doPrint in production, a recorder in tests.
using PrintFunc = std::function<base::Status(const Job&)>;

class Queue;  // bounded FIFO of Jobs, capacity 32 (print/queue.h)

class Dispatcher {
 public:
  // NewDispatcher: no queues yet. `print` runs on the workers; nullptr means doPrint.
  explicit Dispatcher(PrintFunc print = nullptr);

  // Nothing in the agent ends a Dispatcher while it runs: the process exits with its workers
  // still running. Destroying one (tests do) closes every queue, drops the jobs still waiting,
  // and joins the workers, which first finish the job they are printing.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The queue for `system_name`; the first call creates it and starts its worker.
  // Only one thread (the connection's) may call getOrCreate and Enqueue: the map has no lock.
  Queue& getOrCreate(const std::string& system_name);

  // Puts the job on its system name's queue, waiting while 32 jobs are waiting there.
  void Enqueue(const Job& job);

  // The same, except that a set token ends the wait for room: false then, and the job is not
  // on any queue (its file stays where it is). True once the job is on its queue.
  bool Enqueue(const Job& job, const base::CancelToken& token);

 private:
  PrintFunc print_;
  std::unordered_map<std::string, std::unique_ptr<Queue>> queues;
  std::vector<std::thread> workers_;
};

// The body of a worker thread: prints the jobs of `queue` one at a time, in order, until the
// queue is closed. `system_name` names the queue in the log.
void worker(const std::string& system_name, Queue& queue, const PrintFunc& print);

}  // namespace print
