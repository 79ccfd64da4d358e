// The reports on jobs and printers, against a real, private cupsd.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "print/cups_status.h"
#include "print/dispatcher.h"
#include "print/fake_tools.h"
#include "print/helpers.h"
#include "print/job_events.h"
#include "print/job_follower.h"
#include "print/print_cups.h"
#include "print/watch.h"
#include "support/cups_server.h"
#include "support/log_capture.h"
#include "support/stalled_listener.h"
#include "support/test_util.h"

namespace {

using print::JobEvent;
using print::PrinterEvent;
using print_test::DataFile;
using print_test::RunTool;
using print_test::Has;
using print::JobEvent;
using print::PrinterEvent;
using print_test::DataFile;
using print_test::Has;
using print_test::RunTool;
using testing_util::CupsServer;
using testing_util::TempDir;
using namespace std::chrono_literals;

// Collects events from any thread; waits for one that matches.
template <class Event>
class EventRecorder {
 public:
  std::function<void(Event)> Sink() {
    return [this](Event e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }

  // True once an event satisfies `pred`; false after 30 s.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s,
                        [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

std::vector<std::string> States(const std::vector<JobEvent>& events) {
  std::vector<std::string> out;
  for (const JobEvent& e : events) out.push_back(e.State);
  return out;
}

std::string Show(const std::vector<JobEvent>& events) {
  std::string out;
  for (const JobEvent& e : events) {
    out += e.TransferUUID + " " + e.State + " " + std::to_string(e.JobID) + " [";
    for (const std::string& r : e.Reasons) out += r + " ";
    out += "] " + e.Error + "\n";
  }
  return out;
}

class JobReports : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cups = CupsServer::Shared(&why);
    if (!cups) GTEST_SKIP() << why;
  }

  print::Job MakeJob(const std::string& data, const std::string& uuid, const std::string& ext,
                     const std::string& system_name) {
    print::Job job;
    job.SystemName = system_name;
    job.FilePath = files / (uuid + "_file" + ext);
    testing_util::WriteFile(job.FilePath, testing_util::ReadFile(DataFile(data)));
    job.Cleanup = true;
    job.TransferUUID = uuid;
    job.PrinterID = "printer-" + uuid;
    return job;
  }

  static auto Is(const std::string& uuid, const std::string& state) {
    return [=](const JobEvent& e) { return e.TransferUUID == uuid && e.State == state; };
  }

  std::vector<JobEvent> Of(const std::string& uuid) {
    std::vector<JobEvent> out;
    for (const JobEvent& e : jobs.Events()) {
      if (e.TransferUUID == uuid) out.push_back(e);
    }
    return out;
  }

  // Every report of a job: "queued" first, then its CUPS states, each one once, with the
  // same job number throughout, the last one `last`.
  void ExpectLifeOf(const std::string& uuid, const std::string& last) {
    std::vector<JobEvent> events = Of(uuid);
    SCOPED_TRACE(Show(events));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].State, "queued");
    EXPECT_EQ(events[0].JobID, 0);
    EXPECT_EQ(events[0].PrinterID, "printer-" + uuid);
    EXPECT_EQ(events.back().State, last);
    for (size_t i = 1; i < events.size(); ++i) {
      EXPECT_GT(events[i].JobID, 0);
      EXPECT_EQ(events[i].JobID, events[1].JobID);
      EXPECT_NE(events[i].State, events[i - 1].State);
      EXPECT_FALSE(Has(events[i].Reasons, "none"));
      EXPECT_EQ(events[i].Error, "");
    }
  }

  CupsServer* cups = nullptr;
  TempDir files;
  EventRecorder<JobEvent> jobs;
};

TEST_F(JobReports, PdfFromQueuedToCompleted) {
  print::Dispatcher d;
  d.SetJobEventSink(jobs.Sink());
  d.Enqueue(MakeJob("page.pdf", "u1", ".pdf", "office"));
  ASSERT_TRUE(jobs.WaitFor(Is("u1", "completed"))) << Show(jobs.Events()) << cups->ErrorLog();
  ExpectLifeOf("u1", "completed");
}

