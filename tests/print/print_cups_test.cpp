#include "print/print_cups.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "print/dispatcher.h"
#include "print/fake_tools.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

using print_test::FakeTools;
using testing_util::Exists;
using testing_util::LogCapture;
using testing_util::TempDir;
using testing_util::WriteFile;

TEST(ResolveCupsPrinter, LpstatOutputs) {
  struct Case {
    const char* name;
    std::string configured;
    std::string lpstat;
    std::string want;
  } cases[] = {
      {"substring, case-insensitive", "hp",
       "Brother_HL accepting requests since Wed\nHP_LaserJet accepting requests since Wed\n",
       "HP_LaserJet"},
      {"first match wins over a later exact one", "office",
       "Office_Color accepting requests\nOffice accepting requests\n", "Office_Color"},
      {"exact name listed first", "office", "Office accepting requests\nOffice_Color accepting\n",
       "Office"},
      {"tab ends the word", "laser", "HP_LaserJet\taccepting\n", "HP_LaserJet"},
      {"last line without a line feed", "hp", "Brother_HL x\nHP_LaserJet", "HP_LaserJet"},
      {"lines starting with a blank or tab never match", "test",
       "Rejecting not accepting requests since Wed -\n\ttest: rejects jobs\n test2 x\n", "test"},
      {"empty lines are skipped", "pdf", "\n\nPDF accepting\n", "PDF"},
      {"carriage return stays part of the word", "hp", "HP\r\n", "HP\r"},
      {"only ASCII letters fold", "BÜRO", "büro accepting\n", "BÜRO"},
      {"non-ASCII bytes match exactly", "büro", "BÜRO x\nBüro_2 y\n", "Büro_2"},
      {"no match keeps the configured name", "Kitchen", "Office accepting\n", "Kitchen"},
      {"empty output", "Office", "", "Office"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.AddLpstat(c.lpstat);
    EXPECT_EQ(print::resolveCUPSPrinter(c.configured), c.want);
    EXPECT_EQ(tools.Calls(), std::vector<std::string>{"lpstat [-a]"});
  }
}

TEST(ResolveCupsPrinter, FailingOrMissingLpstatKeepsTheName) {
  FakeTools tools;
  tools.AddLpstat("Office_Color accepting\n", 1);
  EXPECT_EQ(print::resolveCUPSPrinter("office"), "office");

  FakeTools none;  // no lpstat on PATH at all
  EXPECT_EQ(print::resolveCUPSPrinter("office"), "office");
}

TEST(ResolveCupsPrinter, TextHelpers) {
  EXPECT_EQ(print::toLower("Office_Color-É1"), "office_color-É1");
  EXPECT_EQ(print::splitLines("a\n\nb\r\nc"), (std::vector<std::string_view>{"a", "", "b\r", "c"}));
  EXPECT_EQ(print::splitLines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(print::splitLines("").empty());
  EXPECT_EQ(print::firstWord("HP x"), "HP");
  EXPECT_EQ(print::firstWord("HP\tx y"), "HP");
  EXPECT_EQ(print::firstWord("HP"), "HP");
  EXPECT_EQ(print::firstWord(" HP"), "");
  EXPECT_TRUE(print::contains("office_color", "ce_c"));
  EXPECT_TRUE(print::contains("x", ""));
  EXPECT_FALSE(print::contains("off", "office"));
}

// A job for a file that exists in `dir`.
print::Job JobFor(const TempDir& dir, const std::string& name, int64_t copies = 1,
                  bool landscape = false, bool cleanup = true) {
  print::Job job;
  job.SystemName = "office";
  job.FilePath = dir / name;
  job.Copies = copies;
  job.Landscape = landscape;
  job.Cleanup = cleanup;
  WriteFile(job.FilePath, "%PDF-1.4 test\n");
  return job;
}

class DoPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.AddLpstat("Office_Color accepting requests\nOffice accepting requests\n");
  }
  FakeTools tools;
  TempDir files;
  LogCapture log;
};

TEST_F(DoPrint, LpGetsQueueCopiesAndFile) {
  print::Job job = JobFor(files, "u1_report.pdf", 2);
  tools.Add("lp");
  tools.Add("lpr");
  ASSERT_TRUE(print::doPrint(job));
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{
                               "lpstat [-a]",
                               "lp [-d] [Office_Color] [-n] [2] [" + job.FilePath + "]",
                           }));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"print: printed \"" + job.FilePath +
                                                     "\" on \"Office_Color\" (2 cop(ies))"});
  EXPECT_FALSE(Exists(job.FilePath));  // Cleanup, after the success line
}

