/*
 * Pins the JSON of the protocol's small reports and certificate messages in both directions. What
 * the agent writes is compared as text, so member order, left-out members and escaping are all
 * part of the contract. What it reads is fed in as raw payloads, many of them malformed, each
 * beside the value that must come out. The tests share no state: each walks a table or builds one
 * payload and changes it step by step.
 */
#include "protocol/reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/messages.h"
#include "support/test_util.h"

namespace {

using testing_util::AsBytes;

// Bad input gives an empty list rather than an error, and it is all or nothing: in
// ["job_status",1] the number also drops the valid name before it. Names the agent may not know,
// such as "x", are passed through in their order, so filtering is left to the caller.
TEST(RequestedExtensions, OnlyAnArrayOfStringsAsksForAnything) {
  using Names = std::vector<std::string>;
  const struct {
    std::string_view payload;
    Names want;
  } cases[] = {
      {R"({"extensions":["job_status","printer_status"]})", {"job_status", "printer_status"}},
      {R"({"extensions":["x","job_status"],"other":1})", {"x", "job_status"}},
      {R"({"extensions":[]})", {}},
      {"", {}},
      {"{}", {}},
      {"not json", {}},
      {R"(["job_status"])", {}},
      {R"({"extensions":"job_status"})", {}},
      {R"({"extensions":{"job_status":true}})", {}},
      {R"({"extensions":["job_status",1]})", {}},  // not an array of strings
      {R"({"EXTENSIONS":["job_status"]})", {}},    // the name is matched exactly
      {R"({"extensions":["job_status"])", {}},     // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::RequestedExtensions(AsBytes(c.payload)), c.want) << c.payload;
  }
}

// HELLO_ACK is read by the rules of TRANSFER_META (a byte order mark refused, the last member
// counts, a null changes nothing, invalid UTF-8 read as U+FFFD), with its one name matched
// exactly.
TEST(RequestedExtensions, ReadByTheRulesOfTransferMeta) {
  using Names = std::vector<std::string>;
  // Repeated members are applied in turn: a later null leaves the earlier list standing, while a
  // later [1] empties it. 1e400 is too large for a double, yet that row still yields job_status,
  // so an odd value in an unrelated member must not spoil the parse. The same row shows that a
  // nested "extensions" does not count.
  const struct {
    std::string_view payload;
    Names want;
  } cases[] = {
      {"\xEF\xBB\xBF{\"extensions\":[\"job_status\"]}", {}},  // a byte order mark
      {R"({"extensions":["job_status"],"extensions":["printer_status"]})", {"printer_status"}},
      {R"({"extensions":["job_status"],"extensions":null})", {"job_status"}},
      {R"({"extensions":["job_status"],"extensions":[1]})", {}},  // one of the wrong type
      {R"({"extensions":null})", {}},
      {"null", {}},
      {"{\"extensions\":[\"job_status\",\"x\xFF\"]}", {"job_status", "x\xEF\xBF\xBD"}},
      {R"({"big":1e400,"extensions":["job_status"],"more":{"extensions":[1]}})", {"job_status"}},
      {R"( {"extensions":["job_status"]} )", {"job_status"}},
      {R"({"extensions":["job_status"]} x)", {}},  // something after the value
      {R"({"Extensions":["job_status"],"extensions":["printer_status"]})", {"printer_status"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::RequestedExtensions(AsBytes(c.payload)), c.want) << c.payload;
  }
}

TEST(MarshalReports, MembersInOrderOptionalOnesOnlyWhenSet) {
  // With no instance given, the member is left out rather than written as an empty string.
  EXPECT_EQ(
      protocol::Marshal(protocol::AgentInfoPayload{"0.2.0", {"job_status", "printer_status"}}),
      R"({"agent_version":"0.2.0","extensions":["job_status","printer_status"]})");
  EXPECT_EQ(protocol::Marshal(protocol::AgentInfoPayload{
                "0.2.0", {"job_status"}, "0123456789abcdef0123456789abcdef"}),
            R"({"agent_version":"0.2.0","extensions":["job_status"],)"
            R"("instance":"0123456789abcdef0123456789abcdef"})");

  // A job id of 0, no reasons, no error and no ignored options all mean "not set", so those four
  // members disappear.
  protocol::JobStatusPayload job{"u-1", "office", "queued", "2026-12-17T10:11:12Z", 0, {}, "", {}};
  EXPECT_EQ(protocol::Marshal(job),
            R"({"transfer_uuid":"u-1","printer_id":"office","state":"queued",)"
            R"("time":"2026-12-17T10:11:12Z"})");
  job.State = "pending";
  job.JobID = 42;
  job.Reasons = {"printer-stopped"};
  job.Error = "a \"quoted\"\n<error>";
  EXPECT_EQ(protocol::Marshal(job),
            R"({"transfer_uuid":"u-1","printer_id":"office","state":"pending",)"
            R"("time":"2026-12-17T10:11:12Z","job_id":42,"reasons":["printer-stopped"],)"
            R"("error":"a \"quoted\"\n\u003cerror\u003e"})");
  job.IgnoredOptions = {"sides", "x-\"odd\""};
  EXPECT_TRUE(protocol::Marshal(job).ends_with(
      R"("ignored_options":["sides","x-\"odd\""]})"))
      << protocol::Marshal(job);

