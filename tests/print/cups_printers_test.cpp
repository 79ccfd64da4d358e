// The queues of a real, private cupsd, and what each can do for a job, through libcups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include "print/cups_status.h"
#include "print/dispatcher.h"
#include "print/fake_tools.h"
#include "print/helpers.h"
#include "print/job.h"
#include "print/job_options.h"
#include "print/print_cups.h"
#include "support/cups_server.h"
#include "support/test_util.h"

namespace {

using print_test::DataFile;
using print_test::RunTool;
using testing_util::CupsServer;

// The test queues: one with a PPD of our own (two-sided, colour, two trays, A4 and Letter),
// one raw, one for faxes. Made once for the test program.
constexpr const char* kDuplex = "PA_Duplex";
constexpr const char* kRaw = "PA_Raw";
constexpr const char* kFax = "PA_Fax";

class CupsPrinters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cups = CupsServer::Shared(&why);
    if (!cups) GTEST_SKIP() << why;
    static bool made = false;
    if (!made) {
      ASSERT_EQ(cups->AddSavingQueue(kDuplex), "");
      RunTool("lpadmin", {"-p", kDuplex, "-P", DataFile("duplex-tray.ppd"), "-D",
                          "Second floor \"duplex\"", "-L", "Room 2"});
      RunTool("lpadmin", {"-p", kRaw, "-E", "-v", "file:///dev/null", "-m", "raw"});
      RunTool("lpadmin", {"-p", kFax, "-E", "-v", "file:///dev/null", "-P", DataFile("fax.ppd")});
      made = true;
    }
  }

  CupsServer* cups = nullptr;
};

TEST_F(CupsPrinters, QueuesAreListedWithWhatTellsThemApart) {
  auto queues = print::CupsConnection().Queues();
  ASSERT_TRUE(queues) << queues.error().message();
  auto find = [&](std::string_view name) -> const print::CupsQueue* {
    auto it = std::find_if(queues->begin(), queues->end(),
                           [&](const print::CupsQueue& q) { return q.name == name; });
    return it == queues->end() ? nullptr : &*it;
  };
  const print::CupsQueue* duplex = find(kDuplex);
  ASSERT_NE(duplex, nullptr);
  EXPECT_EQ(duplex->info, "Second floor \"duplex\"");
  EXPECT_EQ(duplex->location, "Room 2");
  EXPECT_EQ(duplex->make_and_model, "print-agent Duplex Tray Test");
  EXPECT_FALSE(duplex->fax);
  EXPECT_FALSE(duplex->temporary);
  EXPECT_GT(duplex->config_change_time, 0);
  ASSERT_NE(find(kFax), nullptr);
  EXPECT_TRUE(find(kFax)->fax);
  ASSERT_NE(find(kRaw), nullptr);
  EXPECT_EQ(find(kRaw)->make_and_model, "Local Raw Printer");
  // An lpoptions instance is a client's saved variant of a queue, not a queue: never listed.
  {
    testing_util::TempDir home;
    print_test::ScopedEnv env("HOME", home.path());
    RunTool("lpoptions",
            {"-p", std::string(kDuplex) + "/draft", "-o", "print-color-mode=monochrome"});
    base::Result<std::vector<print::CupsQueue>> again = base::Error("not asked");
    std::thread([&] { again = print::CupsConnection().Queues(); }).join();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->size(), queues->size());
    for (const print::CupsQueue& q : *again)
      EXPECT_EQ(q.name.find('/'), std::string::npos) << q.name;
  }
  // In CUPS's order, by name, like lpstat -a.
  std::vector<std::string> names;
  for (const print::CupsQueue& q : *queues) names.push_back(q.name);
  auto plain = print::CupsConnection().ListQueues();
  ASSERT_TRUE(plain);
  EXPECT_EQ(names, *plain);
}

TEST_F(CupsPrinters, CapabilitiesOfAPpdQueueAndOfARawOne) {
  auto duplex = print::CupsConnection().Details(kDuplex);
  ASSERT_TRUE(duplex) << duplex.error().message();
  const print::Capabilities& caps = duplex->capabilities;
  EXPECT_EQ(caps.sides,
            (std::vector<std::string>{"one-sided", "two-sided-long-edge", "two-sided-short-edge"}));
  EXPECT_EQ(caps.print_color_mode, (std::vector<std::string>{"monochrome", "color"}));
  EXPECT_EQ(caps.media_source, (std::vector<std::string>{"auto", "tray-1", "tray-2"}));
  EXPECT_EQ(caps.media, (std::vector<std::string>{"iso_a4_210x297mm", "na_letter_8.5x11in"}));
  EXPECT_EQ(caps.orientation, (std::vector<std::string>{"portrait", "landscape",
                                                        "reverse-landscape", "reverse-portrait"}));
  EXPECT_TRUE(caps.page_ranges);
  EXPECT_FALSE(caps.number_up.empty());
  EXPECT_EQ(caps.print_scaling,
            (std::vector<std::string>{"auto", "auto-fit", "fill", "fit", "none"}));
  ASSERT_TRUE(caps.copies);
  EXPECT_GE(*caps.copies, 1);
  EXPECT_EQ(duplex->defaults.sides, "one-sided");
  EXPECT_EQ(duplex->defaults.media, "iso_a4_210x297mm");
  EXPECT_EQ(duplex->defaults.number_up, 1);
  // CUPS gives no default tray for this queue, nor an orientation (no-value): none is made up.
  EXPECT_EQ(duplex->defaults.media_source, "");
  EXPECT_EQ(duplex->defaults.orientation, "");
  EXPECT_TRUE(duplex->fixed.empty());

  auto raw = print::CupsConnection().Details(kRaw);
  ASSERT_TRUE(raw) << raw.error().message();
  print::Capabilities copies_only;
  copies_only.copies = raw->capabilities.copies;
  EXPECT_TRUE(raw->capabilities.copies);
  EXPECT_EQ(raw->capabilities, copies_only);

  auto none = print::CupsConnection().Details("PA_NoSuchQueue");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrorKind::kNotFound)) << none.error().message();
}

