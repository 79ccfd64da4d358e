/*
 * Writes the report and certificate renewal records as compact JSON, and reads the requested
 * extension names from a HELLO_ACK. Each Marshal overload appends its members in a fixed order to
 * one string through Key, Text and List, which leave the commas between members to the caller.
 * Members that are always written come first, so each optional one can put a comma before itself
 * without checking what precedes it.
 */
#include "protocol/reports.h"

#include "protocol/messages.h"

namespace protocol {
namespace {

void Key(std::string& out, std::string_view key) {
  AppendJsonString(out, key);
  out += ':';
}

void Text(std::string& out, std::string_view key, std::string_view value) {
  Key(out, key);
  AppendJsonString(out, value);
}

// Writes [] for an empty list; leaving the member out instead is the caller's decision.
void List(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  Key(out, key);
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, values[i]);
  }
  out += ']';
}

}  // namespace

std::vector<std::string> RequestedExtensions(std::span<const std::byte> hello_ack) {
  HelloAckPayload ack;
  // Callers cannot tell an unreadable payload from one that asks for nothing: both give an empty
  // list.
  if (!Unmarshal(hello_ack, ack)) return {};
  return std::move(ack.Extensions);
}

std::string Marshal(const AgentInfoPayload& info) {
  std::string out = "{";
  Text(out, "agent_version", info.AgentVersion);
  out += ',';
  List(out, "extensions", info.Extensions);
  if (!info.Instance.empty()) {
    out += ',';
    Text(out, "instance", info.Instance);
  }
  // The three certificate times are tested independently, so any combination of them can appear.
  if (!info.CertNotAfter.empty()) {
    out += ',';
    Text(out, "cert_not_after", info.CertNotAfter);
  }
  if (!info.CertRenewAt.empty()) {
    out += ',';
    Text(out, "cert_renew_at", info.CertRenewAt);
  }
  if (!info.CertRetryAt.empty()) {
    out += ',';
    Text(out, "cert_retry_at", info.CertRetryAt);
  }
  out += '}';
  return out;
}

std::string Marshal(const JobStatusPayload& s) {
  std::string out = "{";
  Text(out, "transfer_uuid", s.TransferUUID);
  out += ',';
  Text(out, "printer_id", s.PrinterID);
  out += ',';
  Text(out, "state", s.State);
  out += ',';
  Text(out, "time", s.Time);
  // The id goes out as a bare number, so 42 gives "job_id":42.
  if (s.JobID != 0) {
    out += ',';
    Key(out, "job_id");
    out += std::to_string(s.JobID);
  }
  if (!s.Reasons.empty()) {
    out += ',';
    List(out, "reasons", s.Reasons);
  }
  if (!s.Error.empty()) {
    out += ',';
    Text(out, "error", s.Error);
  }
  if (!s.IgnoredOptions.empty()) {
    out += ',';
    List(out, "ignored_options", s.IgnoredOptions);
  }
  out += '}';
  return out;
}

std::string Marshal(const PrinterStatusPayload& s) {
  std::string out = "{";
  Text(out, "printer_id", s.PrinterID);
  out += ',';
  Text(out, "queue", s.Queue);
  out += ',';
  Text(out, "state", s.State);
  out += ',';
  Key(out, "accepting");
  out += s.Accepting ? "true" : "false";
  out += ',';
  List(out, "reasons", s.Reasons);
  out += ',';
  Text(out, "message", s.Message);
  if (!s.Error.empty()) {
    out += ',';
    Text(out, "error", s.Error);
  }
  out += '}';
  return out;
}

std::string Marshal(const CertRequestPayload& r) {
  std::string out = "{";
  // Line breaks in the PEM text become JSON escapes, so the payload holds no raw newline from it.
  Text(out, "csr", r.Csr);
  if (!r.Refused.empty()) {
    out += ',';
    Text(out, "refused", r.Refused);
  }
  out += '}';
  return out;
}

}  // namespace protocol