// A stopped queue keeps the job pending, with the reason; cancel ends one job, cupsenable
// prints the other.
TEST_F(JobReports, StoppedQueueThenCancelAndEnable) {
  print::ScopedWatchTimingsForTesting timings({.job_look = 100ms});
  ASSERT_EQ(cups->AddSavingQueue("Held"), "");
  RunTool("cupsdisable", {"Held"});
  print::Dispatcher d;
  d.SetJobEventSink(jobs.Sink());
  d.Enqueue(MakeJob("page.pdf", "u1", ".pdf", "Held"));
  d.Enqueue(MakeJob("page.pdf", "u2", ".pdf", "Held"));
  ASSERT_TRUE(jobs.WaitFor(Is("u1", "pending")) && jobs.WaitFor(Is("u2", "pending")))
      << Show(jobs.Events());
  std::vector<JobEvent> u1 = Of("u1");
  EXPECT_TRUE(Has(u1.back().Reasons, "printer-stopped")) << Show(u1);

  RunTool("cancel", {std::to_string(u1.back().JobID)});
  ASSERT_TRUE(jobs.WaitFor(Is("u1", "canceled"))) << Show(jobs.Events());
  RunTool("cupsenable", {"Held"});
  ASSERT_TRUE(jobs.WaitFor(Is("u2", "completed"))) << Show(jobs.Events()) << cups->ErrorLog();
  ExpectLifeOf("u1", "canceled");
  ExpectLifeOf("u2", "completed");
  EXPECT_EQ(States(Of("u1")), (std::vector<std::string>{"queued", "pending", "canceled"}));
}