// A printer found in CUPS names its queue exactly: no look for a queue whose name holds it.
TEST_F(DoPrint, AnExactQueueIsPrintedOnAsItIs) {
  print::Job job = JobFor(files, "u1_report.pdf");
  job.ExactQueue = true;
  tools.Add("lp");
  ASSERT_TRUE(print::doPrint(job));
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{
                               "lp [-d] [office] [-n] [1] [" + job.FilePath + "]",
                           }));
}

TEST_F(DoPrint, LpFailsLprPrintsWithLandscape) {
  print::Job job = JobFor(files, "scan.PNG", 3, /*landscape=*/true, /*cleanup=*/false);
  tools.Add("lp", 1);
  tools.Add("lpr");
  ASSERT_TRUE(print::doPrint(job));
  EXPECT_EQ(tools.Calls(),
            (std::vector<std::string>{
                "lpstat [-a]",
                "lp [-d] [Office_Color] [-n] [3] [-o] [landscape] [" + job.FilePath + "]",
                "lpr [-P] [Office_Color] [-#] [3] [-o] [landscape] [" + job.FilePath + "]",
            }));
  // The failure of lp alone leaves no trace in the log.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"print: printed \"" + job.FilePath +
                                                     "\" on \"Office_Color\" (3 cop(ies))"});
  EXPECT_TRUE(Exists(job.FilePath));  // no Cleanup
}

TEST_F(DoPrint, LpAndLprFailTogether) {
  print::Job job = JobFor(files, "a.jpeg");
  tools.Add("lp", 1);
  tools.Add("lpr", 2);
  base::Status st = print::doPrint(job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lp: exit status 1; lpr: exit status 2");
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_FALSE(Exists(job.FilePath));
}

TEST_F(DoPrint, MissingLpAndLpr) {
  print::Job job = JobFor(files, "a.jpg");
  base::Status st = print::doPrint(job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "lp: exec: \"lp\": executable file not found in $PATH; "
            "lpr: exec: \"lpr\": executable file not found in $PATH");
  EXPECT_FALSE(Exists(job.FilePath));
}

TEST_F(DoPrint, MissingLpstatPrintsOnTheConfiguredName) {
  FakeTools bare;  // replaces PATH: no lpstat here
  bare.Add("lp");
  print::Job job = JobFor(files, "a.pdf");
  ASSERT_TRUE(print::doPrint(job));
  EXPECT_EQ(bare.Calls(),
            std::vector<std::string>{"lp [-d] [office] [-n] [1] [" + job.FilePath + "]"});
}

TEST_F(DoPrint, FileThatLooksLikeAnOptionStaysAnOperand) {
  // Relative to the working folder, a file named "-o.pdf" would read as lp's -o option.
  tools.Add("lp");
  WriteFile(files / "-o.pdf", "%PDF");
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(files.path().c_str()), 0);
  print::Job job;
  job.SystemName = "office";
  job.FilePath = "-o.pdf";
  job.Copies = 1;
  base::Status st = print::doPrint(job);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(st);
  EXPECT_EQ(tools.Calls().back(), "lp [-d] [Office_Color] [-n] [1] [./-o.pdf]");
}

TEST_F(DoPrint, UnsupportedTypesRunNothing) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"a.tar.gz",
       R"(unsupported direct-print file type ".gz" (allowed: .pdf, .doc, .docx, .jpg, .jpeg, .png))"},
      {"xfer-123456",
       R"(unsupported direct-print file type "" (allowed: .pdf, .doc, .docx, .jpg, .jpeg, .png))"},
      {"name.",
       R"(unsupported direct-print file type "." (allowed: .pdf, .doc, .docx, .jpg, .jpeg, .png))"},
      {"x.PDF\n",
       R"(unsupported direct-print file type ".pdf\n" (allowed: .pdf, .doc, .docx, .jpg, .jpeg, .png))"},
  };
  tools.Add("lp");
  tools.Add("soffice");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    print::Job job = JobFor(files, c.name);
    base::Status st = print::doPrint(job);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(Exists(job.FilePath));
  }
  // The folder name's dot is no extension either.
  ASSERT_EQ(::mkdir((files / "dir.d").c_str(), 0755), 0);
  print::Job job = JobFor(files, "dir.d/file", 1, false, /*cleanup=*/false);
  ASSERT_FALSE(print::doPrint(job));
  EXPECT_TRUE(Exists(job.FilePath));  // no Cleanup: stays

  EXPECT_TRUE(tools.Calls().empty());  // not even lpstat
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(DoPrint, WordDocumentRunsSofficeOncePerCopyWithoutLandscape) {
  print::Job job = JobFor(files, "letter.DOCX", 3, /*landscape=*/true);
  tools.Add("soffice", 0, "echo converting");
  tools.Add("lp");
  ASSERT_TRUE(print::doPrint(job));
  std::string run =
      "soffice [--headless] [--nologo] [--nodefault] [--norestore] [--nolockcheck] "
      "[--pt] [Office_Color] [" +
      job.FilePath + "]";
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"lpstat [-a]", run, run, run}));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"print: printed \"" + job.FilePath +
                                                     "\" on \"Office_Color\" (3 cop(ies))"});
  EXPECT_FALSE(Exists(job.FilePath));
}

