#include "print/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "print/queue.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// A bound on waits that should end at once; reaching it means the test failed.
constexpr auto kLimit = 10s;

// Everything the print functions below record, and a way to wait for it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<print::Job> started;
  std::vector<std::thread::id> threads;
  int running = 0;
  int max_running = 0;
  int finished = 0;
  bool released = false;

  void Start(const print::Job& job) {
    std::lock_guard lock(mu);
    started.push_back(job);
    threads.push_back(std::this_thread::get_id());
    max_running = std::max(max_running, ++running);
    cv.notify_all();
  }
  void Finish() {
    std::lock_guard lock(mu);
    --running;
    ++finished;
    cv.notify_all();
  }
  // Waits for `pred` (under the lock); false when kLimit passed first.
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLimit, [&] { return pred(); });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Blocks the calling worker until Release().
  void WaitForRelease() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  }
};

// Releases the held job when it goes out of scope. Declared after the Dispatcher, it runs before
// the Dispatcher's destructor, so a test that stops at a failed assertion never leaves a worker
// blocked in WaitForRelease while the destructor joins it.
struct ReleaseAtEnd {
  Recorder& rec;
  ~ReleaseAtEnd() { rec.Release(); }
};

print::Job MakeJob(const std::string& system_name, const std::string& file) {
  print::Job job;
  job.SystemName = system_name;
  job.FilePath = file;
  return job;
}

TEST(Dispatcher, GetOrCreateKeepsOneQueuePerSystemName) {
  print::Dispatcher d([](const print::Job&) { return base::Ok(); });
  print::Queue& a = d.getOrCreate("Office");
  EXPECT_EQ(&d.getOrCreate("Office"), &a);
  EXPECT_NE(&d.getOrCreate("office"), &a);  // compared byte for byte
  EXPECT_NE(&d.getOrCreate("Office "), &a);
}

TEST(Dispatcher, JobsOfOneSystemNamePrintInOrderOnOneWorker) {
  // Two printer entries that share a system name: their jobs share one queue and one worker.
  Recorder rec;
  print::Dispatcher d([&](const print::Job& job) {
    rec.Start(job);
    if (job.FilePath == "a1") rec.WaitForRelease();
    rec.Finish();
    return base::Ok();
  });
  ReleaseAtEnd release_at_end{rec};
  d.Enqueue(MakeJob("Office", "a1"));
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.started.size() == 1; }));
  d.Enqueue(MakeJob("Office", "b1"));
  d.Enqueue(MakeJob("Office", "a2"));
  // The worker is busy with a1: the others wait in the queue.
  EXPECT_EQ(d.getOrCreate("Office").Waiting(), 2u);
  rec.Release();
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.finished == 3; }));

  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.started.size(), 3u);
  EXPECT_EQ(rec.started[0].FilePath, "a1");
  EXPECT_EQ(rec.started[1].FilePath, "b1");
  EXPECT_EQ(rec.started[2].FilePath, "a2");
  EXPECT_EQ(rec.max_running, 1);
  EXPECT_EQ(rec.threads[0], rec.threads[1]);
  EXPECT_EQ(rec.threads[1], rec.threads[2]);
  EXPECT_NE(rec.threads[0], std::this_thread::get_id());
}

TEST(Dispatcher, DifferentSystemNamesPrintSideBySide) {
  // Each job waits until the other one is printing too: that only ends if both run at once.
  Recorder rec;
  print::Dispatcher d([&](const print::Job& job) {
    rec.Start(job);
    bool both = rec.WaitUntil([&] { return rec.started.size() == 2; });
    rec.Finish();
    return both ? base::Ok() : base::Status(base::Error("ran alone"));
  });
  d.Enqueue(MakeJob("Office", "a"));
  d.Enqueue(MakeJob("Office_Color", "b"));
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.finished == 2; }));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.max_running, 2);
  EXPECT_NE(rec.threads[0], rec.threads[1]);
}

