// Printing through a real, private cupsd (and a real soffice for Word documents).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/process.h"
#include "print/dispatcher.h"
#include "print/fake_tools.h"
#include "print/helpers.h"
#include "print/print_cups.h"
#include "support/cups_server.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

using print_test::DataFile;
using testing_util::CupsServer;
using testing_util::Exists;
using testing_util::TempDir;

// Runs jobs through print::doPrint, directly or from a Dispatcher worker, against the shared
// cupsd, and judges them by the returned status, the log, the staged file and the PDFs the queue
// puts out. Since the server is shared, a test that expects paper counts the queue's outputs first
// and then waits for exactly one more. Staged copies live in a scratch folder, because a job with
// Cleanup set loses its file.
class RealCups : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cups = CupsServer::Shared(&why);
    if (!cups) GTEST_SKIP() << why;
  }

  // A copy of a test file in a scratch folder, under `name`.
  std::string Stage(const std::string& data, const std::string& name) {
    std::string path = files / name;
    testing_util::WriteFile(path, testing_util::ReadFile(DataFile(data)));
    return path;
  }

  CupsServer* cups = nullptr;
  TempDir files;
};

TEST_F(RealCups, FilesComeOutWithTheirCopies) {
  struct Case {
    std::string data, name, system_name, queue;
    int64_t copies;
    bool landscape;
  } cases[] = {
      {"page.pdf", "u1_report.PDF", "Office", "Office", 2, true},
      {"page.png", "u2_scan.png", "office_color", "Office_Color", 3, false},  // resolved by lpstat
      {"page.jpg", "u3_photo.jpg", "office", "Office", 2, false},  // Office is listed first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before doPrint: counted later, the total could already hold this job's output, and the
    // wait for before + 1 would be for one that never comes.
    size_t before = cups->Outputs(c.queue).size();
    print::Job job;
    job.SystemName = c.system_name;
    job.FilePath = Stage(c.data, c.name);
    job.Copies = c.copies;
    job.Landscape = c.landscape;
    job.Cleanup = true;
    // Made anew for each case, so that the exact comparison below sees this job's line and no
    // earlier one.
    testing_util::LogCapture log;
    base::Status st = print::doPrint(job);
    ASSERT_TRUE(st) << st.error().message();
    // The log names the resolved queue, not the name asked for: the job for "office_color" reads
    // on "Office_Color" (3 cop(ies)).
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"print: printed \"" + job.FilePath + "\" on \"" + c.queue +
                                       "\" (" + std::to_string(c.copies) + " cop(ies))"});
    EXPECT_FALSE(Exists(job.FilePath));

    std::vector<std::string> out = cups->WaitForOutputs(c.queue, before + 1);
    ASSERT_EQ(out.size(), before + 1) << cups->ErrorLog();
    // One-page sources make copies countable as pages: 3 copies of the scan come out as a PDF of 3
    // pages.
    EXPECT_EQ(testing_util::PdfPages(out.back()), c.copies) << testing_util::PdfInfo(out.back());
    if (c.landscape) {
      // Letter on its side, width first, in points of 1/72 inch: 11 x 72 = 792 by 8.5 x 72 = 612.
      EXPECT_NE(testing_util::PdfInfo(out.back()).find("792 x 612"), std::string::npos)
          << testing_util::PdfInfo(out.back());
    }
  }
}

TEST_F(RealCups, RejectingQueueFailsThroughLpAndLpr) {
  print::Job job;
  job.SystemName = CupsServer::kRejecting;
  job.FilePath = Stage("page.pdf", "u1_report.pdf");
  job.Copies = 1;
  job.Cleanup = true;
  base::Status st = print::doPrint(job);
  ASSERT_FALSE(st);
  // The message joins both attempts, lp first and then lpr, and Cleanup removes the file even
  // though neither succeeded.
  EXPECT_EQ(st.error().message(), "lp: exit status 1; lpr: exit status 1");
  EXPECT_FALSE(Exists(job.FilePath));
}

TEST_F(RealCups, WorkerLogsTheFailureOfARealQueue) {
  // The log and the variables the print function captures are declared outside the block, so they
  // outlive the worker that uses them.
  testing_util::LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;
  {
    print::Dispatcher d([&](const print::Job& job) {
      {
        std::lock_guard lock(mu);
        taken = true;
      }
      cv.notify_all();
      return print::doPrint(job);
    });
    print::Job job;
    job.SystemName = CupsServer::kRejecting;
    job.FilePath = Stage("page.pdf", "u1_report.pdf");
    job.Copies = 1;
    d.Enqueue(job);
    std::unique_lock lock(mu);
    // Without this wait the block could end before the worker had taken the job. The lock,
    // declared after the Dispatcher, is released before its destructor runs.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return taken; }));
  }  // the worker finishes the job it holds, logs, and ends
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                R"(print: error printing to "Rejecting": lp: exit status 1; lpr: exit status 1)"});
}

TEST_F(RealCups, WordDocumentThroughSoffice) {
  if (!base::process::LookPath("soffice")) GTEST_SKIP() << "soffice is not installed";
  // A profile of its own, not the user's.
  TempDir home;
  print_test::ScopedEnv env("HOME", home.path());
  size_t before = cups->Outputs(CupsServer::kOfficeColor).size();
  print::Job job;
  job.SystemName = CupsServer::kOfficeColor;
  job.FilePath = Stage("hello.docx", "u1_letter.docx");
  job.Copies = 1;
  job.Cleanup = true;
  base::Status st = print::doPrint(job);
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> out = cups->WaitForOutputs(CupsServer::kOfficeColor, before + 1);
  ASSERT_EQ(out.size(), before + 1) << cups->ErrorLog();
  EXPECT_EQ(testing_util::PdfPages(out.back()), 1);
  // The mark of LibreOffice in the PDF's details shows that the page came from soffice's
  // conversion.
  EXPECT_NE(testing_util::PdfInfo(out.back()).find("LibreOffice"), std::string::npos);
  EXPECT_FALSE(Exists(job.FilePath));
}

}  // namespace
