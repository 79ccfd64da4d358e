// Renewed key pairs in the state folder (storage/state_dir.h). The configured certificate and
// key are the administrator's and never written; a pair that a server issued over the
// connection is kept beside the agent's other state:
//
//   .print-agent/renewed-<serial>.key   the key, mode 0600
//   .print-agent/renewed-<serial>.pem   the certificate, then any intermediates
//   .print-agent/renewed                the pairs it holds: the newest, "current <serial>",
//                                       and the one before it, "previous <serial>"
//
// Each file is written under a temporary name, synced, renamed into place, and the folder
// synced; the record is switched last, by one rename, so that a crash at any point leaves the
// pair in use whole (the new one, or the one before).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace storage {

// What the record names.
struct RenewedRecord {
  std::string current;   // serial of the newest pair; empty: none yet
  std::string previous;  // the pair before it, kept as a fallback
};

struct RenewedPair {
  std::string serial;
  std::string cert_pem;
  std::string key_pem;
};

// The record of `temp_dir`'s state folder; an empty one when there is none. A record that an
// older agent left with its current pair set aside names that pair as the current one again:
// no pair is given up for good.
base::Result<RenewedRecord> ReadRenewedRecord(const std::string& temp_dir);

// The pair of that serial, read as the state folder's files are (only regular files of the
// agent's own that nobody else may write); nullopt when there is none or it cannot be read.
std::optional<RenewedPair> ReadRenewedPair(const std::string& temp_dir, const std::string& serial);

// The pair the record names as current, as ReadRenewedPair reads it.
std::optional<RenewedPair> CurrentRenewedPair(const std::string& temp_dir);

// Keeps `pair` and makes it the current one: the key, the certificate, then the record. The
// pair it replaces becomes the previous one: `in_use` when that names a renewed pair (the one
// the connection that got `pair` used), else the pair that was current. The others are removed.
base::Status KeepRenewedPair(const std::string& temp_dir, const RenewedPair& pair,
                             const std::string& in_use = {});

}  // namespace storage