// A job that waits is looked at less often the longer it waits: a quarter of the time it has
// waited, from every job_look up to job_look_max.
TEST(JobLookInterval, SlowsDownWhileAJobWaits) {
  const print::WatchTimings timings;  // the program's own: 1 s, up to 1 min
  struct Case {
    bool waits;
    std::chrono::nanoseconds waited, want;
  } cases[] = {
      {false, 1h, 1s},   // moving: every second, however long it has been followed
      {true, 0s, 1s},    // waiting from now
      {true, 4s, 1s},    //
      {true, 40s, 10s},  //
      {true, 4min, 1min}, {true, 24h, 1min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(print::JobLookInterval(c.waits, c.waited, timings), c.want)
        << c.waits << " " << c.waited.count();
  }
  EXPECT_EQ(print::JobLookInterval(true, 1h, {.job_look = 2s, .job_look_max = 1s}), 2s);

  struct Waits {
    std::string state;
    std::vector<std::string> reasons;
    bool want;
  } states[] = {
      {"pending-held", {"job-hold-until-specified"}, true},
      {"processing-stopped", {}, true},
      {"pending", {"printer-stopped"}, true},
      {"pending", {}, false},
      {"processing", {"printer-stopped"}, false},
  };
  for (const Waits& w : states) {
    EXPECT_EQ(print::JobWaits(w.state, w.reasons), w.want) << w.state;
  }
}

// Jobs held on a stopped queue: the looks at CUPS thin out to one every job_look_max (each look
// one connection for all the jobs), and the queue's restart still reaches the sink.
TEST_F(JobReports, JobsOnAStoppedQueueAreLookedAtLessOften) {
  print::ScopedWatchTimingsForTesting timings({.job_look = 20ms, .job_look_max = 200ms});
  ASSERT_EQ(cups->AddSavingQueue("Held"), "");
  RunTool("cupsdisable", {"Held"});
  print::Dispatcher d;
  d.SetJobEventSink(jobs.Sink());
  for (const char* uuid : {"w1", "w2", "w3"}) d.Enqueue(MakeJob("page.pdf", uuid, ".pdf", "Held"));
  for (const char* uuid : {"w1", "w2", "w3"}) {
    ASSERT_TRUE(jobs.WaitFor(Is(uuid, "pending"))) << Show(jobs.Events());
  }
  // Looking every 20 ms would make 100 looks in 2 s; slowing down as above makes about 20.
  uint64_t before = print::CupsCallsForTesting();
  std::this_thread::sleep_for(2s);
  const uint64_t first = print::CupsCallsForTesting() - before;
  EXPECT_LE(first, 40u);
  // Waited for long: once every 200 ms at most.
  before = print::CupsCallsForTesting();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(print::CupsCallsForTesting() - before, 6u);

  RunTool("cupsenable", {"Held"});
  for (const char* uuid : {"w1", "w2", "w3"}) {
    ASSERT_TRUE(jobs.WaitFor(Is(uuid, "completed"))) << Show(jobs.Events()) << cups->ErrorLog();
    ExpectLifeOf(uuid, "completed");
  }
}

// A printer found in CUPS whose queue is removed while its job waits: the job fails, as lp and
// lpr refuse a queue that is not there.
TEST_F(JobReports, AJobForARemovedQueueFails) {
  ASSERT_EQ(cups->AddSavingQueue("Going"), "");
  print::Job job = MakeJob("page.pdf", "g1", ".pdf", "Going");
  job.ExactQueue = true;
  RunTool("lpadmin", {"-x", "Going"});
  print::Dispatcher d;
  d.SetJobEventSink(jobs.Sink());
  d.Enqueue(job);
  ASSERT_TRUE(jobs.WaitFor(Is("g1", "failed"))) << Show(jobs.Events());
  EXPECT_EQ(States(Of("g1")), (std::vector<std::string>{"queued", "failed"}));
  EXPECT_EQ(Of("g1").back().Error, "lp: exit status 1; lpr: exit status 1");
}

// What never reaches CUPS is "failed" with the worker's error text; a Word document goes to
// soffice, whose job cannot be followed: "submitted".
TEST_F(JobReports, FailedAndSubmitted) {
  testing_util::LogCapture log;
  {
    print::Dispatcher d;
    d.SetJobEventSink(jobs.Sink());
    d.Enqueue(MakeJob("page.pdf", "u1", ".txt", CupsServer::kOffice));
    d.Enqueue(MakeJob("page.pdf", "u2", ".pdf", CupsServer::kRejecting));
    ASSERT_TRUE(jobs.WaitFor(Is("u2", "failed"))) << Show(jobs.Events());
  }
  const std::vector<std::string> lines = log.Messages();
  for (const char* uuid : {"u1", "u2"}) {
    std::vector<JobEvent> events = Of(uuid);
    ASSERT_EQ(States(events), (std::vector<std::string>{"queued", "failed"})) << Show(events);
    EXPECT_EQ(events[1].JobID, 0);
    bool in_log = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.ends_with(": " + events[1].Error);
    });
    EXPECT_TRUE(in_log) << events[1].Error;
  }
  EXPECT_EQ(Of("u2")[1].Error, "lp: exit status 1; lpr: exit status 1");

  print_test::FakeTools tools;
  tools.Add("soffice");
  {
    print::Dispatcher d;
    d.SetJobEventSink(jobs.Sink());
    d.Enqueue(MakeJob("hello.docx", "u3", ".docx", CupsServer::kOffice));
    ASSERT_TRUE(jobs.WaitFor(Is("u3", "submitted"))) << Show(jobs.Events());
  }
  EXPECT_EQ(States(Of("u3")), (std::vector<std::string>{"queued", "submitted"}));
}

// A followed job that CUPS forgets, and one that does not end in time, are "unknown", and no
// longer followed.
TEST_F(JobReports, UnknownJobsEndTheFollowing) {
  print::ScopedWatchTimingsForTesting timings({.job_look = 50ms, .job_give_up = 0ns});
  ASSERT_EQ(cups->AddSavingQueue("Held"), "");
  RunTool("cupsdisable", {"Held"});
  const uint64_t calls_before = print::CupsCallsForTesting();
  {
    print::Dispatcher d;
    d.SetJobEventSink(jobs.Sink());
    d.Enqueue(MakeJob("page.pdf", "u1", ".pdf", "Held"));
    ASSERT_TRUE(jobs.WaitFor(Is("u1", "unknown"))) << Show(jobs.Events());
  }
  EXPECT_EQ(States(Of("u1")), (std::vector<std::string>{"queued", "pending", "unknown"}));
  EXPECT_EQ(Of("u1").back().Reasons, std::vector<std::string>{"job-not-ended"});
  // One look to find the job, one that gives up on it.
  EXPECT_EQ(print::CupsCallsForTesting(), calls_before + 2);
}

