// The identifiers of the last transfers that the agent acknowledged (storage.remember_transfers),
// kept in a small file in storage.temp_dir so that they survive a restart. A transfer sent again
// after a lost connection is acknowledged again but not delivered twice.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "base/result.h"

namespace storage {

class RecentTransfers {
 public:
  // Remembers up to `limit` identifiers in ".print-agent/recent-transfers" under `dir` (a
  // folder that no received file can take the place of), read now. A missing file, and one
  // that cannot be read or trusted (see ReadPrivateFile), remembers nothing.
  RecentTransfers(std::string dir, size_t limit);

  // The file of the remembered identifiers under `dir`.
  static std::string FilePath(const std::string& dir);

  // Whether `id` is one of the remembered identifiers (compared byte for byte).
  bool contains(const std::string& id) const;

  // Adds `id`, forgetting the oldest beyond the limit, and rewrites the file atomically and
  // durably, in a state folder made private first. When the file cannot be written, nothing
  // changes: `id` is not remembered, in memory either.
  base::Status remember(const std::string& id);

 private:
  std::string dir_;
  std::string path_;
  size_t limit_;
  std::deque<std::string> ids_;  // oldest first
};

}  // namespace storage
