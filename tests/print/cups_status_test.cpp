// Asking a real, private cupsd about jobs and queues through libcups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "print/cups_status.h"
#include "print/fake_tools.h"
#include "print/helpers.h"
#include "support/cups_server.h"
#include "support/stalled_listener.h"
#include "support/test_util.h"

namespace {

using print_test::DataFile;
using print_test::RunTool;
using print_test::Has;
using testing_util::CupsServer;
using testing_util::TempDir;

// Polls the job (CupsConnection::Jobs) until the job is in `state`; the last answer.
base::Result<print::CupsJob> WaitForState(int id, const std::string& state) {
  base::Result<print::CupsJob> job = print::CupsConnection().Jobs({id}).front();
  for (int i = 0; i < 300 && (!job || job->state != state); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    job = print::CupsConnection().Jobs({id}).front();
  }
  return job;
}

class CupsStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cups = CupsServer::Shared(&why);
    if (!cups) GTEST_SKIP() << why;
  }

  // A PDF in a scratch folder named `name`.
  std::string Stage(const std::string& name) {
    std::string path = files / name;
    testing_util::WriteFile(path, testing_util::ReadFile(DataFile("page.pdf")));
    return path;
  }

  CupsServer* cups = nullptr;
  TempDir files;
};

// lp and lpr both name a job after its file's base name, which is how the agent finds its jobs.
TEST_F(CupsStatus, FindsJobsOfLpAndLprByTheFileNameAndFollowsThemToCompleted) {
  struct Case {
    std::string tool, dest_flag, name;
  } cases[] = {{"lp", "-d", "4f0c-lp_report.pdf"}, {"lpr", "-P", "4f0c-lpr_report.pdf"}};
  // A queue of its own, stopped while the jobs go in, so that both are still waiting when they
  // are looked up.
  ASSERT_EQ(cups->AddSavingQueue("Named"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto none = print::FindCupsJobs(c.name);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());

    RunTool("cupsdisable", {"Named"});
    RunTool(c.tool, {c.dest_flag, "Named", Stage(c.name)});
    RunTool(c.tool, {c.dest_flag, "Named", Stage(c.name)});
    auto found = print::FindCupsJobs(c.name);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_GT((*found)[0].id, (*found)[1].id) << "newest first";
    EXPECT_FALSE(Has((*found)[0].reasons, "none"));
    RunTool("cupsenable", {"Named"});

    auto done = WaitForState((*found)[0].id, "completed");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->state, "completed") << cups->ErrorLog();
    EXPECT_EQ(done->id, (*found)[0].id);
  }
}

TEST_F(CupsStatus, StoppedQueueHoldsTheJobUntilCancelled) {
  ASSERT_EQ(cups->AddSavingQueue("Held"), "");
  RunTool("cupsdisable", {"Held"});

  auto printer = print::CupsConnection().Printer("Held");
  ASSERT_TRUE(printer) << printer.error().message();
  EXPECT_EQ(printer->state, "stopped");
  EXPECT_TRUE(printer->accepting);

  RunTool("lp", {"-d", "Held", Stage("9a1e_held.pdf")});
  auto found = print::FindCupsJobs("9a1e_held.pdf");
  ASSERT_TRUE(found && found->size() == 1u);
  auto job = print::CupsConnection().Jobs({found->front().id}).front();
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->state, "pending");
  EXPECT_TRUE(Has(job->reasons, "printer-stopped"));

  RunTool("cancel", {std::to_string(job->id)});
  auto canceled = WaitForState(job->id, "canceled");
  ASSERT_TRUE(canceled) << canceled.error().message();
  EXPECT_EQ(canceled->state, "canceled");
}

