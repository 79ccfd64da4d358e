// The printers the server is told of, with what each can do: the configured ones first, then,
// with discovery on, the CUPS queues found beside them. One immutable value, built off the
// connection's thread by a CUPS watcher and swapped in whole; readers take the current one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "print/capabilities.h"
#include "print/cups_status.h"

namespace print {

// A configured printer, as the catalog needs it.
struct ConfiguredPrinter {
  std::string id;
  std::string name;
  std::string system_name;
  bool is_default = false;  // the printer that unknown printer ids go to
};

struct CatalogSettings {
  std::vector<ConfiguredPrinter> configured;
  bool discover = false;
  std::vector<std::string> include;  // shell patterns on queue names; empty: every queue
  std::vector<std::string> exclude;
  // How often the watcher looks at CUPS while it runs.
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
};

// The printers at one moment: configured first, in their order, then discovered ones by queue
// name. `version` grows with every change; it is 0 until CUPS was first asked (whether it
// answered or not).
struct PrinterSet {
  std::vector<PrinterDetails> printers;
  uint64_t version = 0;
  // The printer with this id, or nullptr.
  const PrinterDetails* Find(std::string_view id) const;
};

class PrinterCatalog {
 public:
  explicit PrinterCatalog(CatalogSettings settings);
  ~PrinterCatalog();  // stops the watcher
  PrinterCatalog(const PrinterCatalog&) = delete;
  PrinterCatalog& operator=(const PrinterCatalog&) = delete;

  // One look at CUPS on the caller's thread, each question bounded (CupsQueryLimits). A CUPS
  // that does not answer keeps the last set (at first: the configured printers, with no queue
  // details and nothing discovered).
  void LookNow();
  // Looks every `interval` on a thread of its own (with `look_first`, at once too), and calls
  // `changed` (on that thread) after a look that changed the set. Restarting replaces the
  // callback.
  void Start(std::function<void()> changed, bool look_first = false);
  // Ends the watcher, waiting for a look under way (each of its questions is bounded) and its
  // call of `changed`, which is not called after this.
  void Stop();

  std::shared_ptr<const PrinterSet> Current() const;

 private:
  struct Known {
    int64_t config_change_time = -1;
    std::optional<Capabilities> capabilities;
    CapabilityDefaults defaults;
    std::vector<std::string> fixed;
  };
  // One look; true when the set changed.
  bool Look();
  void Run(std::function<void()> changed, bool look_first);

  const CatalogSettings settings_;
  mutable std::mutex mu_;
  std::shared_ptr<const PrinterSet> current_;
  std::mutex look_mu_;                  // one look at a time
  std::map<std::string, Known> known_;  // by queue; under look_mu_
  std::mutex watch_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under watch_mu_
  std::thread thread_;
};

}  // namespace print
