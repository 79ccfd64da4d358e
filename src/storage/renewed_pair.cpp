/*
 * Stores key pairs as files named by serial, next to a small text record that says which serial is
 * current and which is previous. Reading goes from the record to a serial to its two files.
 * Keeping a pair goes the other way, files first and record last, so the record does not name a
 * new pair before it is written; pairs that drop out of the record are deleted after that.
 */
#include "storage/renewed_pair.h"

#include <algorithm>
#include <string_view>

#include "base/files.h"
#include "storage/state_dir.h"

namespace storage {
namespace {

constexpr std::string_view kRecordName = "renewed";

std::string RecordPath(const std::string& temp_dir) {
  return StateDir(temp_dir) + "/" + std::string(kRecordName);
}

std::string KeyPath(const std::string& temp_dir, const std::string& serial) {
  return StateDir(temp_dir) + "/renewed-" + serial + ".key";
}

std::string CertPath(const std::string& temp_dir, const std::string& serial) {
  return StateDir(temp_dir) + "/renewed-" + serial + ".pem";
}

// A serial as the files are named by it: hex digits only, so that no name leaves the folder.
bool IsSerial(std::string_view s) {
  // Lower case is refused as well: "0A1F" passes, "0a1f" and "../A" do not.
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  });
}

std::string Format(const RenewedRecord& r) {
  std::string out;
  if (!r.current.empty()) out += "current " + r.current + "\n";
  if (!r.previous.empty()) out += "previous " + r.previous + "\n";
  return out;
}

RenewedRecord Parse(std::string_view text) {
  RenewedRecord r;
  std::string set_aside;  // written by older agents, in place of "current"
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t space = line.find(' ');
    // Lines without a space, with an unknown key or with a bad serial are skipped; when a key is
    // repeated, the last valid line wins.
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    if (!IsSerial(value)) continue;
    if (key == "current") r.current = value;
    if (key == "previous") r.previous = value;
    if (key == "set_aside") set_aside = value;
  }
  if (r.current.empty()) r.current = set_aside;
  return r;
}

void RemovePair(const std::string& temp_dir, const std::string& serial) {
  (void)base::files::Remove(KeyPath(temp_dir, serial));
  (void)base::files::Remove(CertPath(temp_dir, serial));
}

}  // namespace

base::Result<RenewedRecord> ReadRenewedRecord(const std::string& temp_dir) {
  auto text = ReadPrivateFile(RecordPath(temp_dir));
  if (!text) {
    // Only a missing record counts as empty. Other errors reach KeepRenewedPair, which then stops
    // before replacing a record it could not read.
    if (text.error().Is(base::ErrorKind::kNotFound)) return RenewedRecord{};
    return text.error();
  }
  return Parse(*text);
}

std::optional<RenewedPair> ReadRenewedPair(const std::string& temp_dir, const std::string& serial) {
  if (temp_dir.empty() || !IsSerial(serial)) return std::nullopt;
  auto cert = ReadPrivateFile(CertPath(temp_dir, serial));
  auto key = ReadPrivateFile(KeyPath(temp_dir, serial));
  // A certificate without its key, or the reverse, counts as no pair.
  if (!cert || !key) return std::nullopt;
  return RenewedPair{serial, std::move(*cert), std::move(*key)};
}

std::optional<RenewedPair> CurrentRenewedPair(const std::string& temp_dir) {
  if (temp_dir.empty()) return std::nullopt;
  auto record = ReadRenewedRecord(temp_dir);
  if (!record || record->current.empty()) return std::nullopt;
  return ReadRenewedPair(temp_dir, record->current);
}

base::Status KeepRenewedPair(const std::string& temp_dir, const RenewedPair& pair,
                             const std::string& in_use) {
  if (temp_dir.empty()) return base::Error("no storage.temp_dir to keep it in");
  if (!IsSerial(pair.serial))
    return base::Error("serial number " + pair.serial + " cannot name a file");
  // The temp folder is made as the spool folder of a transfer is, when it is first needed.
  if (auto st = base::files::MkdirAll(temp_dir, 0750); !st) return st;
  if (auto st = PrivateDir(StateDir(temp_dir)); !st) return st;
  // Read before anything is written: the old serials decide the fallback and what is removed at
  // the end.
  auto old = ReadRenewedRecord(temp_dir);
  if (!old) return old.error().Wrap("read " + RecordPath(temp_dir));

  if (auto st = base::files::WriteFileAtomic(KeyPath(temp_dir, pair.serial), pair.key_pem, 0600);
      !st) {
    return st;
  }
  if (auto st = base::files::WriteFileAtomic(CertPath(temp_dir, pair.serial), pair.cert_pem, 0600);
      !st) {
    return st;
  }
  RenewedRecord next;
  next.current = pair.serial;
  // With current B and previous A, keeping C while A is in use records C and A, and B is removed;
  // with in_use empty it records C and B, and A is removed.
  const bool renewed_in_use =
      IsSerial(in_use) && (in_use == old->current || in_use == old->previous);
  next.previous = renewed_in_use ? in_use : old->current;
  // Keeping the current pair B again would make B its own fallback, so the older A stays previous.
  if (next.previous == pair.serial) next.previous = old->previous;
  // This write is the switch: an error up to here returns with no pair removed.
  if (auto st = base::files::WriteFileAtomic(RecordPath(temp_dir), Format(next), 0600); !st) {
    return st;
  }
  // Only the new pair and the one before it are kept.
  for (const std::string& s : {old->current, old->previous}) {
    if (!s.empty() && s != next.current && s != next.previous) RemovePair(temp_dir, s);
  }
  return base::Ok();
}

}  // namespace storage