TEST_F(DoPrint, SofficeFailingOnTheSecondCopyStopsThere) {
  print::Job job = JobFor(files, "letter.doc", 3);
  // Counts its runs in a file; the second one fails with output on both streams.
  std::string count = files / "runs";
  WriteFile(count, "0\n");
  tools.Add("soffice", 0,
            "read n < '" + count + "'; n=$((n+1)); echo $n > '" + count +
                "'\n"
                "if [ $n -eq 2 ]; then echo 'Error: source file could not be loaded'; "
                "echo 'javaldx warning' >&2; exit 3; fi");
  base::Status st = print::doPrint(job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "print office document: soffice --pt failed: exit status 3, output: "
            "Error: source file could not be loaded\njavaldx warning\n");
  EXPECT_EQ(tools.Calls().size(), 3u);  // lpstat and two runs: the third is not tried
  EXPECT_EQ(testing_util::ReadFile(count), "2\n");
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_FALSE(Exists(job.FilePath));
}

TEST_F(DoPrint, SofficeMissing) {
  print::Job job = JobFor(files, "letter.docx", 2);
  tools.Add("lp");
  base::Status st = print::doPrint(job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "print office document: soffice not found in PATH (install LibreOffice to print "
            ".doc/.docx)");
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"lpstat [-a]"});  // the queue is resolved first
  EXPECT_FALSE(Exists(job.FilePath));
}

TEST_F(DoPrint, CleanupIgnoresAFileAlreadyGone) {
  tools.Add("lp");
  print::Job job = JobFor(files, "gone.pdf");
  ASSERT_EQ(::unlink(job.FilePath.c_str()), 0);
  EXPECT_TRUE(print::doPrint(job));  // the fake lp does not look at the file
}

// Print commands that never return: each is killed at its time limit (here shortened) with all
// it started, and counts as failed with a reason that says so. A hanging lpstat only costs the
// queue name.
TEST_F(DoPrint, CommandsPastTheirTimeLimitAreKilled) {
  using namespace std::chrono_literals;
  print::ScopedCommandLimitsForTesting limits({200ms, 300ms, 400ms});
  const std::string hang = "/bin/sleep 60";  // a child of the script: killed with its group
  tools.Add("lpstat", 0, hang);
  tools.Add("lp", 0, hang);
  tools.Add("lpr", 0, hang);
  tools.Add("soffice", 0, "echo starting; " + hang);
  const auto start = std::chrono::steady_clock::now();

  base::Status st = print::doPrint(JobFor(files, "a.pdf"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "lp: killed after the time limit of 300ms; lpr: killed after the time limit of 300ms");
  st = print::doPrint(JobFor(files, "b.docx", 2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "print office document: soffice --pt failed: killed after the time limit of 400ms, "
            "output: starting\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{
                               "lpstat [-a]",
                               "lp [-d] [office] [-n] [1] [" + (files / "a.pdf") + "]",
                               "lpr [-P] [office] [-#] [1] [" + (files / "a.pdf") + "]",
                               "lpstat [-a]",
                               "soffice [--headless] [--nologo] [--nodefault] [--norestore] "
                               "[--nolockcheck] [--pt] [office] [" +
                                   (files / "b.docx") + "]",
                           }));
}

// soffice's output goes into the error message: only its first 64 KiB are kept, with a note of
// how much was left out (a 200 MB output used to be read whole into memory and the log).
TEST_F(DoPrint, SofficeOutputIsCappedAt64KiB) {
  print::Job job = JobFor(files, "big.doc");
  tools.Add("soffice", 1,
            "i=0; while [ $i -lt 256 ]; do printf '%4096s' ''; i=$((i+1)); done; printf end");
  base::Status st = print::doPrint(job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "print office document: soffice --pt failed: exit status 1, output: " +
                std::string(64 * 1024, ' ') + " [983043 more bytes left out]");
}

