// What became of print jobs and printers, as the print side sees it: events for whoever
// reports them (the connection, when a server asks for reports).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace print {

struct JobEvent {
  std::string TransferUUID;  // from the Job
  std::string PrinterID;     // from the Job ("" when none)
  std::string State;         // "queued", the IPP job states, "failed", "submitted", "unknown"
  int JobID = 0;             // CUPS job number, 0 when none
  std::vector<std::string> Reasons;
  std::string Error;  // the agent's error text, as in its log line ("" when none)
};
using JobEventSink = std::function<void(JobEvent)>;

struct PrinterEvent {
  std::string PrinterID, Queue, State;  // State: "idle", "processing", "stopped", "unknown"
  bool Accepting = false;
  std::vector<std::string> Reasons;
  std::string Message, Error;  // Error only with State "unknown"
};
using PrinterEventSink = std::function<void(PrinterEvent)>;

}  // namespace print