// Without a sink nothing changes: today's log lines, no call to libcups, no thread beyond the
// workers.
TEST_F(JobReports, NothingWithoutASink) {
  long idle = testing_util::ThreadCount();
  if (idle < 0) GTEST_SKIP() << "this platform gives no count of a process's threads";
  std::thread([] {}).join();
  testing_util::LogCapture log;
  const uint64_t calls_before = print::CupsCallsForTesting();
  size_t outputs = cups->Outputs(CupsServer::kOffice).size();
  {
    print::Dispatcher d;
    d.getOrCreate(CupsServer::kOffice);
    idle = testing_util::ThreadCount();
    print::Job job = MakeJob("page.pdf", "u1", ".pdf", CupsServer::kOffice);
    d.Enqueue(job);
    ASSERT_EQ(cups->WaitForOutputs(CupsServer::kOffice, outputs + 1).size(), outputs + 1);
    EXPECT_EQ(testing_util::ThreadCount(), idle);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"print: printed \"" + job.FilePath +
                                                       "\" on \"Office\" (1 cop(ies))"});
  }
  EXPECT_EQ(print::CupsCallsForTesting(), calls_before);
}

class PrinterReports : public JobReports {};

TEST_F(PrinterReports, FirstLookThenChanges) {
  print::ScopedWatchTimingsForTesting timings({.printer_look = 100ms});
  ASSERT_EQ(cups->AddSavingQueue("Held"), "");
  EventRecorder<PrinterEvent> printers;
  struct StopAtTheEnd {
    ~StopAtTheEnd() { print::StopWatchingPrinters(); }
  } stop;
  print::WatchPrinters({{"p1", "office"}, {"p2", "held"}, {"p3", "NoSuchQueue"}}, printers.Sink());
  ASSERT_TRUE(printers.WaitFor([](const PrinterEvent& e) { return e.PrinterID == "p3"; }));
  RunTool("cupsdisable", {"-r", "out of paper", "Held"});
  ASSERT_TRUE(printers.WaitFor([](const PrinterEvent& e) { return e.State == "stopped"; }));
  print::StopWatchingPrinters();

  std::vector<PrinterEvent> events = printers.Events();
  ASSERT_EQ(events.size(), 4u);
  // The queue is the one printing picks for the configured name.
  EXPECT_EQ(events[0].PrinterID, "p1");
  EXPECT_EQ(events[0].Queue, print::resolveCUPSPrinter("office"));
  EXPECT_EQ(events[0].Queue, "Office");
  EXPECT_EQ(events[0].State, "idle");
  EXPECT_TRUE(events[0].Accepting);
  EXPECT_EQ(events[0].Error, "");
  EXPECT_EQ(events[1].Queue, "Held");
  EXPECT_EQ(events[1].State, "idle");
  EXPECT_EQ(events[2].Queue, "NoSuchQueue");
  EXPECT_EQ(events[2].State, "unknown");
  EXPECT_NE(events[2].Error, "");
  EXPECT_EQ(events[3].PrinterID, "p2");
  EXPECT_EQ(events[3].State, "stopped");
  EXPECT_TRUE(Has(events[3].Reasons, "paused")) << testing::PrintToString(events[3].Reasons);
  EXPECT_EQ(events[3].Message, "out of paper");
  EXPECT_EQ(printers.Events().size(), 4u) << "nothing after the stop";
}

// Where CUPS cannot be reached, every printer is "unknown" with the reason.
TEST(PrinterReportsServerDown, UnknownWithTheError) {
  TempDir dir;
  print_test::ScopedEnv env("CUPS_SERVER", dir / "dead.sock");
  EventRecorder<PrinterEvent> printers;
  print::WatchPrinters({{"p1", "office"}}, printers.Sink());
  ASSERT_TRUE(printers.WaitFor([](const PrinterEvent&) { return true; }));
  print::StopWatchingPrinters();
  std::vector<PrinterEvent> events = printers.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].PrinterID, "p1");
  EXPECT_EQ(events[0].Queue, "office");
  EXPECT_EQ(events[0].State, "unknown");
  EXPECT_NE(events[0].Error.find(dir / "dead.sock"), std::string::npos) << events[0].Error;
}

}  // namespace

