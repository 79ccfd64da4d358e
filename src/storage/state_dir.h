// The agent's own folder inside storage.temp_dir, ".print-agent": the print job records
// (storage.resume_print_jobs) and the remembered transfers (storage.remember_transfers). What
// it holds decides which files are printed and removed, so the agent uses the folder, and each
// file in it, only when the agent's user owns it and nobody else may write to it. The agent
// creates the folder and its "jobs" folder with mode 0700.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace storage {

// The name of the state folder inside the temp folder.
inline constexpr std::string_view kStateDirName = ".print-agent";

// The state folder of `temp_dir`.
std::string StateDir(const std::string& temp_dir);

// Why a file or folder with the status `st` must not be trusted: "owned by another user" or
// "group or others may write it"; empty when it may be.
std::string UntrustedReason(const struct stat& st);

// Makes sure that `dir` is a private folder of the agent's: created with mode 0700 when missing
// (its parent must exist), then checked. The error says why it cannot be used, as in
// "state folder /spool/.print-agent: group or others may write it".
base::Status PrivateDir(const std::string& dir);

// Reads a file of the state folder: opened without following a link, and only a regular file
// that the agent's user owns and nobody else may write. The error says why (kind not found
// when there is no such file).
base::Result<std::string> ReadPrivateFile(const std::string& path);

// Start-up: the configuration the agent runs with. A state folder (or "jobs" folder, or file
// of remembered transfers) that exists but cannot be trusted switches off the keys that need
// it, with one log line; nothing else changes.
config::Config CheckStateDir(const config::Config& cfg);

// A verified, acknowledged file that could not be delivered (not saved, or no printer to take
// it) stays at its temporary path. It is made read-only (0400), which tells it from the partial
// file of an interrupted transfer, so that RemovePartialFiles leaves it where it is.
void KeepReceivedFile(const std::string& path);

// Start-up: removes the left-over "xfer-<digits>" files of interrupted transfers directly in
// `temp_dir`, except those named in `keep` (the files of recovered print jobs, all directly in
// `temp_dir`) and those kept by KeepReceivedFile. Only regular files of the agent's user are
// removed; one log line gives their
// number when there were any. When `save_dir` (where received files are saved) is `temp_dir`
// itself (by device and inode, however it is written), nothing is removed: a saved file there
// may carry such a name, chosen by the server.
void RemovePartialFiles(const std::string& temp_dir, const std::string& save_dir,
                        const std::vector<std::string>& keep);

// Start-up: removes the temporary files that a kill left beside the file of remembered
// transfers and the job records while they were being written (".recent-transfers.tmp-<digits>",
// ".<record>.tmp-<digits>"), with one log line each. Only regular files of the agent's user are
// removed, and only from a state folder (and "jobs" folder) that can be trusted.
void RemoveLeftoverTempFiles(const std::string& temp_dir);

}  // namespace storage