TEST(Dispatcher, EnqueueWaitsWhile32JobsAreWaiting) {
  Recorder rec;
  print::Dispatcher d([&](const print::Job& job) {
    rec.Start(job);
    if (job.FilePath == "0") rec.WaitForRelease();
    rec.Finish();
    return base::Ok();
  });
  ReleaseAtEnd release_at_end{rec};
  d.Enqueue(MakeJob("Office", "0"));
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.started.size() == 1; }));  // the worker holds job 0
  for (int i = 1; i <= 32; ++i) d.Enqueue(MakeJob("Office", std::to_string(i)));
  ASSERT_EQ(d.getOrCreate("Office").Waiting(), 32u);

  // The 33rd waiting job: its Enqueue may only return once the worker has taken job 1, which
  // it can do only after job 0 is released.
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false, released_when_returned = false;
  std::thread conn([&] {
    d.Enqueue(MakeJob("Office", "33"));
    bool released;
    {
      std::lock_guard rl(rec.mu);
      released = rec.released;
    }
    std::lock_guard lock(mu);
    returned = true;
    released_when_returned = released;
    cv.notify_all();
  });
  {
    // Give a queue that does not block the chance to show it; a correct one never returns here.
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, 200ms, [&] { return returned; }));
  }
  rec.Release();
  conn.join();
  EXPECT_TRUE(released_when_returned);

  ASSERT_TRUE(rec.WaitUntil([&] { return rec.finished == 34; }));
  std::lock_guard lock(rec.mu);
  for (int i = 0; i <= 33; ++i) EXPECT_EQ(rec.started[i].FilePath, std::to_string(i));
}

TEST(Dispatcher, FailedJobIsLoggedOnceAndTheWorkerGoesOn) {
  testing_util::LogCapture log;
  Recorder rec;
  {
    print::Dispatcher d([&](const print::Job& job) {
      rec.Start(job);
      rec.Finish();
      if (job.FilePath == "bad")
        return base::Status(base::Error("lp: exit status 1; lpr: exit status 1"));
      return base::Ok();
    });
    d.Enqueue(MakeJob("Front \"Desk\"", "bad"));
    d.Enqueue(MakeJob("Front \"Desk\"", "good"));
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.finished == 2; }));
  }
  EXPECT_EQ(
      log.Messages(),
      std::vector<std::string>{
          R"(print: error printing to "Front \"Desk\"": lp: exit status 1; lpr: exit status 1)"});
}

TEST(Queue, TakeWaitsForAPutAndCloseWakesEveryone) {
  print::Queue q(1);
  std::optional<print::Job> taken;
  std::thread taker([&] { taken = q.Take(); });
  ASSERT_TRUE(q.Put(MakeJob("x", "1")));
  taker.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->FilePath, "1");

  ASSERT_TRUE(q.Put(MakeJob("x", "2")));  // full now
  std::thread putter([&] { EXPECT_FALSE(q.Put(MakeJob("x", "3"))); });
  q.Close();
  putter.join();
  EXPECT_FALSE(q.Take());
}

// A put with the run's token waits for room like any other, and a stop ends that wait: the job
// is then not queued.
TEST(Queue, StopEndsAWaitForRoom) {
  print::Queue q(1);
  base::CancelToken token;
  ASSERT_TRUE(q.Put(MakeJob("x", "1"), token));  // full now

  // Room made by a Take lets the waiting put in.
  std::thread taker([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(q.Take());
  });
  EXPECT_TRUE(q.Put(MakeJob("x", "2"), token));
  taker.join();
  EXPECT_EQ(q.Waiting(), 1u);

  // A stop while full ends the wait at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    token.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.Put(MakeJob("x", "3"), token));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
  stopper.join();
  EXPECT_FALSE(q.Put(MakeJob("x", "4"), token));  // still full, token set: no wait at all
  ASSERT_EQ(q.Waiting(), 1u);
  EXPECT_EQ(q.Take()->FilePath, "2");
}

}  // namespace

