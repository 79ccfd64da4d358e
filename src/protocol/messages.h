// The JSON payload records and their exact encoding.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace protocol {

struct PrinterInfo {
  std::string ID;
  std::string Name;
  std::string SystemName;
  bool operator==(const PrinterInfo&) const = default;
};

struct HelloPayload {
  std::string ClientKey;
  std::string Version;
  std::vector<PrinterInfo> Printers;
  bool operator==(const HelloPayload&) const = default;
};

struct ErrorPayload {
  std::string Error;
  bool operator==(const ErrorPayload&) const = default;
};

struct TransferMetaPayload {
  std::string TransferUUID;
  std::string Filename;
  std::string MimeType;
  int64_t FileSize = 0;
  bool IsPrint = false;
  std::string PrinterID;
  int64_t Copies = 0;
  bool operator==(const TransferMetaPayload&) const = default;
};

// What a HELLO_ACK asks for: the strings of its member "extensions".
struct HelloAckPayload {
  std::vector<std::string> Extensions;
  bool operator==(const HelloAckPayload&) const = default;
};

// The server's answer to a CERT_REQUEST: a certificate (PEM, then any intermediates), or an
// error with, optionally, how many seconds to wait before asking again.
struct CertResponsePayload {
  std::string Certificate;
  std::string Error;
  int64_t RetryAfter = -1;  // -1: not given
  std::string ServerTime;   // the server's clock, as ParseTime reads it; optional
  bool operator==(const CertResponsePayload&) const = default;
};

// A time as the protocol writes one, UTC to the second ("2026-12-17T10:11:12Z"); nullopt for
// anything else.
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// Compact JSON, members in record order, with the escaping rules of the protocol
// (\u003c \u003e \u0026, \u2028 \u2029, each byte of invalid UTF-8 as \ufffd).
std::string Marshal(const HelloPayload& hello);

// Appends `s` to `out` as a JSON string, escaped as Marshal escapes text.
void AppendJsonString(std::string& out, std::string_view s);

// The member "options" of a TRANSFER_META (named exactly), as compact JSON text, when the
// payload is a JSON object and that member an object; "" otherwise.
std::string MetaOptions(std::span<const std::byte> json);

// Reads a JSON object into `out`. Unknown members are ignored, names match exactly and then
// without regard to case, null leaves a field alone. Text that is not JSON fails and sets
// nothing; a member of the wrong type is skipped and reported while the others are stored.
// Invalid UTF-8 inside a string is read as U+FFFD, as is an escaped surrogate without its pair.
base::Status Unmarshal(std::span<const std::byte> json, TransferMetaPayload& out);
// HELLO_ACK is read by the same rules, but its one member's name, "extensions", is matched
// exactly, and its value must be an array of strings (a null leaves it alone).
base::Status Unmarshal(std::span<const std::byte> json, HelloAckPayload& out);
base::Status Unmarshal(std::span<const std::byte> json, ErrorPayload& out);
base::Status Unmarshal(std::span<const std::byte> json, CertResponsePayload& out);

}  // namespace protocol
