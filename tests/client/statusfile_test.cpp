// The status file's document, byte for byte, and what the hooks write to it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "statusfile/statusfile.h"
#include "support/test_util.h"

namespace {

using statusfile::Snapshot;
using statusfile::State;
using testing_util::TempDir;

statusfile::TimePoint At(time_t t) {
  return std::chrono::system_clock::from_time_t(t);
}

TEST(StatusFile, Document) {
  Snapshot s;
  s.version = "0.1.0";
  s.pid = 4242;
  s.started = At(1797414051);  // 2026-12-16T09:40:51Z
  s.since = At(1797414052);
  s.state = State::kDisconnected;
  s.server = "print.example:7443";
  // The server's own text can hold anything: it stays one valid JSON string.
  s.last_error = "server sent error: \"down\"\n\x01 <now>";
  s.transfers_received = 12;
  s.jobs_queued = 2;
  s.cert_expires = At(1828950051);
  EXPECT_EQ(statusfile::Format(s),
            "{\n"
            "  \"version\": \"0.1.0\",\n"
            "  \"pid\": 4242,\n"
            "  \"started\": \"2026-12-16T09:40:51Z\",\n"
            "  \"state\": \"disconnected\",\n"
            "  \"since\": \"2026-12-16T09:40:52Z\",\n"
            "  \"server\": \"print.example:7443\",\n"
            "  \"last_error\": \"server sent error: \\\"down\\\"\\n\\u0001 \\u003cnow\\u003e\",\n"
            "  \"transfers_received\": 12,\n"
            "  \"transfers_failed\": 0,\n"
            "  \"last_transfer\": \"\",\n"
            "  \"jobs_printed\": 0,\n"
            "  \"jobs_failed\": 0,\n"
            "  \"jobs_queued\": 2,\n"
            "  \"cert_expires\": \"2027-12-16T09:40:51Z\"\n"
            "}\n");
}

// Once a server has offered renewal, the certificate in use and the renewal's progress come
// before "cert_expires"; without the offer the document is as above.
TEST(StatusFile, RenewalMembersOnlyOnceOffered) {
  Snapshot s;
  s.cert_expires = At(1828950051);
  const std::string without = statusfile::Format(s);
  EXPECT_EQ(without.find("cert_in_use"), std::string::npos);
  s.renewal = Snapshot::Renewal{
      "renewed", "4F2A", At(1797414051), At(1810000000), At(1797414052), "answer refused: \"x\"",
      2};
  const std::string with = statusfile::Format(s);
  EXPECT_NE(with.find("  \"jobs_queued\": 0,\n"
                      "  \"cert_in_use\": \"renewed\",\n"
                      "  \"cert_serial\": \"4F2A\",\n"
                      "  \"cert_not_before\": \"2026-12-16T09:40:51Z\",\n"
                      "  \"cert_renew_at\": \"2027-05-11T01:46:40Z\",\n"
                      "  \"last_renewal\": \"2026-12-16T09:40:52Z\",\n"
                      "  \"last_renewal_result\": \"answer refused: \\\"x\\\"\",\n"
                      "  \"renewal_failures\": 2,\n"
                      "  \"cert_expires\": \"2027-12-16T09:40:51Z\"\n}\n"),
            std::string::npos)
      << with;
  auto read = statusfile::Parse("{\"pid\":1," + with.substr(2));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cert_in_use, "renewed");
  EXPECT_EQ(read->cert_renew_at, "2027-05-11T01:46:40Z");
  EXPECT_EQ(read->last_renewal_result, "answer refused: \"x\"");
  EXPECT_EQ(read->renewal_failures, 2);
}

