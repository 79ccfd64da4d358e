/*
 * Prints one job by running command-line tools on the caller's thread. doPrint checks the file's
 * extension, settles the queue name, through lpstat unless the job names its queue exactly, and
 * hands the file to soffice, or to lp and, if that fails, lpr. A guard set up first deals with the
 * job's file at the end. Threads that print at the same time share the soffice mutex and the
 * command limits, which are read without a lock.
 */
#include "print/print_cups.h"

#include <fmt/core.h>

#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "print/filetypes.h"
#include "print/soffice.h"

namespace print {
namespace {

// Two soffice --pt runs that start together under one user lose one of the jobs (one exits 1),
// so every run in the process, whichever worker starts it, waits for the one before to end.
std::mutex soffice_mu;

CommandLimits g_command_limits;

// A path that starts with "-" would be read as an option by lp, lpr and soffice; "./-x" names
// the same file and cannot be.
std::string FileOperand(const std::string& path) {
  if (!path.empty() && path[0] == '-') return "./" + path;
  return path;
}

// Runs cleanup(job) when it goes out of scope, after everything else in doPrint.
class CleanupGuard {
 public:
  explicit CleanupGuard(const Job& job) : job_(job) {}
  ~CleanupGuard() { cleanup(job_); }
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

 private:
  const Job& job_;
};

// lp and lpr differ here only in their destination and copies flags, so the caller passes those.
// For lp, two landscape copies of a.pdf on Q become -d Q -n 2 -o landscape, then the job's
// Options, then a.pdf. Each element of Options becomes one argument as it stands.
std::vector<std::string> LpArgs(const char* dest_flag, const char* copies_flag,
                                const std::string& queue, const Job& job) {
  std::vector<std::string> args = {dest_flag, queue, copies_flag, std::to_string(job.Copies)};
  if (job.Landscape) {
    args.push_back("-o");
    args.push_back("landscape");
  }
  args.insert(args.end(), job.Options.begin(), job.Options.end());
  args.push_back(FileOperand(job.FilePath));
  return args;
}

}  // namespace

const CommandLimits& CurrentCommandLimits() {
  return g_command_limits;
}

ScopedCommandLimitsForTesting::ScopedCommandLimitsForTesting(const CommandLimits& limits)
    : base::ScopedOverride<CommandLimits>(g_command_limits, limits) {}

base::Status doPrint(const Job& job) {
  // Set up before the extension check, so that a refused job's file goes through cleanup too.
  CleanupGuard guard(job);

  std::string ext = fileExt(job.FilePath);
  if (!isSupportedDirectPrintExt(ext)) {
    return base::Error(fmt::format(
        "unsupported direct-print file type {} (allowed: .pdf, .doc, .docx, .jpg, .jpeg, .png)",
        base::text::Quote(ext)));
  }

  std::string queue = job.ExactQueue ? job.SystemName : resolveCUPSPrinter(job.SystemName);

  if (isOfficeDoc(ext)) {
    base::Status st = printOfficeDoc(queue, job.FilePath, job.Copies);
    if (!st) return st.error().Wrap("print office document");
  } else {
    using base::process::Output;
    // The limit holds for each command, so with the default of 5 minutes a job whose lp and lpr
    // both hang takes about 10.
    const auto limit = CurrentCommandLimits().lp;
    base::process::Outcome lp =
        base::process::Run("lp", LpArgs("-d", "-n", queue, job), Output::kDiscard, limit);
    // Any failure of lp, a timeout included, leads to lpr. lp's error is reported only if lpr
    // fails as well.
    if (!lp.status) {
      base::process::Outcome lpr =
          base::process::Run("lpr", LpArgs("-P", "-#", queue, job), Output::kDiscard, limit);
      if (!lpr.status) {
        return base::Error(fmt::format("lp: {}; lpr: {}", lp.status.error().message(),
                                       lpr.status.error().message()));
      }
    }
  }

  base::log::Print(fmt::format("print: printed {} on {} ({} cop(ies))",
                               base::text::Quote(job.FilePath), base::text::Quote(queue),
                               job.Copies));
  return base::Ok();
}

std::string resolveCUPSPrinter(const std::string& system_name) {
  base::process::Outcome out = base::process::Run(
      "lpstat", {"-a"}, base::process::Output::kCaptureStdout, CurrentCommandLimits().lpstat);
  if (!out.status) return system_name;
  return PickCUPSQueue(LpstatQueueNames(out.output), system_name);
}

// A part of the name is enough and the first match wins: for laser, the list Front_Laser, laser
// gives Front_Laser. An empty name is contained in every string and so picks the first queue. The
// printer watcher chooses through this function too, which keeps its reports on the queue that
// printing uses.
std::string PickCUPSQueue(const std::vector<std::string>& queues, const std::string& system_name) {
  const std::string needle = toLower(system_name);
  for (const std::string& queue : queues) {
    if (contains(toLower(queue), needle)) return queue;
  }
  return system_name;
}

std::vector<std::string> LpstatQueueNames(std::string_view lpstat_output) {
  std::vector<std::string> names;
  for (std::string_view line : splitLines(lpstat_output)) {
    // An empty line, or one that begins with a blank or tab, has an empty first word and names no
    // queue.
    if (std::string_view word = firstWord(line); !word.empty()) names.emplace_back(word);
  }
  return names;
}

base::Status printOfficeDoc(const std::string& queue, const std::string& file, int64_t copies) {
  base::Result<std::string> soffice = FindSoffice(SofficeAppDirs());
  if (!soffice) {
    return base::Error("soffice not found in PATH (install LibreOffice to print .doc/.docx)");
  }
  // CUPS refuses more copies than this in one job; soffice prints one copy a run, so a larger
  // number would hold the queue for as many runs. None is printed rather than some.
  if (copies > kMaxCopies) {
    return base::Error(fmt::format("{} copies asked, more than the {} that CUPS accepts for a job",
                                   copies, kMaxCopies));
  }
  int64_t runs = copies > 0 ? copies : 1;
  const std::vector<std::string> args = {"--headless",  "--nologo",       "--nodefault",
                                         "--norestore", "--nolockcheck",  "--pt",
                                         queue,         FileOperand(file)};
  for (int64_t i = 0; i < runs; ++i) {
    base::process::Outcome out;
    {
      // Held for one run, not for the whole document, so the copies of two documents may
      // alternate. Run starts after the lock is taken, so waiting for it does not count against
      // the time limit.
      std::lock_guard lock(soffice_mu);
      out = base::process::Run(*soffice, args, base::process::Output::kCaptureCombined,
                               CurrentCommandLimits().soffice);
    }
    if (!out.status) {
      const base::Error& err = out.status.error();
      return base::Error(fmt::format("soffice --pt failed: {}, output: {}", err.message(),
                                     base::process::ShownOutput(out)),
                         err.kind(), err.sys_errno());
    }
  }
  return base::Ok();
}

void cleanup(const Job& job) {
  // The status is dropped because the guard calls this from its destructor, when the job's result
  // is already settled.
  if (job.Cleanup) (void)base::files::Remove(job.FilePath);
}

std::string toLower(std::string_view s) { return base::text::AsciiLower(s); }

// The views point into the text of s and hold only while that text lives.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::string_view firstWord(std::string_view line) {
  size_t end = line.find_first_of(" \t");
  return end == std::string_view::npos ? line : line.substr(0, end);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace print