// A job that ended a while ago (a restart that finds its job long printed) is still found.
TEST_F(CupsStatus, FindsAJobThatEndedAWhileAgo) {
  ASSERT_EQ(cups->AddSavingQueue("Ended"), "");
  struct Case {
    std::string tool, dest_flag, name;
  } cases[] = {{"lp", "-d", "77c1-lp_ended.pdf"}, {"lpr", "-P", "77c1-lpr_ended.pdf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // Nothing asks CUPS about the job until it has put it away: a question would keep it in
    // memory for another minute.
    const size_t before = cups->Outputs("Ended").size();
    RunTool(c.tool, {c.dest_flag, "Ended", Stage(c.name)});
    std::vector<std::string> outputs = cups->WaitForOutputs("Ended", before + 1);
    ASSERT_EQ(outputs.size(), before + 1) << cups->ErrorLog();
    const int id = std::stoi(outputs.back().substr(outputs.back().rfind("job-") + 4));
    if (!cups->WaitUntilPutAway(c.name)) {
      GTEST_SKIP() << "this cupsd keeps ended jobs' names in memory";
    }

    auto again = print::FindCupsJobs(c.name);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().id, id);
    EXPECT_EQ(again->front().state, "completed");
    EXPECT_TRUE(print::FindCupsJobs("77c1-other.pdf")->empty());
  }
}

TEST_F(CupsStatus, QueuesAsCupsDescribesThem) {
  auto office = print::CupsConnection().Printer(CupsServer::kOffice);
  ASSERT_TRUE(office) << office.error().message();
  EXPECT_TRUE(office->accepting);
  EXPECT_NE(office->state, "stopped");
  EXPECT_FALSE(Has(office->reasons, "none"));

  auto rejecting = print::CupsConnection().Printer(CupsServer::kRejecting);
  ASSERT_TRUE(rejecting) << rejecting.error().message();
  EXPECT_FALSE(rejecting->accepting);

  auto queues = print::CupsConnection().ListQueues();
  ASSERT_TRUE(queues) << queues.error().message();
  EXPECT_TRUE(Has(*queues, CupsServer::kOffice));
  EXPECT_TRUE(Has(*queues, CupsServer::kOfficeColor));
  EXPECT_TRUE(Has(*queues, CupsServer::kRejecting));
}

TEST_F(CupsStatus, UnknownJobAndQueueAreNotFound) {
  auto job = print::CupsConnection().Jobs({987654}).front();
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().Is(base::ErrorKind::kNotFound)) << job.error().message();
  auto printer = print::CupsConnection().Printer("NoSuchQueue");
  ASSERT_FALSE(printer);
  EXPECT_TRUE(printer.error().Is(base::ErrorKind::kNotFound)) << printer.error().message();
}

// libcups reads CUPS_SERVER once per thread: each server here is asked from a thread of its own.
template <class F>
void OnNewThread(F f) {
  std::thread(f).join();
}

TEST(CupsStatusServerDown, DeadSocketIsAnErrorAtOnce) {
  TempDir dir;
  print_test::ScopedEnv env("CUPS_SERVER", dir / "dead.sock");
  const uint64_t before = print::CupsCallsForTesting();
  OnNewThread([&] {
    auto jobs = print::FindCupsJobs("x.pdf");
    ASSERT_FALSE(jobs);
    EXPECT_NE(jobs.error().message().find(dir / "dead.sock"), std::string::npos)
        << jobs.error().message();
    EXPECT_FALSE(print::CupsConnection().Jobs({1}).front());
    auto printer = print::CupsConnection().Printer("Office");
    ASSERT_FALSE(printer);
    EXPECT_FALSE(printer.error().Is(base::ErrorKind::kNotFound)) << "no queue is not no server";
    EXPECT_FALSE(print::CupsConnection().ListQueues());
  });
  EXPECT_EQ(print::CupsCallsForTesting(), before + 4);
}

// A server that takes the connection and never answers: the call gives up after the wait, with
// libcups' own word for what happened (not whatever errno held afterwards).
TEST(CupsStatusServerDown, HungServerEndsInAnError) {
  testing_util::SilentListener hung;
  print_test::ScopedEnv env("CUPS_SERVER", hung.path());
  print::ScopedCupsQueryLimitsForTesting limits({std::chrono::milliseconds(300)});
  OnNewThread([&] {
    auto printer = print::CupsConnection().Printer("Office");
    ASSERT_FALSE(printer);
    EXPECT_EQ(printer.error().message(), "look up CUPS queue \"Office\": CUPS at \"" + hung.path() +
                                             "\": " + std::strerror(ETIMEDOUT));
  });
}

}  // namespace
