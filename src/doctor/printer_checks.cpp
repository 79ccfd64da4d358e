// Printers: which CUPS queue the agent's queue-name rule picks for each system name, right now,
// and whether that queue takes jobs.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "doctor/checks.h"
#include "print/cups_status.h"
#include "print/discovery.h"
#include "print/print_cups.h"

namespace doctor {
namespace {

using base::text::Quote;

// The queue names of `lpstat -a` in output order, and whether each accepts jobs. Lines that
// begin with a blank (reasons under a rejecting queue) name no queue.
struct Queue {
  std::string name;
  bool accepting = true;
};

// Takes the first word of each line as the queue name and judges the rest: "Office not accepting
// requests since ..." gives Office with accepting false. Only the text after the name is searched,
// so the name itself cannot affect the answer.
std::vector<Queue> ParseAccepting(std::string_view out) {
  std::vector<Queue> queues;
  for (std::string_view line : print::splitLines(out)) {
    std::string_view word = print::firstWord(line);
    if (word.empty()) continue;
    std::string_view rest = line.substr(word.size());
    queues.push_back({std::string(word), rest.find(" not accepting") == std::string_view::npos});
  }
  return queues;
}

// Whether `lpstat -p` lists the queue as disabled ("printer NAME disabled since ...").
bool Disabled(std::string_view lpstat_p, std::string_view queue) {
  // The blank after the name keeps "Office" from matching the line of "Office2", and the search
  // below starts behind the prefix so that a queue called "disabled" is not taken for a disabled
  // one.
  const std::string prefix = fmt::format("printer {} ", queue);
  for (std::string_view line : print::splitLines(lpstat_p)) {
    if (line.substr(0, prefix.size()) == prefix &&
        line.find("disabled", prefix.size()) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string Names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// Runs lpstat once for each of its two lists, then gives each distinct system_name exactly one
// line. The problems are tested from worst to mildest and the first that applies decides the line,
// so a rejecting queue is not also reported as ambiguous.
std::vector<Check> CheckPrinters(const config::Config& cfg) {
  std::vector<Check> out;
  if (cfg.Printers.empty()) {
    return {{"printers", Level::kWarn, "none configured: every print job is dropped",
             "add a [[printers]] table for each printer the server may ask for"}};
  }
  using base::process::Output;
  base::process::Outcome a = base::process::Run("lpstat", {"-a"}, Output::kCaptureStdout);
  if (!a.status) {
    return {{"lpstat", Level::kWarn, "lpstat -a: " + a.status.error().message(),
             "the agent then prints on each system_name unchanged: check that CUPS runs"}};
  }
  // Its failure is not reported: `disabled` below then stays false and the queues are judged by
  // `lpstat -a` alone.
  base::process::Outcome p = base::process::Run("lpstat", {"-p"}, Output::kCaptureStdout);
  const std::vector<Queue> queues = ParseAccepting(a.output);
  // Keeps the order of lpstat's output, which settles which match counts as the first.
  std::vector<std::string> all;
  for (const Queue& q : queues) all.push_back(q.name);

  std::set<std::string> seen;
  for (const config::PrinterConfig& printer : cfg.Printers) {
    const std::string& wanted = printer.SystemName;
    // insert reports false for a name seen before, so two [[printers]] tables with the same
    // system_name share one line.
    if (!seen.insert(wanted).second) continue;
    const std::string name = "printer " + wanted;
    const std::string picked = print::PickCUPSQueue(all, wanted);
    std::vector<std::string> matches;
    bool exact_elsewhere = false;
    const std::string needle = print::toLower(wanted);
    for (const Queue& q : queues) {
      // Both sides are in lower case: "Office" matches "hp_office" as well as "Office-2".
      if (!print::contains(print::toLower(q.name), needle)) continue;
      matches.push_back(q.name);
      // A queue with exactly the wanted name exists, yet the rule picked another one, as can
      // happen when "Office-2" is listed before "Office" and system_name is "Office".
      if (q.name == wanted && q.name != picked) exact_elsewhere = true;
    }
    if (matches.empty()) {
      out.push_back(
          {name, Level::kFail, fmt::format("no CUPS queue name contains {}", Quote(wanted)),
           all.empty() ? "add the printer to CUPS" : "set system_name to one of: " + Names(all)});
      continue;
    }
    // Relies on PickCUPSQueue returning a name from `all` whenever one of them contains the wanted
    // text; the case without a match has been dealt with above.
    const auto it = std::find_if(queues.begin(), queues.end(),
                                 [&](const Queue& q) { return q.name == picked; });
    const bool disabled = p.status && Disabled(p.output, picked);
    if (!it->accepting) {
      out.push_back({name, Level::kFail, fmt::format("-> {}, which rejects jobs", picked),
                     "cupsaccept " + picked});
    } else if (disabled) {
      out.push_back({name, Level::kFail, fmt::format("-> {}, which is disabled (paused)", picked),
                     "cupsenable " + picked});
    } else if (exact_elsewhere) {
      out.push_back(
          {name, Level::kWarn,
           fmt::format("-> {}, the first queue whose name contains it, not the queue {}", picked,
                       wanted),
           fmt::format("rename queues so that only the one wanted contains {}", Quote(wanted))});
    } else if (matches.size() > 1 && picked != wanted) {
      // Several matches are fine when the pick is the exact name. A pick by part of a name is a
      // warning, as another queue listed earlier could change it.
      out.push_back({name, Level::kWarn,
                     fmt::format("-> {}, the first of {} matching queues ({})", picked,
                                 matches.size(), Names(matches)),
                     "use a system_name that only the wanted queue contains"});
    } else {
      out.push_back({name, Level::kOk, fmt::format("-> {}, accepting and enabled", picked), ""});
    }
  }
  return out;
}

namespace {

// "a/b/c", or "N values" for a long list.
template <class T>
std::string Values(const std::vector<T>& values) {
  // Six values are still spelled out; seven become "7 values".
  if (values.size() > 6) return fmt::format("{} values", values.size());
  std::string out;
  for (const T& v : values) out += (out.empty() ? "" : "/") + fmt::format("{}", v);
  return out;
}

// An empty list or an unset limit adds no part, so the text names only what the queue offers; with
// no parts at all it says so instead of leaving the finding blank.
std::string Summary(const print::Capabilities& c) {
  std::vector<std::string> parts;
  auto add = [&](std::string_view name, const auto& list) {
    if (!list.empty()) parts.push_back(fmt::format("{} {}", name, Values(list)));
  };
  if (c.copies) parts.push_back(fmt::format("copies up to {}", *c.copies));
  add(print::kSides, c.sides);
  add(print::kPrintColorMode, c.print_color_mode);
  add(print::kMedia, c.media);
  add(print::kMediaSource, c.media_source);
  add(print::kOrientationRequested, c.orientation);
  if (c.page_ranges) parts.emplace_back(print::kPageRanges);
  add(print::kNumberUp, c.number_up);
  add(print::kPrintScaling, c.print_scaling);
  if (parts.empty()) return "nothing a job can ask for";
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

// Works out which queues the agent may print on, then asks CUPS for the details of each over the
// same connection.
std::vector<Check> CheckCapabilities(const config::Config& cfg) {
  print::CupsConnection cups;
  base::Result<std::vector<print::CupsQueue>> queues = cups.Queues();
  if (!queues) return {};  // CheckPrinters says what is wrong with CUPS
  std::vector<std::string> names;
  for (const print::CupsQueue& q : *queues) names.push_back(q.name);
  // The queues the agent prints on: those the configured names resolve to, then those found.
  std::vector<std::string> wanted;
  for (const config::PrinterConfig& p : cfg.Printers) {
    const std::string q = print::PickCUPSQueue(names, p.SystemName);
    // The pick counts only if CUPS listed it, and only once: two system names that resolve to one
    // queue give one line.
    if (std::find(names.begin(), names.end(), q) != names.end() &&
        std::find(wanted.begin(), wanted.end(), q) == wanted.end()) {
      wanted.push_back(q);
    }
  }
  if (cfg.Cups.Discover) {
    std::vector<print::WatchedPrinter> configured;
    for (const config::PrinterConfig& p : cfg.Printers) configured.push_back({p.ID, p.SystemName});
    for (const print::PrinterDetails& p :
         print::DiscoveredPrinters(*queues, configured, cfg.Cups.Include, cfg.Cups.Exclude)) {
      wanted.push_back(p.queue);
    }
  }
  std::vector<Check> out;
  for (const std::string& q : wanted) {
    const std::string name = "capabilities " + q;
    base::Result<print::QueueDetails> details = cups.Details(q);
    if (!details) {
      // A queue that cannot be asked gets its warning, and the loop goes on to the rest.
      out.push_back({name, Level::kWarn, details.error().message(),
                     "check the queue with lpoptions -p " + q + " -l"});
      continue;
    }
    const std::string summary = Summary(details->capabilities);
    if (details->fixed.empty()) {
      out.push_back({name, Level::kOk, summary, ""});
      continue;
    }
    // "sides: Duplex=None" -> the option's name, for the command that removes it.
    std::string fixed, remove;
    for (const std::string& f : details->fixed) {
      fixed += (fixed.empty() ? "" : ", ") + f;
      // In "sides: Duplex=None" the colon is at 5 and the equals sign at 13, so substr(7, 6) gives
      // "Duplex" and the command gains " -r Duplex". An entry without both marks is still listed
      // in the finding but adds nothing to the command.
      const size_t colon = f.find(": "), eq = f.find('=');
      if (colon != std::string::npos && eq != std::string::npos) {
        remove += " -r " + f.substr(colon + 2, eq - colon - 2);
      }
    }
    out.push_back({name, Level::kWarn,
                   fmt::format("{}; saved options decide for every job, whatever a server asks: "
                               "{}",
                               summary, fixed),
                   "remove them if the server is to choose: lpoptions -p " + q + remove});
  }
  return out;
}

}  // namespace doctor
