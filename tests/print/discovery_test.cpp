// Which CUPS queues become printers of their own.
#include "print/discovery.h"

#include <gtest/gtest.h>

namespace {

// Feeds hand-made queue lists to DiscoveredPrinters, with no cupsd involved, and checks which
// queues become printers, in what order and with which details. The table test compares ids alone,
// while the last test follows one queue's fields into its printer.
print::CupsQueue Queue(std::string name, std::string info = "") {
  print::CupsQueue q;
  q.name = std::move(name);
  q.info = std::move(info);
  return q;
}

// Keeps the order of the printers, so comparing ids checks the sorting as well as the choice.
std::vector<std::string> Ids(const std::vector<print::PrinterDetails>& printers) {
  std::vector<std::string> out;
  for (const print::PrinterDetails& p : printers) out.push_back(p.id);
  return out;
}

TEST(DiscoveredPrinters, FiltersAndConfiguredPrinters) {
  print::CupsQueue temporary = Queue("Nearby_Temp"), fax = Queue("Office_Fax");
  temporary.temporary = true;
  // The flag decides, not the patterns: Office_Fax matches the include "Office_*" below and is
  // still left out.
  fax.fax = true;
  // CUPS lists by name; the result is sorted all the same.
  const std::vector<print::CupsQueue> queues = {Queue("Lab_2"),
                                                Queue("Color_HP"),
                                                Queue("Guest_Lobby"),
                                                Queue("HP"),
                                                Queue("Lab_1"),
                                                temporary,
                                                fax,
                                                Queue("Office_A"),
                                                Queue("front")};
  struct Case {
    const char* name;
    // In the last case "desk" takes Color_HP off the list through its queue, while "front"
    // resolves to no queue and takes off the one that bears its id.
    std::vector<print::WatchedPrinter> configured;
    // An empty include lets every name through. With "Lab*" included and "Lab_2" excluded, Lab_1
    // alone remains of the two.
    std::vector<std::string> include, exclude;
    // Sorted by byte value, capitals before small letters, which puts "front" after "Office_A".
    std::vector<std::string> want;
  } cases[] = {
      {"every queue but temporary and fax ones",
       {},
       {},
       {},
       {"Color_HP", "Guest_Lobby", "HP", "Lab_1", "Lab_2", "Office_A", "front"}},
      {"include and exclude, exclude wins",
       {},
       {"Office_*", "Lab*", "Guest*"},
       {"Guest*", "Lab_2"},
       {"Lab_1", "Office_A"}},
      {"patterns are case-sensitive globs", {}, {"lab?1", "[CH]*"}, {}, {"Color_HP", "HP"}},
      // "hp" resolves to Color_HP, the first queue whose name holds it: HP stays a printer of
      // its own, printed on by its exact name.
      {"a configured printer's queue, or its id, is not listed twice",
       {{"desk", "hp"}, {"front", "NoSuchQueue"}},
       {},
       {},
       {"Guest_Lobby", "HP", "Lab_1", "Lab_2", "Office_A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ids(print::DiscoveredPrinters(queues, c.configured, c.include, c.exclude)), c.want);
  }
}

TEST(DiscoveredPrinters, NamesComeFromCups) {
  print::CupsQueue q = Queue("Office_A", "Office, 2nd floor");
  q.location = "Room 201";
  q.make_and_model = "HP LaserJet";
  // Given out of order on purpose: Bare has to come back first.
  auto got = print::DiscoveredPrinters({q, Queue("Bare")}, {}, {}, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "Bare");
  EXPECT_EQ(got[0].name, "Bare");  // no printer-info: the queue's name
  EXPECT_EQ(got[1].id, "Office_A");
  EXPECT_EQ(got[1].system_name, "Office_A");
  EXPECT_EQ(got[1].queue, "Office_A");
  // The printer-info text becomes only the display name; id, system_name and queue all keep the
  // CUPS name.
  EXPECT_EQ(got[1].name, "Office, 2nd floor");
  EXPECT_EQ(got[1].location, "Room 201");
  EXPECT_EQ(got[1].model, "HP LaserJet");
  EXPECT_TRUE(got[1].discovered);
  EXPECT_FALSE(got[1].is_default);
}

}  // namespace
