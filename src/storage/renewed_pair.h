// Renewed key pairs in the state folder (storage/state_dir.h). The configured certificate and
// key are the administrator's and never written; a pair that a server issued over the
// connection is kept beside the agent's other state:
//
//   .print-agent/renewed-<serial>.key   the key, mode 0600
//   .print-agent/renewed-<serial>.pem   the certificate, then any intermediates
//   .print-agent/renewed                which pair is in use: "current <serial>", and the
//                                       one before it, "previous <serial>"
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
  std::string current;    // serial of the pair in use; empty: the configured pair
  std::string previous;   // the pair before it, kept
  std::string set_aside;  // a pair the server refused, no longer used
};

struct RenewedPair {
  std::string serial;
  std::string cert_pem;
  std::string key_pem;
};

// The record of `temp_dir`'s state folder; an empty one when there is none.
base::Result<RenewedRecord> ReadRenewedRecord(const std::string& temp_dir);

// The pair the record names as current, read as the state folder's files are (only regular
// files of the agent's own that nobody else may write); nullopt when there is none or it
// cannot be read.
std::optional<RenewedPair> CurrentRenewedPair(const std::string& temp_dir);

// Keeps `pair` and makes it the current one: the key, the certificate, then the record. The
// pair that was current becomes the previous one, and the pair before that is removed.
base::Status KeepRenewedPair(const std::string& temp_dir, const RenewedPair& pair);

// No longer uses the current pair: the record then names no current pair (the configured one
// is used) and keeps the refused one's serial; its files stay.
base::Status SetRenewedPairAside(const std::string& temp_dir);

}  // namespace storage
