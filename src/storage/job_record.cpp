#include "storage/job_record.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "storage/recent_transfers.h"
#include "storage/state_dir.h"

namespace storage {
namespace {

using base::text::Quote;

constexpr std::string_view kSuffix = ".job";
constexpr size_t kOrderDigits = 20;

// A record's file name: its arrival order, zero-padded so that names sort in that order.
std::string RecordName(uint64_t order) {
  return fmt::format("{:0{}}{}", order, kOrderDigits, kSuffix);
}

// The arrival order in a record's name; nothing for any other name (temporary files of
// WriteFileAtomic start with ".").
std::optional<uint64_t> OrderOf(std::string_view name) {
  if (name.size() != kOrderDigits + kSuffix.size() || !name.ends_with(kSuffix)) return {};
  uint64_t order = 0;
  for (char c : name.substr(0, kOrderDigits)) {
    if (c < '0' || c > '9') return {};
    order = order * 10 + static_cast<uint64_t>(c - '0');
  }
  return order;
}

// The records in `dir`, oldest first.
base::Result<std::vector<std::pair<uint64_t, std::string>>> ListRecords(const std::string& dir) {
  std::vector<std::pair<uint64_t, std::string>> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return base::Error::FromErrno(errno, "open " + dir);
  }
  while (const dirent* e = ::readdir(d)) {
    if (auto order = OrderOf(e->d_name)) out.emplace_back(*order, dir + "/" + e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Encode(const print::Job& job, const std::string& transfer) {
  nlohmann::json j = {{"system_name", job.SystemName},
                      {"file", job.FilePath},
                      {"copies", job.Copies},
                      {"landscape", job.Landscape}};
  if (!transfer.empty()) j["transfer"] = transfer;
  // Only when set, so that other records stay alike.
  if (job.ExactQueue) j["exact_queue"] = true;
  if (!job.RequestedOptions.empty()) {
    j["options"] = job.RequestedOptions;  // checked when the job prints, after a restart too
    if (job.CopiesAsked) j["copies_asked"] = true;
  }
  // Only for a server that asked for reports on jobs: the records stay as they were otherwise.
  if (print::JobEventsRequested()) j["printer_id"] = job.PrinterID;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A job on record, and the identifier of the transfer that brought it (empty when none).
struct Recorded {
  print::Job job;
  std::string transfer;
};

base::Result<Recorded> Decode(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("not a job record");
  auto str = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto copies = j.find("copies");
  auto landscape = j.find("landscape");
  if (!str("system_name") || !str("file") || copies == j.end() || !copies->is_number_integer() ||
      landscape == j.end() || !landscape->is_boolean()) {
    return base::Error("not a job record");
  }
  auto transfer = j.find("transfer");
  if (transfer != j.end() && !transfer->is_string()) return base::Error("not a job record");
  Recorded out;
  out.job.SystemName = *str("system_name");
  out.job.FilePath = *str("file");
  out.job.Copies = std::max<int64_t>(1, copies->get<int64_t>());
  out.job.Landscape = landscape->get<bool>();
  if (transfer != j.end()) out.transfer = transfer->get<std::string>();
  out.job.TransferUUID = out.transfer;
  if (const std::string* id = str("printer_id")) out.job.PrinterID = *id;
  if (auto exact = j.find("exact_queue"); exact != j.end()) {
    if (!exact->is_boolean()) return base::Error("not a job record");
    out.job.ExactQueue = exact->get<bool>();
  }
  if (auto options = j.find("options"); options != j.end()) {
    if (!options->is_string()) return base::Error("not a job record");
    out.job.RequestedOptions = options->get<std::string>();
  }
  if (auto asked = j.find("copies_asked"); asked != j.end()) {
    if (!asked->is_boolean()) return base::Error("not a job record");
    out.job.CopiesAsked = asked->get<bool>();
  }
  return out;
}

// With storage.remember_transfers, the identifiers of recovered jobs join the remembered
// ones: a job whose record was written but whose acknowledgement never left is sent again
// by the server, and that copy must not print a second time.
void RememberRecovered(const config::Config& cfg, const std::vector<std::string>& transfers) {
  if (cfg.Storage.RememberTransfers <= 0 || transfers.empty()) return;
  RecentTransfers known(cfg.Storage.TempDir, static_cast<size_t>(cfg.Storage.RememberTransfers));
  for (const std::string& id : transfers) {
    if (known.contains(id)) continue;
    if (base::Status st = known.remember(id); !st) {
      base::log::Print(fmt::format("client: remember transfer {}: {}",
                                   base::text::EscapeControls(id),
                                   base::text::EscapeControls(st.error().message())));
    }
  }
}

// Why the file that a record names must not be printed (and, with cleanup.after_print,
// removed), as the end of "its file %q ..."; empty when it may. Only a regular file of the
// agent's user directly inside the temp folder qualifies, looked at without following a link,
// whatever a record put in some other place claims.
std::string FileProblem(const std::string& temp_dir, const std::string& file) {
  const std::string_view name = base::path::LastElement(file);
  const std::string dir = base::path::Dir(file);
  // The folder is compared by device and inode: the record may spell it through a link or in
  // another letter case, and a path that is spelt alike is the same folder anyway.
  if (name.empty() || name == "." || name == ".." ||
      (dir != base::path::Clean(temp_dir) && !base::files::SameFile(dir, temp_dir))) {
    return "is not directly inside " + temp_dir;
  }
  auto fd = base::files::OpenNoFollow(file);
  if (!fd) {
    const int err = fd.error().sys_errno();
    if (err == ENOENT) return "is gone";
    if (base::files::IsLinkRefused(err)) return "is a symbolic link";
    return "cannot be opened: " + fd.error().message();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return "cannot be examined: " + base::ErrnoText(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "is owned by another user";
  return "";
}

}  // namespace

std::string JobRecordDir(const std::string& temp_dir) {
  return temp_dir + "/.print-agent/jobs";
}

base::Result<std::string> WriteJobRecord(const std::string& temp_dir, const print::Job& job,
                                         const std::string& transfer) {
  const std::string dir = JobRecordDir(temp_dir);
  if (base::Status st = PrivateDir(StateDir(temp_dir)); !st) return st.error();
  if (base::Status st = PrivateDir(dir); !st) return st.error();
  auto records = ListRecords(dir);
  if (!records) return records.error();
  const uint64_t order = records->empty() ? 1 : records->back().first + 1;
  const std::string path = dir + "/" + RecordName(order);
  if (base::Status st = base::files::WriteFileAtomic(path, Encode(job, transfer)); !st)
    return st.error();
  return path;
}

std::vector<std::string> RecoverPrintJobs(const config::Config& cfg,
                                          print::Dispatcher& dispatcher) {
  std::vector<std::string> queued;
  std::vector<std::string> transfers;
  const std::string dir = JobRecordDir(cfg.Storage.TempDir);
  auto records = ListRecords(dir);
  if (!records) {
    base::log::Print(fmt::format("client: recover print jobs: {}", records.error().message()));
    return queued;
  }
  for (const auto& [order, path] : *records) {
    // A record that someone else could have written is left alone, unused.
    auto text = ReadPrivateFile(path);
    if (!text) {
      base::log::Print(
          fmt::format("client: print job record {} not used: {}", path, text.error().message()));
      continue;
    }
    base::Result<Recorded> recorded = Decode(*text);
    if (!recorded) {
      base::log::Print(
          fmt::format("client: print job record {} removed: {}", path, recorded.error().message()));
      (void)base::files::Remove(path);
      continue;
    }
    print::Job* job = &recorded->job;
    if (std::string problem = FileProblem(cfg.Storage.TempDir, job->FilePath); !problem.empty()) {
      base::log::Print(fmt::format("client: print job record {} removed: its file {} {}", path,
                                   Quote(job->FilePath), problem));
      (void)base::files::Remove(path);
      continue;
    }
    job->Cleanup = cfg.Cleanup.AfterPrint;
    job->Record = path;
    // A job whose lp went through before the stop is in CUPS already: not printed again.
    if (!recorded->transfer.empty()) transfers.push_back(recorded->transfer);
    if (int cups_job = 0; !dispatcher.EnqueueRecovered(*job, &cups_job)) {
      base::log::Print(fmt::format(
          "client: print job not printed again for printer={} file={}: CUPS has it as job {}",
          Quote(job->SystemName), Quote(job->FilePath), cups_job));
      continue;
    }
    queued.push_back(job->FilePath);
    base::log::Print(fmt::format("client: print job recovered for printer={} file={} copies={}",
                                 Quote(job->SystemName), Quote(job->FilePath), job->Copies));
  }
  RememberRecovered(cfg, transfers);
  return queued;
}

}  // namespace storage
