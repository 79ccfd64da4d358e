/*
 * Builds the list of printers announced beside the configured ones from the queue list passed in.
 * DiscoveredPrinters first gathers the names the configured printers occupy, then filters the
 * queues, testing patterns through MatchesPattern, and sorts what is left.
 */
#include "print/discovery.h"

#include <fnmatch.h>

#include <algorithm>

#include "print/print_cups.h"

namespace print {

bool MatchesPattern(const std::string& pattern, const std::string& name) {
  // With no flags, "*" also matches a slash or a leading dot; an fnmatch error counts as no match.
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

std::vector<PrinterDetails> DiscoveredPrinters(const std::vector<CupsQueue>& queues,
                                               const std::vector<WatchedPrinter>& configured,
                                               const std::vector<std::string>& include,
                                               const std::vector<std::string>& exclude) {
  std::vector<std::string> names;
  // Temporary and fax queues go in too, so configured names resolve against the full list.
  for (const CupsQueue& q : queues) names.push_back(q.name);
  // The queues the configured printers print on, and their ids.
  std::vector<std::string> taken;
  for (const WatchedPrinter& p : configured) {
    taken.push_back(PickCUPSQueue(names, p.SystemName));
    taken.push_back(p.PrinterID);
  }
  auto any = [](const std::vector<std::string>& patterns, const std::string& name) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return MatchesPattern(p, name); });
  };

  std::vector<PrinterDetails> out;
  for (const CupsQueue& q : queues) {
    if (q.temporary || q.fax || q.name.empty()) continue;
    // any() is false for an empty list, hence the separate check.
    if (!include.empty() && !any(include, q.name)) continue;
    // Exclusion wins: "Office-old" passes include "Office*" but falls to exclude "*-old".
    if (any(exclude, q.name)) continue;
    if (std::find(taken.begin(), taken.end(), q.name) != taken.end()) continue;
    PrinterDetails p;
    p.id = p.system_name = p.queue = q.name;
    p.name = q.info.empty() ? q.name : q.info;
    p.location = q.location;
    p.model = q.make_and_model;
    p.discovered = true;
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const PrinterDetails& a, const PrinterDetails& b) { return a.queue < b.queue; });
  return out;
}

}  // namespace print
