// The registry of print queues: one bounded queue and one worker thread per system name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "print/job.h"

namespace print {

// What a worker does with a job; doPrint in production, a recorder in tests.
using PrintFunc = std::function<base::Status(const Job&)>;

class Queue;  // bounded FIFO of Jobs, capacity 32

class Dispatcher {
 public:
  // NewDispatcher: no queues yet. `print` runs on the workers.
  explicit Dispatcher(PrintFunc print = nullptr);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The queue for `system_name`; the first call creates it and starts its worker.
  Queue& getOrCreate(const std::string& system_name);

  // Puts the job on its system name's queue, waiting while 32 jobs are waiting there.
  void Enqueue(const Job& job);

 private:
  PrintFunc print_;
  std::unordered_map<std::string, std::unique_ptr<Queue>> queues;
};

}  // namespace print