// The hooks do nothing until Start; after it, each change rewrites the file, and a change that
// changes nothing (the same error again) does not.
// With printers found in CUPS or printer details, the printers come before "cert_expires",
// and the document stays valid JSON whatever their names hold.
TEST(StatusFile, PrintersOnlyWhenKnown) {
  Snapshot s;
  s.cert_expires = At(1828950051);
  EXPECT_EQ(statusfile::Format(s).find("printers"), std::string::npos);
  s.printers = std::vector<Snapshot::Printer>{};
  EXPECT_NE(statusfile::Format(s).find("  \"printers\": [],\n  \"cert_expires\""),
            std::string::npos)
      << statusfile::Format(s);
  s.printers = std::vector<Snapshot::Printer>{{"front", "Office", "config", true},
                                              {"Lab \"2\"", "", "cups", false}};
  const std::string doc = statusfile::Format(s);
  EXPECT_NE(doc.find("  \"printers\": [\n"
                     "    {\"id\": \"front\", \"queue\": \"Office\", \"source\": \"config\", "
                     "\"default\": true},\n"
                     "    {\"id\": \"Lab \\\"2\\\"\", \"queue\": \"\", \"source\": \"cups\", "
                     "\"default\": false}\n"
                     "  ],\n"),
            std::string::npos)
      << doc;
  auto j = nlohmann::json::parse(doc, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << doc;
  EXPECT_EQ(j["printers"][1]["id"], "Lab \"2\"");
}

TEST(StatusFile, HooksAndRewrites) {
  TempDir dir;
  const std::string path = dir / "status.json";
  statusfile::Connected();
  statusfile::TransferReceived();
  EXPECT_FALSE(testing_util::Exists(path));

  statusfile::Start(path, "9.9", "a:1", std::chrono::milliseconds(0));  // nothing held back
  auto read = [&] { return nlohmann::json::parse(testing_util::ReadFile(path)); };
  auto inode = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  EXPECT_EQ(read()["state"], "connecting");
  EXPECT_EQ(read()["pid"], ::getpid());
  statusfile::Disconnected("dial: refused");
  const auto first = inode();
  statusfile::Disconnected("dial: refused");
  EXPECT_EQ(inode(), first);  // not rewritten
  statusfile::Connected();
  statusfile::JobQueued();
  statusfile::JobQueued();
  statusfile::JobQueued();
  statusfile::JobWithdrawn();
  statusfile::JobDone(true);
  statusfile::JobDone(false);
  statusfile::TransferFailed();
  nlohmann::json doc = read();
  EXPECT_EQ(doc["state"], "connected");
  EXPECT_EQ(doc["last_error"], "dial: refused");
  EXPECT_EQ(doc["jobs_queued"], 0);
  EXPECT_EQ(doc["jobs_printed"], 1);
  EXPECT_EQ(doc["jobs_failed"], 1);
  EXPECT_EQ(doc["transfers_failed"], 1);
  statusfile::Stopped();
  EXPECT_EQ(read()["state"], "stopped");
  statusfile::Reset();
  EXPECT_EQ(testing_util::ListDir(dir.path()), std::vector<std::string>{"status.json"});

  // Counts changed within the coalescing interval wait for the next write, or for WritePending
  // once the interval has passed; a change of state is written at once, with them.
  statusfile::Start(path, "9.9", "a:1", std::chrono::hours(1));
  statusfile::TransferReceived();  // the first count change is written at once
  EXPECT_EQ(read()["transfers_received"], 1);
  const auto first_count = inode();
  statusfile::TransferReceived();
  statusfile::JobQueued();
  statusfile::WritePending();
  EXPECT_EQ(inode(), first_count);
  EXPECT_EQ(read()["transfers_received"], 1);
  statusfile::Connected();
  EXPECT_EQ(read()["transfers_received"], 2);
  EXPECT_EQ(read()["jobs_queued"], 1);
  statusfile::Reset();

  statusfile::Start(path, "9.9", "a:1", std::chrono::milliseconds(50));
  statusfile::TransferFailed();
  statusfile::TransferFailed();
  EXPECT_EQ(read()["transfers_failed"], 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  statusfile::WritePending();
  EXPECT_EQ(read()["transfers_failed"], 2);
  statusfile::Reset();
}

}  // namespace
