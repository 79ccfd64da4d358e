/*
 * Keeps the list of printers a server is told of in step with CUPS. Each look builds a whole new
 * list from the settings and the queues CUPS reports, and publishes it under mu_ only if it
 * differs from the current one or is the first. look_mu_ is taken before mu_, and mu_ is held just
 * for the comparison and swap, so readers do not wait on CUPS. A watcher thread repeats the look
 * at the set interval until it is stopped.
 */
#include "print/catalog.h"

#include <algorithm>

#include "print/discovery.h"
#include "print/print_cups.h"

namespace print {

const PrinterDetails* PrinterSet::Find(std::string_view id) const {
  // The first match wins, so a configured printer hides a later one with the same id. The pointer
  // is into this set and lasts only as long as the set does.
  auto it = std::find_if(printers.begin(), printers.end(),
                         [&](const PrinterDetails& p) { return p.id == id; });
  return it == printers.end() ? nullptr : &*it;
}

namespace {

// The configured printers as they are before CUPS has been asked: no queue known yet.
std::vector<PrinterDetails> Configured(const std::vector<ConfiguredPrinter>& configured) {
  std::vector<PrinterDetails> out;
  for (const ConfiguredPrinter& c : configured) {
    PrinterDetails p;
    p.id = c.id;
    p.name = c.name;
    p.system_name = c.system_name;
    p.is_default = c.is_default;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

PrinterCatalog::PrinterCatalog(CatalogSettings settings) : settings_(std::move(settings)) {
  // Gives readers a set from the start: current_ is not null once the constructor ends, and Look
  // relies on that too.
  auto first = std::make_shared<PrinterSet>();
  first->printers = Configured(settings_.configured);
  current_ = std::move(first);
}

PrinterCatalog::~PrinterCatalog() {
  Stop();
}

std::shared_ptr<const PrinterSet> PrinterCatalog::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void PrinterCatalog::LookNow() {
  (void)Look();
}

bool PrinterCatalog::Look() {
  std::lock_guard look(look_mu_);
  CupsConnection cups;
  base::Result<std::vector<CupsQueue>> queues = cups.Queues();
  if (!queues) {
    // CUPS did not answer: the last set stays; at the first look, it has been asked now.
    std::lock_guard lock(mu_);
    // Version 0 goes to 1 with the same printers, so the first failed look counts as a change and
    // later ones do not.
    if (current_->version != 0) return false;
    auto asked = std::make_shared<PrinterSet>(*current_);
    asked->version = 1;
    current_ = std::move(asked);
    return true;
  }

  std::vector<std::string> names;
  for (const CupsQueue& q : *queues) names.push_back(q.name);
  auto queue_named = [&](const std::string& name) -> const CupsQueue* {
    auto it = std::find_if(queues->begin(), queues->end(),
                           [&](const CupsQueue& q) { return q.name == name; });
    return it == queues->end() ? nullptr : &*it;
  };

  std::vector<PrinterDetails> printers = Configured(settings_.configured);
  for (PrinterDetails& p : printers) {
    // The queue printing resolves the configured name to; none when no queue holds it.
    const std::string resolved = PickCUPSQueue(names, p.system_name);
    // A printer that resolves to no queue keeps an empty queue name, which makes the capability
    // step below pass over it.
    if (const CupsQueue* q = queue_named(resolved)) {
      p.queue = q->name;
      p.location = q->location;
      p.model = q->make_and_model;
    }
  }
  if (settings_.discover) {
    std::vector<WatchedPrinter> configured;
    for (const ConfiguredPrinter& c : settings_.configured) {
      configured.push_back({c.id, c.system_name});
    }
    for (PrinterDetails& p :
         DiscoveredPrinters(*queues, configured, settings_.include, settings_.exclude)) {
      printers.push_back(std::move(p));
    }
  }

  // What each queue can do, read again only when CUPS says its configuration changed.
  std::map<std::string, Known> seen;
  for (PrinterDetails& p : printers) {
    if (p.queue.empty()) continue;
    const CupsQueue* q = queue_named(p.queue);
    Known& k = seen[p.queue];
    if (auto it = known_.find(p.queue); it != known_.end()) k = it->second;
    // After a failed read the old change time stays, so the next look asks again. A queue with no
    // capabilities yet is also asked at each look.
    if (k.config_change_time != q->config_change_time || !k.capabilities) {
      base::Result<QueueDetails> details = cups.Details(p.queue);
      if (details) {
        k.config_change_time = q->config_change_time;
        k.capabilities = details->capabilities;
        k.defaults = details->defaults;
        k.fixed = details->fixed;
      } else {
        p.error = details.error().message();  // the last capabilities, if any, stay
      }
    }
    p.capabilities = k.capabilities;
    p.defaults = k.defaults;
  }
  // Replacing the map forgets queues that no printer uses any more.
  known_ = std::move(seen);

  std::lock_guard lock(mu_);
  if (printers == current_->printers && current_->version != 0) return false;
  auto next = std::make_shared<PrinterSet>();
  next->printers = std::move(printers);
  next->version = current_->version + 1;
  current_ = std::move(next);
  return true;
}

void PrinterCatalog::Start(std::function<void()> changed, bool look_first) {
  Stop();
  {
    std::lock_guard lock(watch_mu_);
    // Stop left this true, and Run would return at once.
    stopping_ = false;
  }
  thread_ = std::thread(&PrinterCatalog::Run, this, std::move(changed), look_first);
}

void PrinterCatalog::Stop() {
  {
    std::lock_guard lock(watch_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself, so the callback must not call Stop or Start.
  if (thread_.joinable()) thread_.join();
}

void PrinterCatalog::Run(std::function<void()> changed, bool look_first) {
  std::unique_lock lock(watch_mu_);
  for (bool first = true;; first = false) {
    if (stopping_) return;
    if (!(first && look_first) &&
        wake_.wait_for(lock, settings_.interval, [&] { return stopping_; })) {
      return;
    }
    // Released during the look so that Stop can set its flag meanwhile and then wait in join.
    lock.unlock();
    if (Look() && changed) changed();
    lock.lock();
  }
}

}  // namespace print
