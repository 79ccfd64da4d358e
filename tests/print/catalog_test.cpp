// The set of printers, built from a real, private cupsd and kept current.
#include "print/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "print/fake_tools.h"
#include "print/helpers.h"
#include "support/cups_server.h"
#include "support/stalled_listener.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;
using print_test::DataFile;
using print_test::RunTool;
using testing_util::CupsServer;

std::vector<std::string> Ids(const print::PrinterSet& set) {
  std::vector<std::string> out;
  for (const print::PrinterDetails& p : set.printers) out.push_back(p.id);
  return out;
}

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cups = CupsServer::Shared(&why);
    if (!cups) GTEST_SKIP() << why;
    static bool made = false;
    if (!made) {
      ASSERT_EQ(cups->AddSavingQueue("Cat_Duplex"), "");
      RunTool("lpadmin", {"-p", "Cat_Duplex", "-P", DataFile("duplex-tray.ppd")});
      RunTool("lpadmin",
              {"-p", "Cat_Fax", "-E", "-v", "file:///dev/null", "-P", DataFile("fax.ppd")});
      made = true;
    }
  }

  print::CatalogSettings Settings() {
    print::CatalogSettings s;
    s.configured = {{"desk", "Front desk", "office", true}, {"gone", "Gone", "NoSuchQueue"}};
    s.discover = true;
    s.include = {"Cat_*"};
    return s;
  }

  CupsServer* cups = nullptr;
};

TEST_F(Catalog, ConfiguredFirstThenDiscoveredWithTheirCapabilities) {
  print::PrinterCatalog catalog(Settings());
  ASSERT_EQ(Ids(*catalog.Current()), (std::vector<std::string>{"desk", "gone"}));
  catalog.LookNow();
  auto set = catalog.Current();
  ASSERT_EQ(Ids(*set), (std::vector<std::string>{"desk", "gone", "Cat_Duplex"}));
  const print::PrinterDetails& desk = set->printers[0];
  EXPECT_EQ(desk.queue, CupsServer::kOffice);  // as printing resolves "office"
  EXPECT_FALSE(desk.discovered);
  EXPECT_TRUE(desk.is_default);
  EXPECT_TRUE(desk.capabilities);
  const print::PrinterDetails& gone = set->printers[1];
  EXPECT_EQ(gone.queue, "");
  EXPECT_FALSE(gone.capabilities);
  const print::PrinterDetails& duplex = set->printers[2];
  EXPECT_TRUE(duplex.discovered);
  ASSERT_TRUE(duplex.capabilities);
  EXPECT_EQ(duplex.capabilities->sides.size(), 3u);
  EXPECT_EQ(set->version, 1u);

  // Nothing changed: the same set.
  catalog.LookNow();
  EXPECT_EQ(catalog.Current(), set);
}

TEST_F(Catalog, QueuesAddedAndRemovedWhileWatching) {
  print::CatalogSettings settings = Settings();
  settings.interval = 50ms;
  print::PrinterCatalog catalog(settings);
  catalog.LookNow();
  std::atomic<int> changes{0};
  catalog.Start([&] { ++changes; });
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 400 && !pred(Ids(*catalog.Current())); ++i)
      std::this_thread::sleep_for(50ms);
    return pred(Ids(*catalog.Current()));
  };
  auto has = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  ASSERT_EQ(cups->AddSavingQueue("Cat_New"), "");
  EXPECT_TRUE(wait_for([&](const auto& ids) { return has(ids, "Cat_New"); }));
  RunTool("lpadmin", {"-x", "Cat_New"});
  EXPECT_TRUE(wait_for([&](const auto& ids) { return !has(ids, "Cat_New"); }));
  catalog.Stop();
  EXPECT_GE(changes.load(), 2);
}

// A CUPS that takes the connection and never answers: the set stays as it was.
TEST_F(Catalog, ACupsThatDoesNotAnswerKeepsTheLastSet) {
  print::PrinterCatalog catalog(Settings());
  catalog.LookNow();
  auto before = catalog.Current();
  print::ScopedCupsQueryLimitsForTesting limits({200ms});
  testing_util::SilentListener silent;
  print_test::ScopedEnv env("CUPS_SERVER", silent.path());
  // On a thread of its own, which reads CUPS_SERVER anew (libcups keeps it per thread).
  std::thread([&] { catalog.LookNow(); }).join();
  EXPECT_EQ(silent.Accepted(), 1);
  EXPECT_EQ(catalog.Current(), before);
}

}  // namespace
