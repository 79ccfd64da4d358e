/*
 * Keeps a bounded list of identifiers in memory, oldest first, backed by one text file. The
 * constructor loads that file once, lookups then use memory alone, and an addition writes the
 * whole new list to disk before memory takes it over.
 */
#include "storage/recent_transfers.h"

#include <algorithm>
#include <string_view>

#include "base/files.h"
#include "storage/state_dir.h"

namespace storage {
namespace {

// One identifier a line; a backslash and a line feed inside one are written as "\\" and "\n".
std::string Escape(std::string_view id) {
  std::string out;
  for (char c : id) {
    // The backslash needs escaping too: otherwise an identifier holding a backslash and an "n"
    // would come back with a line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      out += line[i] == 'n' ? '\n' : line[i];
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

std::string RecentTransfers::FilePath(const std::string& dir) {
  return StateDir(dir) + "/recent-transfers";
}

// path_ is built from dir_ because dir has been moved from by then; this relies on dir_ being
// declared first.
RecentTransfers::RecentTransfers(std::string dir, size_t limit)
    : dir_(std::move(dir)), path_(FilePath(dir_)), limit_(limit) {
  auto text = ReadPrivateFile(path_);
  if (!text) return;
  std::string_view rest = *text;
  // Only whole lines count: a line without its line feed was never written completely.
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    ids_.push_back(Unescape(rest.substr(0, nl)));
  }
  while (ids_.size() > limit_) ids_.pop_front();
}

bool RecentTransfers::contains(const std::string& id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

base::Status RecentTransfers::remember(const std::string& id) {
  if (limit_ == 0) return base::Ok();
  // Works on a copy so that a failed write leaves ids_ untouched. With limit 2, adding c to [a, b]
  // gives [b, c].
  std::deque<std::string> ids = ids_;
  ids.push_back(id);
  while (ids.size() > limit_) ids.pop_front();
  std::string text;
  for (const std::string& s : ids) text += Escape(s) + "\n";
  if (base::Status st = PrivateDir(StateDir(dir_)); !st) return st;
  if (base::Status st = base::files::WriteFileAtomic(path_, text); !st) return st;
  ids_ = std::move(ids);
  return base::Ok();
}

}  // namespace storage
