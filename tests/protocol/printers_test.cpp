#include "protocol/printers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using print::PrinterDetails;

// A configured printer on a PPD queue, and a discovered one whose queue is gone.
std::vector<PrinterDetails> TwoPrinters() {
  PrinterDetails office;
  office.id = "office";
  office.name = "Office";
  office.system_name = "HP";
  office.location = "2nd floor";
  office.model = "HP LaserJet";
  office.queue = "Office_HP";
  office.is_default = true;
  print::Capabilities caps;
  caps.copies = 99;
  caps.sides = {"one-sided", "two-sided-long-edge"};
  caps.print_color_mode = {"monochrome", "color"};
  caps.media = {"iso_a4_210x297mm"};
  caps.media_source = {"auto", "tray-2"};
  caps.orientation = {"portrait", "landscape"};
  caps.page_ranges = true;
  caps.number_up = {1, 2};
  caps.print_scaling = {"auto"};
  office.capabilities = caps;
  office.defaults = {.copies = 1,
                     .sides = "one-sided",
                     .print_color_mode = "color",
                     .media = "iso_a4_210x297mm",
                     .media_source = "auto",
                     .orientation = "portrait",
                     .number_up = 1,
                     .print_scaling = "auto"};
  office.error = "cups: timed out";

  PrinterDetails lab;
  lab.id = lab.name = lab.system_name = "Lab";
  lab.discovered = true;
  // (defaults without capabilities are not written)
  lab.defaults.sides = "one-sided";
  return {office, lab};
}

TEST(MarshalPrinters, ExactBytes) {
  EXPECT_EQ(protocol::MarshalPrinters({}), R"({"printers":[]})");
  EXPECT_EQ(protocol::MarshalPrinters(TwoPrinters()),
            R"({"printers":[{"id":"office","name":"Office","system_name":"HP",)"
            R"("location":"2nd floor","model":"HP LaserJet","queue":"Office_HP",)"
            R"("source":"config","default":true,"capabilities":{"copies":99,)"
            R"("sides":["one-sided","two-sided-long-edge"],)"
            R"("print-color-mode":["monochrome","color"],"media":["iso_a4_210x297mm"],)"
            R"("media-source":["auto","tray-2"],"orientation-requested":["portrait","landscape"],)"
            R"("page-ranges":true,"number-up":[1,2],"print-scaling":["auto"]},)"
            R"("defaults":{"copies":1,"sides":"one-sided","print-color-mode":"color",)"
            R"("media":"iso_a4_210x297mm","media-source":"auto",)"
            R"("orientation-requested":"portrait","number-up":1,"print-scaling":"auto"},)"
            R"("error":"cups: timed out"},)"
            R"({"id":"Lab","name":"Lab","system_name":"Lab","location":"","model":"",)"
            R"("queue":"","source":"cups","default":false}]})");

  // Only what is present: a raw queue offers copies alone; a default is written only for a
  // capability that is there, and only when it has a value.
  PrinterDetails raw;
  raw.id = "raw";
  raw.capabilities = print::Capabilities{};
  raw.capabilities->copies = 1;
  raw.defaults.sides = "one-sided";
  raw.defaults.number_up = 1;
  EXPECT_EQ(protocol::MarshalPrinters({raw}),
            R"({"printers":[{"id":"raw","name":"","system_name":"","location":"","model":"",)"
            R"("queue":"","source":"config","default":false,"capabilities":{"copies":1},)"
            R"("defaults":{}}]})");
  raw.capabilities = print::Capabilities{};
  raw.defaults.copies = 1;
  EXPECT_TRUE(protocol::MarshalPrinters({raw}).ends_with(R"("capabilities":{},"defaults":{}}]})"));
}