namespace {

// A job recovered at start-up whose file CUPS has as a job already is not printed again; with a
// sink set later its CUPS job is reported. One CUPS does not know is printed.
TEST_F(JobReports, RecoveredJobsAlreadyInCups) {
  print::ScopedWatchTimingsForTesting timings({.job_look = 50ms});
  ASSERT_EQ(cups->AddSavingQueue("Held"), "");
  RunTool("cupsdisable", {"Held"});
  print::Job held = MakeJob("page.pdf", "r1", ".pdf", "Held");
  RunTool("lp", {"-d", "Held", held.FilePath});
  print::Job fresh = MakeJob("page.pdf", "r2", ".pdf", "Held");

  print::Dispatcher d;
  int cups_job = -1;
  EXPECT_FALSE(d.EnqueueRecovered(held, &cups_job));
  EXPECT_GT(cups_job, 0);
  EXPECT_FALSE(testing_util::Exists(held.FilePath)) << "treated as printed";
  EXPECT_TRUE(d.EnqueueRecovered(fresh, &cups_job));
  EXPECT_EQ(cups_job, 0);
  // The one CUPS did not know was queued: its worker hands it to CUPS.
  auto found = print::FindCupsJobs("r2_file.pdf");
  for (int i = 0; i < 300 && found && found->empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    found = print::FindCupsJobs("r2_file.pdf");
  }
  EXPECT_TRUE(found && found->size() == 1u);

  d.SetJobEventSink(jobs.Sink());
  ASSERT_TRUE(jobs.WaitFor(Is("r1", "pending"))) << Show(jobs.Events());
  EXPECT_TRUE(Has(Of("r1").front().Reasons, "printer-stopped"));
  RunTool("cancel", {std::to_string(Of("r1").front().JobID)});
  ASSERT_TRUE(jobs.WaitFor(Is("r1", "canceled"))) << Show(jobs.Events());
  EXPECT_EQ(States(Of("r1")), (std::vector<std::string>{"pending", "canceled"}));
}

// A followed job that CUPS no longer knows (its history was cleared, or cupsd was set up anew),
// alone or among others: each is "unknown", "job-not-found".
TEST_F(JobReports, JobCupsDoesNotKnowIsUnknown) {
  print::ScopedWatchTimingsForTesting timings({.job_look = 50ms});
  for (const std::vector<int>& ids : {std::vector<int>{987654}, {987655, 987656}}) {
    SCOPED_TRACE(ids.size());
    EventRecorder<JobEvent> events;
    {
      print::JobFollower reports;
      reports.SetSink(events.Sink());
      for (int id : ids) {
        print::Job job;
        job.TransferUUID = "u" + std::to_string(id);
        reports.Adopt(job, id);
      }
      for (int id : ids) ASSERT_TRUE(events.WaitFor(Is("u" + std::to_string(id), "unknown")));
    }
    std::vector<JobEvent> all = events.Events();
    ASSERT_EQ(all.size(), ids.size()) << Show(all);
    for (const JobEvent& e : all) {
      EXPECT_EQ(e.TransferUUID, "u" + std::to_string(e.JobID));
      EXPECT_EQ(e.Reasons, std::vector<std::string>{"job-not-found"});
    }
  }
}

// However many jobs are followed, one look asks CUPS one question for all of them, and one for
// each queue that holds one pending: 200 jobs held on a stopped queue cost two requests a look,
// with the same reasons as a question about each job gives.
TEST_F(JobReports, OneLookAsksOnceWhateverTheNumberOfJobs) {
  ASSERT_EQ(cups->AddSavingQueue("Many"), "");
  RunTool("cupsdisable", {"Many"});
  struct CancelAtTheEnd {
    ~CancelAtTheEnd() { RunTool("cancel", {"-a", "Many"}); }
  } cancel;
  constexpr int kJobs = 200;
  std::vector<int> ids;
  for (int i = 0; i < kJobs; ++i) {
    const std::string title = "many-" + std::to_string(i) + ".pdf";
    const int id = cupsPrintFile("Many", DataFile("page.pdf").c_str(), title.c_str(), 0, nullptr);
    ASSERT_GT(id, 0) << cupsLastErrorString();
    ids.push_back(id);
  }

  const size_t before = cups->Requests().size();
  std::vector<std::string> requests;
  {
    print::JobFollower reports;
    reports.SetSink(jobs.Sink());
    for (int i = 0; i < kJobs; ++i) {
      print::Job job;
      job.TransferUUID = "m" + std::to_string(i);
      reports.Adopt(job, ids[i]);
    }
    // The first look reports every job (the next is a second later).
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(jobs.WaitFor(Is("m" + std::to_string(i), "pending"))) << i;
    }
    // The questions (cupsd may log the last jobs' submissions late).
    std::vector<std::string> all = cups->Requests();
    std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                 std::back_inserter(requests),
                 [](const std::string& r) { return r.find(" Get-") != std::string::npos; });
  }
  std::string shown;
  for (const std::string& r : requests) shown += r + "\n";
  EXPECT_LE(requests.size(), 2u) << shown;
  EXPECT_GE(requests.size(), 1u) << "cupsd logs every request";

  ASSERT_EQ(jobs.Events().size(), static_cast<size_t>(kJobs));
  for (int i : {0, kJobs - 1}) {
    JobEvent e = Of("m" + std::to_string(i)).front();
    auto alone = print::CupsConnection().Jobs({ids[i]}).front();
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(e.Reasons, alone->reasons);
    EXPECT_TRUE(Has(e.Reasons, "printer-stopped")) << testing::PrintToString(e.Reasons);
  }
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// A deadline that shows a wait for CUPS (which gives up after seconds), not a figure of speed.
constexpr auto kNoWait = 100ms;

