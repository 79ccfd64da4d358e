// Which CUPS queues are printers of their own beside the configured ones ([cups] discover).
#pragma once

#include <string>
#include <vector>

#include "print/capabilities.h"
#include "print/cups_status.h"
#include "print/job_events.h"

namespace print {

// The queues to announce, from what CUPS lists: not temporary, not for faxes, matching one of
// `include` (shell patterns on the queue name; all when empty) and none of `exclude`, and not
// already a configured printer (one whose system_name resolves to the queue, as printing
// resolves it, or whose id is the queue's name). Sorted by queue name. Each one's id,
// system_name and queue are the queue's name; its name is printer-info, or the queue's name
// when that is empty; location and model are CUPS's.
std::vector<PrinterDetails> DiscoveredPrinters(const std::vector<CupsQueue>& queues,
                                               const std::vector<WatchedPrinter>& configured,
                                               const std::vector<std::string>& include,
                                               const std::vector<std::string>& exclude);

// Whether `name` matches the shell pattern (fnmatch without flags: "*", "?", "[...]").
bool MatchesPattern(const std::string& pattern, const std::string& name);

}  // namespace print
