#include "storage/state_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "storage/job_record.h"
#include "storage/recent_transfers.h"

namespace storage {
namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr std::string_view kPartialPrefix = "xfer-";
// A received file kept at its temporary path after a delivery that failed: read-only, where a
// transfer's file being written is 0600.
constexpr mode_t kKeptFileMode = 0400;
// What WriteFileAtomic puts between a file's name and the digits of its temporary file.
constexpr std::string_view kTempTag = ".tmp-";

// Whether a folder can serve as a private folder: `problem` says why not (empty when it can),
// and `missing` tells a folder that does not exist (yet) from one that is wrong.
struct DirCheck {
  std::string problem;
  bool missing = false;
};

DirCheck CheckDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return {base::Error::FromErrno(errno, "stat " + dir).message(), errno == ENOENT};
  }
  if (S_ISLNK(st.st_mode)) return {"a symbolic link, not a folder"};
  if (!S_ISDIR(st.st_mode)) return {"not a folder"};
  return {UntrustedReason(st)};
}

// Whether `s` is one or more decimal digits.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name that CreateTemp gives the temporary file of a transfer: "xfer-" and decimal digits.
bool IsPartialName(std::string_view name) {
  return name.starts_with(kPartialPrefix) && AllDigits(name.substr(kPartialPrefix.size()));
}

// A name that WriteFileAtomic gives the temporary file of a file it writes: ".", the file's
// name, ".tmp-" and decimal digits.
bool IsTempName(std::string_view name) {
  const size_t tag = name.rfind(kTempTag);
  return name.starts_with('.') && tag != std::string_view::npos && tag >= 2 &&
         AllDigits(name.substr(tag + kTempTag.size()));
}

// "storage.resume_print_jobs is", "storage.resume_print_jobs and storage.remember_transfers are"
std::string KeysOff(bool resume, bool remember) {
  if (resume && remember) {
    return "storage.resume_print_jobs and storage.remember_transfers are off for this run";
  }
  return fmt::format("storage.{} is off for this run",
                     resume ? "resume_print_jobs" : "remember_transfers");
}

}  // namespace

std::string StateDir(const std::string& temp_dir) {
  return temp_dir + "/" + std::string(kStateDirName);
}

std::string UntrustedReason(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write it";
  return "";
}

base::Status PrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    return base::Error::FromErrno(errno, "mkdir " + dir);
  }
  if (DirCheck check = CheckDir(dir); !check.problem.empty()) {
    return base::Error(fmt::format("state folder {}: {}", dir, check.problem));
  }
  return base::Ok();
}

base::Result<std::string> ReadPrivateFile(const std::string& path) {
  auto fd = base::files::OpenNoFollow(path);
  if (!fd) {
    if (base::files::IsLinkRefused(fd.error().sys_errno())) return base::Error("a symbolic link");
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
  if (std::string reason = UntrustedReason(st); !reason.empty()) return base::Error(reason);
  return base::files::ReadAll(fd->get(), path);
}

config::Config CheckStateDir(const config::Config& cfg) {
  config::Config out = cfg;
  bool resume = cfg.Storage.ResumePrintJobs;
  bool remember = cfg.Storage.RememberTransfers > 0;
  if ((!resume && !remember) || cfg.Storage.TempDir.empty()) return out;

  // A folder that does not exist yet is made private when it is first needed.
  const std::string dir = StateDir(cfg.Storage.TempDir);
  const DirCheck state = CheckDir(dir);
  const bool exists = state.problem.empty();
  if (!exists && !state.missing) {
    base::log::Print(fmt::format("client: state folder {} not used: {}; {}", dir, state.problem,
                                 KeysOff(resume, remember)));
    out.Storage.ResumePrintJobs = false;
    out.Storage.RememberTransfers = 0;
    return out;
  }
  if (exists && resume) {
    const std::string jobs = JobRecordDir(cfg.Storage.TempDir);
    if (DirCheck check = CheckDir(jobs); !check.problem.empty() && !check.missing) {
      base::log::Print(fmt::format("client: state folder {} not used: {}; {}", jobs, check.problem,
                                   KeysOff(true, false)));
      out.Storage.ResumePrintJobs = false;
    }
  }
  if (remember && exists) {
    const std::string path = RecentTransfers::FilePath(cfg.Storage.TempDir);
    auto text = ReadPrivateFile(path);
    if (!text && !text.error().Is(base::ErrorKind::kNotFound)) {
      base::log::Print(fmt::format("client: remembered transfers {} not used: {}; {}", path,
                                   text.error().message(), KeysOff(false, true)));
      out.Storage.RememberTransfers = 0;
    }
  }
  return out;
}

void KeepReceivedFile(const std::string& path) {
  (void)::chmod(path.c_str(), kKeptFileMode);  // best effort: the file is kept until next start
}

void RemovePartialFiles(const std::string& temp_dir, const std::string& save_dir,
                        const std::vector<std::string>& keep) {
  // The same folder however it is written: a link to it, another letter case.
  if (temp_dir.empty() || base::path::Clean(save_dir) == base::path::Clean(temp_dir) ||
      base::files::SameFile(save_dir, temp_dir)) {
    return;
  }
  DIR* d = ::opendir(temp_dir.c_str());
  if (d == nullptr) return;
  size_t removed = 0;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    if (!IsPartialName(e->d_name)) continue;
    const std::string_view name = e->d_name;
    if (std::any_of(keep.begin(), keep.end(),
                    [&](const std::string& k) { return base::path::LastElement(k) == name; })) {
      continue;
    }
    const std::string path = temp_dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if ((st.st_mode & S_IWUSR) == 0) continue;  // kept on purpose (KeepReceivedFile)
    if (base::files::Remove(path)) ++removed;
  }
  ::closedir(d);
  if (removed > 0) {
    base::log::Print(
        fmt::format("client: removed {} partial file{} of interrupted transfers from {}", removed,
                    removed == 1 ? "" : "s", temp_dir));
  }
}

void RemoveLeftoverTempFiles(const std::string& temp_dir) {
  if (temp_dir.empty()) return;
  const uid_t me = ::geteuid();
  for (const std::string& dir : {StateDir(temp_dir), JobRecordDir(temp_dir)}) {
    // A folder that the agent does not trust is left as it is (CheckStateDir says why).
    if (!CheckDir(dir).problem.empty()) return;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      if (!IsTempName(e->d_name)) continue;
      const std::string path = dir + "/" + e->d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
      if (base::files::Remove(path)) {
        base::log::Print(fmt::format("client: removed leftover temporary file {}", path));
      }
    }
    ::closedir(d);
  }
}

}  // namespace storage
