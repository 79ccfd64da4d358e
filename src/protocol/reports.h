// The extensions' payloads: what a server asks for in HELLO_ACK, the AGENT_INFO, JOB_STATUS and
// PRINTER_STATUS records of the reports, and the CERT_REQUEST of certificate renewal. Written
// with the same escaping as HELLO (protocol/messages.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// The extensions this agent knows, in the order AGENT_INFO lists them.
inline constexpr std::string_view kJobStatus = "job_status";
inline constexpr std::string_view kPrinterStatus = "printer_status";
inline constexpr std::string_view kCertRenewal = "cert_renewal";
inline constexpr std::string_view kPrinterDetails = "printer_details";

// The names a HELLO_ACK payload asks for: the strings of its member "extensions" when the
// payload reads as a HelloAckPayload (protocol/messages.h: the rules of TRANSFER_META, so a
// byte order mark makes it unreadable); nothing otherwise (an empty payload, text that is not
// JSON, no such member, or a member of another type).
std::vector<std::string> RequestedExtensions(std::span<const std::byte> hello_ack);

struct AgentInfoPayload {
  std::string AgentVersion;
  std::vector<std::string> Extensions;
  // 32 lower-case hex digits, new at every start of the agent; written only when not empty.
  std::string Instance = {};
  // With cert_renewal: when the certificate in use expires, its renewal point, and, while the
  // agent waits after a failed renewal, when it asks again (UTC, "2026-12-17T10:11:12Z");
  // written only when not empty.
  std::string CertNotAfter = {};
  std::string CertRenewAt = {};
  std::string CertRetryAt = {};
};

struct CertRequestPayload {
  std::string Csr;      // PEM: "-----BEGIN CERTIFICATE REQUEST-----\n..."
  std::string Refused;  // why the agent refused the last answer; written only when not empty
};

struct JobStatusPayload {
  std::string TransferUUID;
  std::string PrinterID;
  std::string State;
  std::string Time;                  // UTC, "2026-12-17T10:11:12Z"
  int64_t JobID = 0;                 // written only when not 0
  std::vector<std::string> Reasons;  // written only when not empty
  std::string Error;                 // written only when not empty
  // The job options the server asked for that were not applied; written only when not empty.
  std::vector<std::string> IgnoredOptions;
};

struct PrinterStatusPayload {
  std::string PrinterID;
  std::string Queue;
  std::string State;
  bool Accepting = false;
  std::vector<std::string> Reasons;  // always written, [] when none
  std::string Message;
  std::string Error;  // written only when not empty
};

std::string Marshal(const AgentInfoPayload& info);
std::string Marshal(const JobStatusPayload& status);
std::string Marshal(const PrinterStatusPayload& status);
std::string Marshal(const CertRequestPayload& request);

}  // namespace protocol