  // Unlike a job's, a printer's reasons and message are written even when empty; only an empty
  // error is dropped.
  protocol::PrinterStatusPayload printer{"office", "HP_1", "idle", true, {}, "", ""};
  EXPECT_EQ(protocol::Marshal(printer),
            R"({"printer_id":"office","queue":"HP_1","state":"idle","accepting":true,)"
            R"("reasons":[],"message":""})");
  printer = {"office", "HP_1", "unknown", false, {}, "", "no such queue"};
  EXPECT_EQ(protocol::Marshal(printer),
            R"({"printer_id":"office","queue":"HP_1","state":"unknown","accepting":false,)"
            R"("reasons":[],"message":"","error":"no such queue"})");
}

}  // namespace

namespace {

TEST(CertRenewalPayloads, RequestAndAgentInfoAsWrittenResponseAsRead) {
  // The line breaks of the PEM text must come out as a backslash and an n, which is what the raw
  // literals hold, while "+", "/" and "=" stay unescaped. The empty refusal is left out.
  EXPECT_EQ(
      protocol::Marshal(protocol::CertRequestPayload{
          "-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/=\n-----END CERTIFICATE REQUEST-----\n", ""}),
      R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/=\n)"
      R"(-----END CERTIFICATE REQUEST-----\n"})");
  EXPECT_EQ(protocol::Marshal(protocol::CertRequestPayload{"PEM", "its notAfter \"x\""}),
            R"({"csr":"PEM","refused":"its notAfter \"x\""})");
  protocol::AgentInfoPayload info{"0.2.0", {"job_status", "cert_renewal"}, "ab"};
  info.CertNotAfter = "2027-12-17T10:11:12Z";
  info.CertRenewAt = "2027-08-01T00:00:00Z";
  EXPECT_EQ(protocol::Marshal(info),
            R"({"agent_version":"0.2.0","extensions":["job_status","cert_renewal"],)"
            R"("instance":"ab","cert_not_after":"2027-12-17T10:11:12Z",)"
            R"("cert_renew_at":"2027-08-01T00:00:00Z"})");
  info.CertRetryAt = "2027-08-01T01:00:00Z";  // while waiting after a failure
  EXPECT_TRUE(protocol::Marshal(info).ends_with(
      R"("cert_renew_at":"2027-08-01T00:00:00Z","cert_retry_at":"2027-08-01T01:00:00Z"})"));

  using R = protocol::CertResponsePayload;
  // The value is compared on failure too, so the table also fixes what a failed read leaves
  // behind: with a retry_after of 1.5 the error "busy" is kept and the number stays at -1. That -1
  // means "not given", which keeps it apart from a real 0. Member names match here whatever their
  // case, unlike "extensions".
  struct Case {
    std::string payload;
    bool ok;
    R want;
  };
  const Case cases[] = {
      {R"({"certificate":"PEM"})", true, {"PEM", "", -1, ""}},
      {R"({"certificate":"PEM","server_time":"2027-08-01T00:00:00Z"})",
       true,
       {"PEM", "", -1, "2027-08-01T00:00:00Z"}},
      {R"({"error":"busy","retry_after":300})", true, {"", "busy", 300, ""}},
      {R"({"ERROR":"busy","Retry_After":0,"x":[1]})", true, {"", "busy", 0, ""}},
      {R"({"error":"busy","retry_after":null})", true, {"", "busy", -1, ""}},
      {R"({"error":"busy","retry_after":1.5})", false, {"", "busy", -1, ""}},
      {R"({"certificate":7})", false, {}},
      {"not json", false, {}},
  };
  for (const Case& c : cases) {
    // A new object for each row, so that nothing left from the row before can pass for a decoded
    // value.
    R got;
    EXPECT_EQ(protocol::Unmarshal(AsBytes(c.payload), got).has_value(), c.ok) << c.payload;
    EXPECT_EQ(got, c.want) << c.payload;
  }

  // server_time: exactly the protocol's UTC form; anything else is not a time, and the agent's
  // own clock judges.
  using std::chrono::sys_days;
  using namespace std::chrono;
  struct Time {
    std::string text;
    std::optional<system_clock::time_point> want;
  };
  // Dates are checked against the calendar: 29 February exists in 2028 but not in 2027. Hour 24, a
  // space instead of the T and a numeric offset are all refused.
  const Time times[] = {
      {"2027-08-01T10:11:12Z", sys_days(2027y / August / 1) + 10h + 11min + 12s},
      {"2028-02-29T00:00:00Z", sys_days(2028y / February / 29)},
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2027-08-01T24:00:00Z", std::nullopt},
      {"2027-08-01 10:11:12Z", std::nullopt},
      {"2027-08-01T10:11:12+02:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Time& t : times) EXPECT_EQ(protocol::ParseTime(t.text), t.want) << t.text;
}

}  // namespace
