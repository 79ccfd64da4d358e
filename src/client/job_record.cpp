/*
 * Keeps each waiting print job as a small JSON file named by its arrival number, so that a sorted
 * listing of the folder gives the queue back in order. writeJobRecord lists the folder, takes the
 * number after the highest and writes the record under it. recoverPrintJobs walks the same
 * listing, decodes each record, removes those it cannot use and hands the rest to the dispatcher.
 * No counter is held in memory: both work from what is on disk.
 */
#include "client/job_record.h"

#include <dirent.h>
#include <sys/stat.h>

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
#include "base/text.h"

namespace client {
namespace {

using base::text::Quote;

constexpr mode_t kDirMode = 0750;
constexpr std::string_view kSuffix = ".job";
// Twenty digits hold the largest uint64_t, 18446744073709551615, so no number outgrows the
// padding.
constexpr size_t kOrderDigits = 20;

// A record's file name: its arrival order, zero-padded so that names sort in that order.
std::string RecordName(uint64_t order) {
  // Order 7 gives 00000000000000000007.job, which sorts before the name of order 10; without the
  // zeros "10" would come before "7".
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
    // A folder not made yet holds no records: that is an empty list, not an error.
    if (errno == ENOENT) return out;
    return base::Error::FromErrno(errno, "open " + dir);
  }
  while (const dirent* e = ::readdir(d)) {
    if (auto order = OrderOf(e->d_name)) out.emplace_back(*order, dir + "/" + e->d_name);
  }
  ::closedir(d);
  // readdir gives names in no set order. Pairs compare by number first, and writeJobRecord relies
  // on the last one being the highest.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Encode(const print::Job& job) {
  nlohmann::json j = {{"system_name", job.SystemName},
                      {"file", job.FilePath},
                      {"copies", job.Copies},
                      {"landscape", job.Landscape}};
  // By default dump throws on text that is not valid UTF-8, which a file path may be; `replace`
  // writes U+FFFD in its place.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

base::Result<print::Job> Decode(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("not a job record");
  // Gives a pointer into `j`, good only while `j` lives, or null when the key is missing or not a
  // string.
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
  print::Job job;
  job.SystemName = *str("system_name");
  job.FilePath = *str("file");
  // A recorded count of 0 or -3 becomes 1.
  job.Copies = std::max<int64_t>(1, copies->get<int64_t>());
  job.Landscape = landscape->get<bool>();
  return job;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string jobRecordDir(const std::string& temp_dir) {
  return temp_dir + "/.print-agent/jobs";
}

base::Result<std::string> writeJobRecord(const std::string& temp_dir, const print::Job& job) {
  const std::string dir = jobRecordDir(temp_dir);
  if (base::Status st = base::files::MkdirAll(dir, kDirMode); !st) return st.error();
  auto records = ListRecords(dir);
  if (!records) return records.error();
  // Records 3 and 7 give 8: gaps are not filled. An empty folder starts at 1 again.
  const uint64_t order = records->empty() ? 1 : records->back().first + 1;
  const std::string path = dir + "/" + RecordName(order);
  if (base::Status st = base::files::WriteFileAtomic(path, Encode(job)); !st) return st.error();
  return path;
}

void recoverPrintJobs(const config::Config& cfg, print::Dispatcher& dispatcher) {
  const std::string dir = jobRecordDir(cfg.Storage.TempDir);
  auto records = ListRecords(dir);
  if (!records) {
    base::log::Print(fmt::format("client: recover print jobs: {}", records.error().message()));
    return;
  }
  for (const auto& [order, path] : *records) {
    auto text = base::files::ReadFile(path);
    // A record that cannot be read and one that cannot be decoded both end as an error in `job`,
    // so one branch removes either.
    base::Result<print::Job> job = text ? Decode(*text) : base::Result<print::Job>(text.error());
    if (!job) {
      base::log::Print(
          fmt::format("client: print job record {} removed: {}", path, job.error().message()));
      (void)base::files::Remove(path);
      continue;
    }
    if (!Exists(job->FilePath)) {
      base::log::Print(fmt::format("client: print job record {} removed: its file {} is gone", path,
                                   Quote(job->FilePath)));
      (void)base::files::Remove(path);
      continue;
    }
    job->Cleanup = cfg.Cleanup.AfterPrint;
    // The record stays on disk while the job is queued; its path travels with the job so that it
    // can be removed later.
    job->Record = path;
    dispatcher.Enqueue(*job);
    base::log::Print(fmt::format("client: print job recovered for printer={} file={} copies={}",
                                 Quote(job->SystemName), Quote(job->FilePath), job->Copies));
  }
}

}  // namespace client