// Options saved for the queue (lpoptions) are among its defaults; a saved PPD option wins over
// what a job asks for, so that capability is only the saved choice, and it is said.
TEST_F(CupsPrinters, ASavedPpdOptionFixesWhatAJobCanAsk) {
  // Saved options live in ~/.cups/lpoptions (or CUPS's client folder): private ones here, read
  // by a thread of its own (libcups looks up both folders once per thread).
  testing_util::TempDir home;
  print_test::ScopedEnv env_home("HOME", home.path());
  print_test::ScopedEnv env_etc("CUPS_SERVERROOT", home.path());
  RunTool("lpoptions",
          {"-p", kDuplex, "-o", "Duplex=None", "-o", "PageSize=Letter", "-o", "number-up=2"});
  base::Result<print::QueueDetails> details = base::Error("not read");
  std::thread([&] { details = print::CupsConnection().Details(kDuplex); }).join();
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->capabilities.sides, std::vector<std::string>{"one-sided"});
  EXPECT_EQ(details->capabilities.media, std::vector<std::string>{"na_letter_8.5x11in"});
  EXPECT_EQ(details->capabilities.print_color_mode.size(), 2u);  // nothing saved
  EXPECT_EQ(details->defaults.sides, "one-sided");
  EXPECT_EQ(details->defaults.media, "na_letter_8.5x11in");
  EXPECT_EQ(details->defaults.number_up, 2);
  EXPECT_EQ(details->fixed,
            (std::vector<std::string>{"sides: Duplex=None", "media: PageSize=Letter"}));
  EXPECT_TRUE(testing_util::Exists(home / ".cups/lpoptions")) << "saved elsewhere";
}

// A PDF of `pages` empty A4 pages, written by hand.
std::string PdfOfPages(int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// What a server asks for reaches the printer: the checked options go to lp, and CUPS hands the
// backend the PPD's own choices for them; page ranges and pages per sheet change what prints.
TEST_F(CupsPrinters, OptionsReachTheBackendAsThePpdsChoices) {
  auto details = print::CupsConnection().Details(kDuplex);
  ASSERT_TRUE(details) << details.error().message();
  testing_util::TempDir files;
  struct Case {
    std::string options;
    std::vector<std::string> backend;  // among the options the backend got
    int pages;                         // of the printed PDF, from 6
  } cases[] = {
      {R"({"sides":"two-sided-long-edge","print-color-mode":"monochrome",)"
       R"("media-source":"tray-2","media":"na_letter_8.5x11in"})",
       {"Duplex=DuplexNoTumble", "ColorModel=Gray", "InputSlot=Tray2", "PageSize=Letter"},
       6},
      {R"({"page-ranges":"2-4"})", {}, 3},
      {R"({"number-up":2})", {}, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    print::CheckedOptions checked = print::CheckJobOptions(details->capabilities, c.options);
    ASSERT_TRUE(checked.ignored.empty()) << testing::PrintToString(checked.reasons);
    print::Job job;
    job.SystemName = kDuplex;
    job.ExactQueue = true;
    job.FilePath = files / ("u" + std::to_string(++n) + "_six.pdf");
    testing_util::WriteFile(job.FilePath, PdfOfPages(6));
    job.Options = checked.lp_args;
    const size_t before = cups->Outputs(kDuplex).size();
    ASSERT_TRUE(print::doPrint(job));
    std::vector<std::string> outputs = cups->WaitForOutputs(kDuplex, before + 1);
    ASSERT_EQ(outputs.size(), before + 1) << cups->ErrorLog();
    const std::string options = CupsServer::OptionsOf(outputs.back());
    for (const std::string& want : c.backend) {
      EXPECT_NE((" " + options + " ").find(" " + want + " "), std::string::npos) << options;
    }
    EXPECT_EQ(testing_util::PdfPages(outputs.back()), c.pages);
    if (n == 1) std::cout << "the backend got: " << options << "\n";
  }
}

// A job that asks for options before any connection told the workers about the printers (one
// recovered at start-up, say): its worker asks the job's queue itself.
TEST_F(CupsPrinters, AWorkerWithNothingToldAsksTheQueue) {
  testing_util::TempDir files;
  print::Job job;
  job.SystemName = kDuplex;
  job.ExactQueue = true;
  job.FilePath = files / "r1_six.pdf";
  testing_util::WriteFile(job.FilePath, PdfOfPages(2));
  job.RequestedOptions = R"({"sides":"two-sided-long-edge"})";
  const size_t before = cups->Outputs(kDuplex).size();
  {
    print::Dispatcher d;  // no SetCapabilities
    d.Enqueue(job);
    std::vector<std::string> outputs = cups->WaitForOutputs(kDuplex, before + 1);
    ASSERT_EQ(outputs.size(), before + 1) << cups->ErrorLog();
    EXPECT_NE(CupsServer::OptionsOf(outputs.back()).find("Duplex=DuplexNoTumble"),
              std::string::npos)
        << CupsServer::OptionsOf(outputs.back());
  }
}

}  // namespace
