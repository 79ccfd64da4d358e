// The reports between the threads that make them and the connection: numbering, what each
// connection is sent, acknowledgements, the limit, and the wake-up.
#include "client/outbox.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/frame.h"
#include "statusfile/statusfile.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

using client::Outbox;

print::JobEvent Job(std::string uuid, std::string state) {
  print::JobEvent e;
  e.TransferUUID = std::move(uuid);
  e.State = std::move(state);
  return e;
}

std::vector<uint32_t> Seqs(const std::vector<Outbox::Frame>& frames) {
  std::vector<uint32_t> out;
  for (const auto& f : frames) out.push_back(f.seq);
  return out;
}

bool Readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Outbox, NothingIsMadeBeforeAServerAsks) {
  Outbox r;
  r.AddJob(Job("a", "queued"));
  r.Open(false, false);
  EXPECT_EQ(r.Waiting(), 0u);
  EXPECT_FALSE(r.HasWork());
  EXPECT_TRUE(r.Take().empty());
  EXPECT_FALSE(Readable(r.WakeFd()));
}

TEST(Outbox, UnacknowledgedReportsComeAgainOnTheNextConnectionInOrder) {
  Outbox r;
  r.EnableJobs();
  r.AddJob(Job("a", "queued"));  // made while no connection is up
  r.Open(true, false);
  ASSERT_TRUE(Readable(r.WakeFd()));
  r.AddJob(Job("a", "pending"));
  auto first = r.Take();
  EXPECT_EQ(Seqs(first), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(first[0].type, protocol::JOB_STATUS);
  EXPECT_EQ(nlohmann::json::parse(first[1].payload)["state"], "pending");
  EXPECT_FALSE(Readable(r.WakeFd()));
  EXPECT_TRUE(r.Take().empty()) << "each report goes once per connection";

  r.AddJob(Job("a", "completed"));
  r.Acknowledged(2);
  r.Acknowledged(2);   // twice: nothing more
  r.Acknowledged(99);  // never made
  EXPECT_EQ(Seqs(r.Take()), (std::vector<uint32_t>{3}));
  r.Close();

  r.AddJob(Job("b", "saved"));  // waits for the next connection
  r.Open(false, true);          // a connection without job_status gets no job reports
  EXPECT_TRUE(r.Take().empty());
  r.Close();
  r.Open(true, false);
  EXPECT_EQ(Seqs(r.Take()), (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(r.Waiting(), 3u);
}

TEST(Outbox, AtMostAThousandWaitAndTheDropIsLoggedOnce) {
  testing_util::LogCapture log;
  Outbox r;
  r.EnableJobs();
  for (int i = 0; i < 1005; ++i) r.AddJob(Job(std::to_string(i), "queued"));
  EXPECT_EQ(r.Waiting(), Outbox::kMaxWaiting);
  r.Open(true, false);
  const auto frames = r.Take();
  ASSERT_EQ(frames.size(), Outbox::kMaxWaiting);
  EXPECT_EQ(frames.front().seq, 6u);
  EXPECT_EQ(frames.back().seq, 1005u);
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "client: 5 job report(s) dropped unsent — no more than 1000 wait for a server"});
}

// Reports that went out on a connection that ended before their acknowledgement are dropped
// like the others, but the line counts only those that the server never saw.
TEST(Outbox, TheDropLineCountsOnlyReportsThatNeverWentOut) {
  testing_util::LogCapture log;
  Outbox r;
  r.EnableJobs();
  r.Open(true, false);
  for (int i = 0; i < 5; ++i) r.AddJob(Job(std::to_string(i), "queued"));
  ASSERT_EQ(r.Take().size(), 5u);  // never acknowledged
  r.Close();
  for (int i = 5; i < 1008; ++i) r.AddJob(Job(std::to_string(i), "queued"));
  EXPECT_EQ(r.Waiting(), Outbox::kMaxWaiting);
  r.Open(true, false);
  EXPECT_EQ(r.Take().front().seq, 9u);  // 1 to 5 went out, 6 to 8 never did
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "client: 3 job report(s) dropped unsent — no more than 1000 wait for a server"});
}

TEST(Outbox, PrinterReportsBelongToTheirConnection) {
  Outbox r;
  print::PrinterEvent p;
  p.PrinterID = "office";
  p.State = "idle";
  r.AddPrinter(p);  // no connection asked
  r.Open(false, true);
  EXPECT_TRUE(r.Take().empty());
  r.AddPrinter(p);
  ASSERT_TRUE(r.HasWork());
  auto frames = r.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, protocol::PRINTER_STATUS);
  EXPECT_EQ(frames[0].seq, 0u);
  r.AddPrinter(p);
  r.Close();
  EXPECT_TRUE(r.Take().empty()) << "a printer report of an ended connection is not sent later";
}

}  // namespace

namespace {

TEST(Outbox, TheStatusFileCountsThemOnceAServerAsked) {
  testing_util::TempDir dir;
  const std::string path = dir / "status.json";
  statusfile::Start(path, "9.9", "a:1", std::chrono::milliseconds(0));
  auto read = [&] { return nlohmann::json::parse(testing_util::ReadFile(path)); };
  Outbox r;
  r.AddJob(Job("a", "queued"));
  EXPECT_FALSE(read().contains("reports_waiting")) << "no member before a server asks";
  r.EnableJobs();
  EXPECT_EQ(read()["reports_waiting"], 0);
  r.AddJob(Job("a", "queued"));
  r.AddJob(Job("a", "completed"));
  EXPECT_EQ(read()["reports_waiting"], 2);
  r.Acknowledged(1);
  EXPECT_EQ(read()["reports_waiting"], 1);
  statusfile::Reset();
}

}  // namespace