TEST(PrintOfficeDoc, ZeroOrNegativeCopiesRunOnce) {
  FakeTools tools;
  tools.Add("soffice");
  ASSERT_TRUE(print::printOfficeDoc("Q", "/f.doc", 0));
  ASSERT_TRUE(print::printOfficeDoc("Q", "/f.doc", -4));
  EXPECT_EQ(tools.Calls().size(), 2u);
}

// soffice prints one copy a run: a number of copies that CUPS itself would refuse fails at once
// instead of holding the queue for that many runs.
TEST_F(DoPrint, WordDocumentWithMoreCopiesThanCupsAcceptsRunsNothing) {
  for (int64_t copies : {int64_t{10000}, int64_t{1} << 40}) {
    print::Job job = JobFor(files, "letter.docx", copies);
    tools.Add("soffice");
    base::Status st = print::doPrint(job);
    ASSERT_FALSE(st) << copies;
    EXPECT_EQ(st.error().message(), "print office document: " + std::to_string(copies) +
                                        " copies asked, more than the 9999 that CUPS accepts "
                                        "for a job");
    EXPECT_FALSE(Exists(job.FilePath));  // cleanup as for every failure
  }
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"lpstat [-a]", "lpstat [-a]"}));

  // 9999 is still accepted: the first run happens (and fails here, to keep the test short).
  print::Job most = JobFor(files, "most.docx", 9999);
  tools.Add("soffice", 7);
  base::Status st = print::doPrint(most);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "print office document: soffice --pt failed: exit status 7, output: ");
  EXPECT_EQ(tools.Calls().size(), 4u);
}

// --- soffice runs never overlap ---

// Reads one line from a FIFO opened non-blocking; nullopt when none comes within `ms` (a bound
// for what should come at once, or the time a fault gets to show).
std::optional<std::string> ReadEvent(int fd, int ms) {
  std::string line;
  char c;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      return std::nullopt;
    }
  }
}

// Lets one soffice run that waits on the release FIFO end.
void ReleaseOne(int release_fd) {
  ASSERT_TRUE(base::files::WriteAll(release_fd, "go\n"));
}

TEST(SofficeRuns, WordDocumentsOnDifferentQueuesNeverOverlap) {
  FakeTools tools;
  TempDir files;
  std::string events = files / "events", release = files / "release";
  ASSERT_EQ(::mkfifo(events.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  base::Fd ev(::open(events.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(ev.valid());
  // Our own writer keeps the FIFO from reading as ended between two runs.
  base::Fd keep(::open(events.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(keep.valid());
  // Both ends of the release FIFO stay open, so a run never waits to open it: each "go" line
  // written lets one run end, whenever it comes to read.
  base::Fd release_r(::open(release.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(release_r.valid());
  base::Fd release_w(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(release_w.valid());
  // Reports its start, holds until released, reports its end. $7 is the queue.
  tools.Add("soffice", 0,
            "echo \"start $7\" > '" + events + "'\nread x < '" + release +
                "'\n"
                "echo \"end $7\" > '" +
                events + "'");

  print::Dispatcher d;  // the real doPrint
  // Runs before the Dispatcher's destructor, also when an assertion ends the test early: lets
  // every run still held end, so that joining the workers cannot hang.
  struct ReleaseAll {
    int fd;
    ~ReleaseAll() {
      for (int i = 0; i < 8; ++i) (void)base::files::WriteAll(fd, "go\n");
    }
  } release_all{release_w.get()};
  for (const char* q : {"Office", "Office_Color"}) {
    print::Job job;
    job.SystemName = q;
    job.FilePath = files / (std::string(q) + ".docx");
    job.Copies = 1;
    job.Cleanup = true;
    WriteFile(job.FilePath, "docx");
    d.Enqueue(job);
  }

  std::optional<std::string> first = ReadEvent(ev.get(), 10000);
  ASSERT_TRUE(first);
  // The other worker has its job too; while the first run holds, its run must not start.
  EXPECT_EQ(ReadEvent(ev.get(), 300), std::nullopt);
  ReleaseOne(release_w.get());
  EXPECT_EQ(ReadEvent(ev.get(), 10000), "end" + first->substr(5));
  std::optional<std::string> second = ReadEvent(ev.get(), 10000);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  ReleaseOne(release_w.get());
  EXPECT_EQ(ReadEvent(ev.get(), 10000), "end" + second->substr(5));
}

}  // namespace