// Names and keywords come from CUPS, which takes what an administrator typed.
TEST(MarshalPrinters, EscapesEveryString) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(a "quoted" \name)", R"("a \"quoted\" \\name")"},
      {"tab\tnew\nline\x01\x1f", R"("tab\tnew\nline\u0001\u001f")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"bad\xFFutf8", R"("bad\ufffdutf8")"},
      {"line\xE2\x80\xA8sep", R"("line\u2028sep")"},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    PrinterDetails p;
    p.id = p.name = p.system_name = p.location = p.model = p.queue = p.error = c.in;
    p.capabilities = print::Capabilities{};
    p.capabilities->sides = {c.in};
    p.defaults.sides = c.in;
    const std::string out = protocol::MarshalPrinters({p});
    // Every string member holds the escaped text.
    for (const char* key : {"id", "name", "system_name", "location", "model", "queue", "error"}) {
      EXPECT_NE(out.find('"' + std::string(key) + "\":" + c.want), std::string::npos)
          << key << ": " << out;
    }
    EXPECT_NE(out.find("\"sides\":[" + c.want + "]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"sides\":" + c.want + "}"), std::string::npos) << out;
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(MarshalPrinters, CutsListsTextsAndPrinters) {
  PrinterDetails p;
  p.id = "p";
  p.capabilities = print::Capabilities{};
  for (int i = 0; i < 150; ++i) p.capabilities->media.push_back("m" + std::to_string(i));
  for (int i = 1; i <= 101; ++i) p.capabilities->number_up.push_back(i);
  nlohmann::json got = nlohmann::json::parse(protocol::MarshalPrinters({p}));
  const nlohmann::json& entry = got["printers"][0];
  EXPECT_EQ(entry["capabilities"]["media"].size(), protocol::kMaxCapabilityValues);
  EXPECT_EQ(entry["capabilities"]["media"].back(), "m99");
  EXPECT_EQ(entry["capabilities"]["number-up"].size(), protocol::kMaxCapabilityValues);
  EXPECT_EQ(entry["truncated"], true);
  EXPECT_FALSE(got.contains("truncated"));

  // Exactly the limit cuts nothing.
  p.capabilities->media.resize(protocol::kMaxCapabilityValues);
  p.capabilities->number_up.resize(protocol::kMaxCapabilityValues);
  EXPECT_FALSE(
      nlohmann::json::parse(protocol::MarshalPrinters({p}))["printers"][0].contains("truncated"));

  // A keyword longer than IPP allows is left out, whole; a display text is cut where a
  // character ends. The identifiers are never cut.
  const std::string long_keyword(protocol::kMaxPrinterTextBytes + 1, 'k');
  const std::string keyword(protocol::kMaxPrinterTextBytes, 'k');
  PrinterDetails q;
  q.id = q.system_name = q.queue = std::string(1000, 'i');
  q.capabilities = print::Capabilities{};
  q.capabilities->sides = {long_keyword, keyword};
  q.capabilities->media = {long_keyword};
  q.defaults.sides = long_keyword;
  q.defaults.media = long_keyword;
  q.location = "a";
  for (int i = 0; i < 100; ++i) q.location += "\xE2\x82\xAC";  // 3 bytes each
  got = nlohmann::json::parse(protocol::MarshalPrinters({q}));
  const nlohmann::json& cut = got["printers"][0];
  EXPECT_EQ(cut["capabilities"], nlohmann::json::parse(R"({"sides":[")" + keyword + R"("]})"));
  EXPECT_EQ(cut["defaults"], nlohmann::json::object());
  EXPECT_EQ(cut["location"], q.location.substr(0, 253));  // "a" and 84 whole characters
  EXPECT_EQ(cut["id"], q.id);
  EXPECT_EQ(cut["queue"], q.queue);
  EXPECT_EQ(cut["truncated"], true);
  const std::string text = protocol::MarshalPrinters({q});
  EXPECT_TRUE(text.ends_with(R"(,"truncated":true}]})")) << text.substr(text.size() - 40);

  // Printers past 500 are cut.
  std::vector<PrinterDetails> many(protocol::kMaxPrinters + 1);
  for (size_t i = 0; i < many.size(); ++i) many[i].id = std::to_string(i);
  got = nlohmann::json::parse(protocol::MarshalPrinters(many));
  EXPECT_EQ(got["printers"].size(), protocol::kMaxPrinters);
  EXPECT_EQ(got["printers"].back()["id"], "499");
  EXPECT_EQ(got["truncated"], true);
  many.pop_back();
  EXPECT_FALSE(nlohmann::json::parse(protocol::MarshalPrinters(many)).contains("truncated"));
}

// The worst a printer can hold: every list full of the longest keywords, each byte of which
// escapes to six. One such entry is about 0.9 MiB, near the frame limit on its own; 500 of them
// would be about 440 MiB. The payload budget keeps whatever fits whole and cuts the rest.
TEST(MarshalPrinters, StaysFarBelowTheFrameLimit) {
  const std::vector<std::string> worst(protocol::kMaxCapabilityValues,
                                       std::string(protocol::kMaxPrinterTextBytes, '<'));
  PrinterDetails full;
  full.id = "full";
  full.capabilities = print::Capabilities{.copies = 1,
                                          .sides = worst,
                                          .print_color_mode = worst,
                                          .media = worst,
                                          .media_source = worst,
                                          .orientation = worst,
                                          .page_ranges = true,
                                          .number_up = {},
                                          .print_scaling = worst};
  EXPECT_EQ(protocol::MarshalPrinters({full}), R"({"printers":[],"truncated":true})");

  // 500 printers of 20 such keywords each (about 31 KiB an entry): as many as fit, whole.
  PrinterDetails big;
  big.id = big.name = big.system_name = big.location = big.model = big.queue =
      std::string(protocol::kMaxPrinterTextBytes, '<');
  big.capabilities = print::Capabilities{};
  big.capabilities->media.assign(worst.begin(), worst.begin() + 20);
  const std::vector<PrinterDetails> printers(protocol::kMaxPrinters, big);
  const std::string out = protocol::MarshalPrinters(printers);
  EXPECT_LE(out.size(), protocol::kMaxPrintersPayload);
  const nlohmann::json got = nlohmann::json::parse(out);
  EXPECT_EQ(got["truncated"], true);
  const size_t fitted = got["printers"].size();
  EXPECT_GT(fitted, 10u);
  EXPECT_LT(fitted, protocol::kMaxPrinters);
  EXPECT_EQ(got["printers"].back()["capabilities"]["media"].size(), 20u);  // whole entries only
  // Those that fit are written in full when they are all there is.
  const std::vector<PrinterDetails> fitting(fitted, big);
  EXPECT_EQ(protocol::MarshalPrinters(fitting),
            out.substr(0, out.size() - std::string_view(R"(],"truncated":true})").size()) + "]}");
}

}  // namespace