namespace {

// A job's options are checked by its worker against the printer's capabilities as they are when
// it prints the job, not as they were when it was queued.
TEST(JobOptionsAtPrintTime, TheWorkerChecksAgainstThePrinterAsItIsThen) {
  Recorder rec;
  print::Dispatcher d([&](const print::Job& job) {
    rec.Start(job);
    rec.Finish();
    return base::Ok();
  });
  print::Capabilities one_sided;
  one_sided.sides = {"one-sided"};
  one_sided.copies = 99;
  print::Capabilities duplex = one_sided;
  duplex.sides = {"one-sided", "two-sided-long-edge"};
  std::mutex mu;
  print::Capabilities now = one_sided;
  d.SetCapabilities([&](const print::Job&) {
    std::lock_guard lock(mu);
    return std::optional<print::Capabilities>(now);
  });
  print::Job job;
  job.SystemName = "office";
  job.FilePath = "/nonexistent/u1_a.pdf";
  job.RequestedOptions = R"({"sides":"two-sided-long-edge","copies":3})";
  d.Enqueue(job);
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.finished == 1; }));
  {
    std::lock_guard lock(mu);
    now = duplex;  // the queue changed while the next job waited
  }
  job.CopiesAsked = true;  // the server's own number wins over options.copies
  d.Enqueue(job);
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.finished == 2; }));
  std::lock_guard lock(rec.mu);
  EXPECT_TRUE(rec.started[0].Options.empty());
  EXPECT_EQ(rec.started[0].IgnoredOptions, std::vector<std::string>{"sides"});
  EXPECT_EQ(rec.started[0].Copies, 3);
  EXPECT_EQ(rec.started[1].Options, (std::vector<std::string>{"-o", "sides=two-sided-long-edge"}));
  EXPECT_TRUE(rec.started[1].IgnoredOptions.empty());
  EXPECT_EQ(rec.started[1].Copies, 1);
}

TEST(JobOptionsAtPrintTime, WordOrientationAndFidelity) {
  print::Capabilities caps;
  caps.sides = {"one-sided", "two-sided-long-edge"};
  caps.orientation = {"portrait", "landscape"};
  struct Case {
    const char* name;
    std::string file, options;
    bool landscape;
    std::vector<std::string> lp, ignored;
    bool landscape_after, fails;
  } cases[] = {
      {"orientation replaces the printer's landscape",
       "a.pdf",
       R"({"orientation-requested":"portrait"})",
       true,
       {"-o", "orientation-requested=3"},
       {},
       false,
       false},
      {"a Word document takes none of them",
       "a.docx",
       R"({"sides":"two-sided-long-edge","orientation-requested":"portrait"})",
       true,
       {},
       {"sides", "orientation-requested"},
       true,
       false},
      {"fidelity: all or nothing",
       "a.pdf",
       R"({"sides":"two-sided-short-edge","ipp-attribute-fidelity":true})",
       false,
       {},
       {},
       false,
       true},
      {"no capabilities known: everything dropped",
       "a.pdf",
       R"({"sides":"one-sided"})",
       false,
       {},
       {"sides"},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    print::Job job;
    job.FilePath = std::string("/spool/u1_") + c.file;
    job.RequestedOptions = c.options;
    job.Landscape = c.landscape;
    const bool known = std::string(c.name).find("no capabilities") == std::string::npos;
    base::Status st = print::ApplyJobOptions(job, known ? std::optional(caps) : std::nullopt);
    EXPECT_EQ(!st, c.fails);
    if (c.fails) {
      EXPECT_NE(st.error().message().find("two-sided-short-edge"), std::string::npos);
      continue;
    }
    EXPECT_EQ(job.Options, c.lp);
    EXPECT_EQ(job.IgnoredOptions, c.ignored);
    EXPECT_EQ(job.Landscape, c.landscape_after);
  }
}

}  // namespace