// A cupsd that takes the connection and never answers. The printer watcher waits for it on its
// own thread only: a stop, and a restart for the next connection, return at once while a look is
// under way, and the sink hears nothing after the stop, even once that look ends.
TEST(HungCups, PrinterWatcherStopsAndRestartsWithoutWaiting) {
  EventRecorder<PrinterEvent> printers;
  std::optional<print_test::ScopedEnv> env;  // until the watcher's threads are gone
  {
    testing_util::SilentListener cups;
    env.emplace("CUPS_SERVER", cups.path());
    print::WatchPrinters({{"p1", "office"}, {"p2", "held"}}, printers.Sink());
    ASSERT_TRUE(cups.WaitForAccepted(1, 10s));
    auto t0 = Clock::now();
    print::WatchPrinters({{"p1", "office"}}, printers.Sink());  // the next connection's
    EXPECT_LT(Clock::now() - t0, kNoWait);
    ASSERT_TRUE(cups.WaitForAccepted(2, 10s));
    t0 = Clock::now();
    print::StopWatchingPrinters();
    EXPECT_LT(Clock::now() - t0, kNoWait);
  }  // the server goes: the looks under way end
  EXPECT_TRUE(print::WaitForPrinterWatchersForTesting(30s));
  EXPECT_TRUE(printers.Events().empty()) << "nothing after the stop";
}

// With CUPS not answering, a look at several followed jobs waits once, on one connection, not
// once per job.
TEST(HungCups, OneLookAtManyJobsWaitsOnce) {
  print::ScopedWatchTimingsForTesting timings({.job_look = 50ms, .job_give_up = 0ns});
  print::ScopedCupsQueryLimitsForTesting limits({300ms});
  testing_util::SilentListener cups;
  print_test::ScopedEnv env("CUPS_SERVER", cups.path());
  EventRecorder<JobEvent> jobs;
  const uint64_t calls_before = print::CupsCallsForTesting();
  {
    print::JobFollower reports;
    reports.SetSink(jobs.Sink());
    for (int id : {101, 102, 103}) {
      print::Job job;
      job.TransferUUID = "u" + std::to_string(id);
      reports.Adopt(job, id);
    }
    for (const char* uuid : {"u101", "u102", "u103"}) {
      ASSERT_TRUE(jobs.WaitFor([&](const JobEvent& e) { return e.TransferUUID == uuid; }));
    }
  }
  EXPECT_EQ(cups.Accepted(), 1);
  EXPECT_EQ(print::CupsCallsForTesting(), calls_before + 1);
  for (const JobEvent& e : jobs.Events()) {
    EXPECT_EQ(e.State, "unknown");
    EXPECT_EQ(e.Reasons, std::vector<std::string>{"job-not-ended"});
  }
}

}  // namespace
