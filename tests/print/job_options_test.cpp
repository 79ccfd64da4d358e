/*
 * Feeds a queue's capabilities and a JSON text to CheckJobOptions and compares what comes back: lp
 * arguments, copies, the orientation and fidelity flags, dropped names with their reasons, and the
 * refusal text. PpdQueue builds a fresh full queue on each call, so a test may narrow or spoil its
 * own copy without affecting the others. The tests go from accepted values to dropped ones, then
 * to refusal under fidelity, hostile text, the page-range grammar, odd JSON and size limits.
 * Expected reasons are compared word for word, so a change of wording or of list order in the
 * checker shows up here.
 */
#include "print/job_options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// A queue like the test PPD's: duplex, colour, two papers, three trays, every orientation.
print::Capabilities PpdQueue() {
  print::Capabilities caps;
  // The upper end of the range; the lower end is 1, so reasons print it as "1-99".
  caps.copies = 99;
  // The order inside each list matters, because the expected reasons quote the supported values in
  // that order.
  caps.sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  caps.print_color_mode = {"monochrome", "color"};
  caps.media = {"iso_a4_210x297mm", "na_letter_8.5x11in"};
  // A tray reaches lp inside a collection, as media-col={media-source=tray-2}, and not as a
  // media-source option of its own.
  caps.media_source = {"auto", "tray-1", "tray-2"};
  // These names are what the JSON uses; lp gets numbers instead, which in this order are 3, 4, 5
  // and 6.
  caps.orientation = {"portrait", "landscape", "reverse-landscape", "reverse-portrait"};
  caps.page_ranges = true;
  caps.number_up = {1, 2, 4};
  caps.print_scaling = {"auto", "fit", "none"};
  return caps;
}

// What may follow an "-o": one of the names passed, then "=".
bool AllowedLpArg(std::string_view arg) {
  // The "=" is part of each prefix, so "media-source=" does not pass as "media=". There is no
  // entry for copies, which is returned in a field of its own.
  for (std::string_view name :
       {"sides=", "print-color-mode=", "media=", "media-col=", "orientation-requested=",
        "page-ranges=", "number-up=", "print-scaling="}) {
    // Just the start is compared; the value after "=" is left to the exact comparisons of lp_args.
    if (arg.starts_with(name)) return true;
  }
  return false;
}

TEST(CheckJobOptions, SupportedValuesBecomeLpArgsInAFixedOrder) {
  // The eight options that become arguments are given in exactly the reverse of the expected
  // order, so a checker that followed the JSON's order would fail.
  const print::CheckedOptions got = print::CheckJobOptions(PpdQueue(), R"({
      "print-scaling": "fit", "number-up": 2, "page-ranges": "1-4,7",
      "orientation-requested": "landscape", "media-source": "tray-2",
      "media": "na_letter_8.5x11in", "print-color-mode": "monochrome",
      "sides": "two-sided-long-edge", "copies": 3, "ipp-attribute-fidelity": true})");
  // Each option takes two elements, "-o" and then "name=value", so eight options give sixteen
  // elements.
  EXPECT_EQ(got.lp_args,
            (Strings{"-o", "sides=two-sided-long-edge", "-o", "print-color-mode=monochrome", "-o",
                     "media=na_letter_8.5x11in", "-o", "media-col={media-source=tray-2}", "-o",
                     "orientation-requested=4", "-o", "page-ranges=1-4,7", "-o", "number-up=2",
                     "-o", "print-scaling=fit"}));
  // Copies and fidelity have no "-o" pair above; the caller gets them from these fields alone.
  EXPECT_EQ(got.copies, 3);
  // Tells that an orientation was accepted, not which one; the number is found in lp_args.
  EXPECT_TRUE(got.orientation);
  EXPECT_TRUE(got.fidelity);
  EXPECT_TRUE(got.ignored.empty());
  EXPECT_TRUE(got.reasons.empty());
  EXPECT_EQ(got.refusal, "");

  // Each orientation by its enum number; copies at both ends of the printer's range.
  const struct {
    std::string_view json;
    Strings args;
    // Empty when the JSON gives no copies, which keeps "not given" distinct from an explicit 1.
    std::optional<int64_t> copies;
  } cases[] = {
      {R"({"orientation-requested":"portrait"})", {"-o", "orientation-requested=3"}, {}},
      {R"({"orientation-requested":"reverse-landscape"})", {"-o", "orientation-requested=5"}, {}},
      {R"({"orientation-requested":"reverse-portrait"})", {"-o", "orientation-requested=6"}, {}},
      {R"({"copies":1})", {}, 1},
      {R"({"copies":99})", {}, 99},
      {R"({"media-source":"auto"})", {"-o", "media-col={media-source=auto}"}, {}},
  };
  for (const auto& c : cases) {
    const print::CheckedOptions one = print::CheckJobOptions(PpdQueue(), c.json);
    EXPECT_EQ(one.lp_args, c.args) << c.json;
    EXPECT_EQ(one.copies, c.copies) << c.json;
    // The wanted flag is worked out from the JSON text. That holds because every row here is
    // accepted, so naming the option is the same as setting it; a rejected orientation would need
    // a different test.
    EXPECT_EQ(one.orientation, c.json.find("orientation") != std::string_view::npos) << c.json;
    EXPECT_TRUE(one.ignored.empty()) << c.json;
  }
}

TEST(CheckJobOptions, UnsupportedOrMalformedOptionsAreDroppedWithTheirReason) {
  print::Capabilities no_ranges = PpdQueue();
  no_ranges.page_ranges = false;
  // An empty limit means that the queue takes no copy count at all: even 1 is dropped, with
  // "supported: none". A limit of 1 differs, as it accepts 1 and reports "1-1".
  no_ranges.copies.reset();
  // Makes "landscape" a known name that this queue lacks, and the reason then lists portrait
  // alone.
  no_ranges.orientation = {"portrait"};
  print::Capabilities raw;  // a raw queue: copies only
  raw.copies = 1;
  const print::Capabilities ppd = PpdQueue();

  const struct {
    // A reference to one of the three queues above, which must be complete before the table is
    // built and outlive the loop.
    const print::Capabilities& caps;
    std::string_view json;
    std::string reason;  // the one option's
  } cases[] = {
      {ppd, R"({"sides":"two-sided-sideways"})",
       R"(sides "two-sided-sideways" is not supported (supported: one-sided, )"
       R"(two-sided-long-edge, two-sided-short-edge))"},
      {raw, R"({"sides":"one-sided"})", R"(sides "one-sided" is not supported (supported: none))"},
      {raw, R"({"media-source":"tray-2"})",
       R"(media-source "tray-2" is not supported (supported: none))"},
      {ppd, R"({"media":"ISO_A4_210X297MM"})",  // an exact match only
       R"(media "ISO_A4_210X297MM" is not supported (supported: iso_a4_210x297mm, )"
       R"(na_letter_8.5x11in))"},
      {ppd, R"({"print-color-mode":1})", "print-color-mode must be a keyword string, not a number"},
      {ppd, R"({"print-scaling":["fit"]})", "print-scaling must be a keyword string, not an array"},
      {ppd, R"({"number-up":3})", "number-up 3 is not supported (supported: 1, 2, 4)"},
      {ppd, R"({"number-up":"2"})", "number-up must be an integer, not a string"},
      {ppd, R"({"number-up":2.0})",
       "number-up must be an integer, not a fraction or a number beyond 64 bits"},
      {ppd, R"({"number-up":18446744073709551617})",
       "number-up must be an integer, not a fraction or a number beyond 64 bits"},
      {ppd, R"({"number-up":18446744073709551615})",
       "number-up 18446744073709551615 is not supported (supported: 1, 2, 4)"},
      {ppd, R"({"copies":0})", "copies 0 is not supported (supported: 1-99)"},
      {ppd, R"({"copies":100})", "copies 100 is not supported (supported: 1-99)"},
      {ppd, R"({"copies":-1})", "copies -1 is not supported (supported: 1-99)"},
      {ppd, R"({"copies":"3"})", "copies must be an integer, not a string"},
      {no_ranges, R"({"copies":1})", "copies 1 is not supported (supported: none)"},
      {raw, R"({"copies":2})", "copies 2 is not supported (supported: 1-1)"},
      {ppd, R"({"orientation-requested":4})",
       "orientation-requested must be a keyword name, not a number"},
      {no_ranges, R"({"orientation-requested":"landscape"})",
       R"(orientation-requested "landscape" is not supported (supported: portrait))"},
      {ppd, R"({"orientation-requested":"sideways"})",
       R"(orientation-requested "sideways" is not supported (supported: portrait, landscape, )"
       R"(reverse-landscape, reverse-portrait))"},
      {no_ranges, R"({"page-ranges":"1-2"})",
       R"(page-ranges "1-2" is not supported (supported: none))"},
      {ppd, R"({"page-ranges":"3-1"})",
       R"(page-ranges "3-1" is malformed: a range ends before it starts)"},
      {ppd, R"({"page-ranges":[1,2]})",
       R"(page-ranges must be a string such as "1-4,7", not an array)"},
      {ppd, R"({"Sides":"one-sided"})",  // names are matched exactly
       R"("Sides" is not an option this agent knows)"},
      {ppd, R"({"finishings":"staple"})", R"("finishings" is not an option this agent knows)"},
      {ppd, R"({"sides":"one-sided\n-o x"})",
       R"(sides "one-sided\n-o x" is not supported (supported: one-sided, )"
       R"(two-sided-long-edge, two-sided-short-edge))"},
  };
  for (const auto& c : cases) {
    const print::CheckedOptions got = print::CheckJobOptions(c.caps, c.json);
    // Each row holds exactly one key, so the first key of the parsed object is the name that must
    // be listed as dropped. A row with two options would break this lookup.
    const std::string name = nlohmann::json::parse(c.json).begin().key();
    EXPECT_EQ(got.ignored, Strings{name}) << c.json;
    EXPECT_EQ(got.reasons, Strings{c.reason}) << c.json;
    // A dropped value must leave no trace in any output that affects printing, so the arguments,
    // copies and orientation are all checked in every row.
    EXPECT_TRUE(got.lp_args.empty()) << c.json;
    EXPECT_FALSE(got.copies) << c.json;
    EXPECT_FALSE(got.orientation) << c.json;
    EXPECT_EQ(got.refusal, "") << c.json;  // best effort: the job prints without them
  }

  // Dropped options are listed in the object's order; the others still apply.
  const print::CheckedOptions mixed = print::CheckJobOptions(
      ppd, R"({"x-b":1,"sides":"one-sided","number-up":8,"x-a":{},"copies":2})");
  // Sorted by name this would be number-up, x-a, x-b, so the checker must keep the order of the
  // text. Here 8 is dropped for not being among 1, 2 and 4, while the x- names are unknown
  // whatever their values.
  EXPECT_EQ(mixed.ignored, (Strings{"x-b", "number-up", "x-a"}));
  EXPECT_EQ(mixed.reasons.size(), 3u);
  EXPECT_EQ(mixed.lp_args, (Strings{"-o", "sides=one-sided"}));
  EXPECT_EQ(mixed.copies, 2);
}

TEST(CheckJobOptions, FidelityRefusesAJobWithAnyOptionDropped) {
  const struct {
    std::string_view json;
    // The flag as read from the JSON, true even when nothing is dropped and the job goes ahead.
    bool fidelity;
    // Empty when the job may print; otherwise a fixed opening followed by the reasons, joined with
    // "; ".
    std::string refusal;
  } cases[] = {
      {R"({"ipp-attribute-fidelity":true,"sides":"one-sided","media":"na_legal_8.5x14in"})", true,
       R"(not printed, as ipp-attribute-fidelity asks, for options it cannot honour: media )"
       R"("na_legal_8.5x14in" is not supported (supported: iso_a4_210x297mm, )"
       R"(na_letter_8.5x11in))"},
      {R"({"number-up":3,"x-staple":"yes","ipp-attribute-fidelity":true})", true,
       "not printed, as ipp-attribute-fidelity asks, for options it cannot honour: number-up 3 "
       R"(is not supported (supported: 1, 2, 4); "x-staple" is not an option this agent knows)"},
      {R"({"ipp-attribute-fidelity":true,"sides":"one-sided"})", true, ""},
      {R"({"ipp-attribute-fidelity":true})", true, ""},
      // Only JSON true asks for it; the name itself is never listed as dropped.
      {R"({"ipp-attribute-fidelity":false,"number-up":3})", false, ""},
      {R"({"ipp-attribute-fidelity":"true","number-up":3})", false, ""},
      {R"({"ipp-attribute-fidelity":1,"number-up":3})", false, ""},
      {R"({"ipp-attribute-fidelity":true,"ipp-attribute-fidelity":false,"number-up":3})", false,
       ""},
      {R"({"ipp-attribute-fidelity":true,"ipp-attribute-fidelity":null,"number-up":3})", true,
       "not printed, as ipp-attribute-fidelity asks, for options it cannot honour: number-up 3 "
       "is not supported (supported: 1, 2, 4)"},
  };
  // The repeated-name rows show how the flag is settled: true then false ends as false, so
  // number-up 3 is merely dropped, while true then null stays true and the same value refuses the
  // job.
  for (const auto& c : cases) {
    const print::CheckedOptions got = print::CheckJobOptions(PpdQueue(), c.json);
    EXPECT_EQ(got.fidelity, c.fidelity) << c.json;
    EXPECT_EQ(got.refusal, c.refusal) << c.json;
    for (const std::string& name : got.ignored) EXPECT_NE(name, "ipp-attribute-fidelity");
  }
}

// Whatever a server puts in names and values, the only -o arguments are the checked ones.
TEST(CheckJobOptions, InjectionAttemptsNeverAddAnOption) {
  // A printer whose reported values are themselves unsafe (a broken PPD): listed is not enough.
  print::Capabilities caps = PpdQueue();
  // lp takes a space inside an -o value as the start of another option, so passing this listed
  // value on would add job-hold-until. An attempt below matches it exactly, which a lookup in the
  // list alone would accept.
  caps.sides.push_back("one-sided -o job-hold-until=indefinite");
  caps.media.push_back("a4,job-priority=100");
  // The closing brace would end the media-col collection early, leaving the rest of the argument
  // outside it.
  caps.media_source.push_back("tray-1}");
  caps.print_scaling.push_back("");

  const std::string nul_value = std::string(R"({"sides":"one-sided)") + "\\u0000" + R"("})";
  // Begins with a supported paper, and the extra option follows 100,000 spaces later, so comparing
  // a prefix or shortening the value before the check would let it through.
  const std::string long_value =
      R"({"media":"iso_a4_210x297mm)" + std::string(100000, ' ') + R"(-o x=y"})";
  // Views, so nul_value and long_value must stay alive until the loop ends. Each attempt has one
  // key, which is why one dropped name is expected for each.
  const std::string_view attempts[] = {
      R"({"sides":"one-sided -o job-hold-until=indefinite"})",
      R"({"sides":"one-sided,job-priority=100"})",
      R"({"sides":"one-sided job-priority=100"})",
      R"({"sides":"'one-sided' job-priority=100"})",
      R"({"sides":"\"one-sided\" job-priority=100"})",
      R"({"sides":"one-sided\tjob-priority=100"})",
      R"({"sides":"one-sided\njob-priority=100"})",
      R"({"media":"a4,job-priority=100"})",
      R"({"media-source":"tray-1}"})",
      R"({"media-source":"tray-1},job-priority=100,media-col={media-source=tray-2"})",
      R"({"print-scaling":""})",
      R"({"page-ranges":"1-2 job-priority=100"})",
      R"({"page-ranges":"1-2,job-priority=100"})",
      R"({"page-ranges":"1-2\u0000"})",
      R"({"number-up":"2 job-priority=100"})",
      R"({"orientation-requested":"4 job-priority=100"})",
      R"({"job-priority":"100"})",
      R"({"-o job-priority":"100"})",
      R"({"sides=one-sided job-priority":"100"})",
      R"({"sides one-sided":"x"})",
      R"({"sides\u0000":"one-sided"})",
      R"({"media-col":"{media-source=tray-2}"})",
      R"({"{media-source":"tray-2}"})",
      nul_value,
      long_value,
  };
  for (const std::string_view json : attempts) {
    const print::CheckedOptions got = print::CheckJobOptions(caps, json);
    // The message is cut to 100 bytes because one attempt is over 100,000 bytes long.
    EXPECT_TRUE(got.lp_args.empty()) << json.substr(0, 100);
    EXPECT_EQ(got.ignored.size(), 1u) << json.substr(0, 100);
  }

  // Beside a valid option, the attempt is dropped and the valid one is all that passes.
  const print::CheckedOptions got = print::CheckJobOptions(
      caps, R"({"sides":"one-sided -o job-hold-until=indefinite","media":"iso_a4_210x297mm"})");
  EXPECT_EQ(got.lp_args, (Strings{"-o", "media=iso_a4_210x297mm"}));
  // Odd positions hold what follows each "-o". The comparison above does not stop the test when it
  // fails, so this still reports an argument with a name outside the list.
  for (size_t i = 1; i < got.lp_args.size(); i += 2) EXPECT_TRUE(AllowedLpArg(got.lp_args[i]));
}

// Pages run from 1 to 2147483647, and each range must start after the one before it ends: "1-4,7"
// passes as 7 is above 4, "1-4,4" fails as 4 is not. Adjoining ranges such as "1-2,3-4" are fine,
// and at most 32 ranges are taken.
TEST(CheckJobOptions, PageRangesGrammar) {
  const struct {
    std::string_view value;
    bool valid;
  } cases[] = {
      {"1", true},
      {"1-4,7", true},
      {"3-3", true},
      {"1,2,3", true},
      {"1-2,3-4,10-2147483647", true},
      {"01-4", true},  // digits only; CUPS reads it as 1-4
      {"", false},
      {"0", false},
      {"0-3", false},
      {"4-3", false},
      {"1-4,4", false},    // overlapping
      {"1-4,3-6", false},  // overlapping
      {"7,1-4", false},    // not ascending
      {"1-", false},
      {"-4", false},
      {"1--4", false},
      {"1,,2", false},
      {"1,", false},
      {",1", false},
      {"1-4 ,7", false},
      {" 1", false},
      {"+1", false},
      {"1.5", false},
      {"2147483648", false},  // beyond what CUPS reads
      {"99999999999999999999999", false},
      {"1-2,3-4,5-6,7-8,9-10,11-12,13-14,15-16,17-18,19-20,21-22,23-24,25-26,27-28,29-30,31-32,"
       "33-34,35-36,37-38,39-40,41-42,43-44,45-46,47-48,49-50,51-52,53-54,55-56,57-58,59-60,"
       "61-62,63-64",
       true},  // 32 ranges
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33",
       false},  // 33
  };
  for (const auto& c : cases) {
    // The value is pasted in without escaping, so a row with a quote or backslash would change the
    // JSON itself instead of testing the grammar.
    const std::string json = R"({"page-ranges":")" + std::string(c.value) + R"("})";
    const print::CheckedOptions got = print::CheckJobOptions(PpdQueue(), json);
    if (c.valid) {
      // A valid value is passed on as written: "01-4" stays "page-ranges=01-4" and is not
      // rewritten to "1-4".
      EXPECT_EQ(got.lp_args, (Strings{"-o", "page-ranges=" + std::string(c.value)})) << c.value;
    } else {
      EXPECT_TRUE(got.lp_args.empty()) << c.value;
      // One bad part drops the whole option; the good "1-4" in "1-4,4" is not kept.
      EXPECT_EQ(got.ignored, Strings{"page-ranges"}) << c.value;
    }
  }
}

TEST(CheckJobOptions, OddJson) {
  // Not an object, or not JSON: nothing applied, nothing dropped.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A null counts as an option not given, so {"sides":null} belongs here and is not listed as
  // dropped. The deeply nested text is for the parser: one call per level for 100,000 levels could
  // exhaust the stack.
  const std::string_view nothing[] = {
      "",
      " ",
      "null",
      "[]",
      R"(["sides","one-sided"])",
      R"([{"sides":"one-sided"}])",
      R"("sides=one-sided")",
      "2",
      "true",
      R"({"sides":"one-sided")",
      R"({"sides":"one-sided"} x)",
      "{\"sides\":\"one-sided\xFF\"}",
      "{}",
      R"({"sides":null})",
      deep,
  };
  // Some of these texts hold a readable "sides" before the point where they break, so no option
  // may be applied until the whole text has proved valid.
  for (const std::string_view json : nothing) {
    const print::CheckedOptions got = print::CheckJobOptions(PpdQueue(), json);
    EXPECT_TRUE(got.lp_args.empty()) << json.substr(0, 40);
    EXPECT_TRUE(got.ignored.empty()) << json.substr(0, 40);
    EXPECT_TRUE(got.reasons.empty()) << json.substr(0, 40);
  }

  const struct {
    std::string_view json;
    Strings args;
    // Follows the place where each name first appears: in the row with "x" at both ends, "x" is
    // listed before "sides" although its last value comes after.
    Strings ignored;
  } cases[] = {
      // A name given again: its last value, in its first place; a null leaves it as it was.
      {R"({"sides":"bogus","media":"iso_a4_210x297mm","sides":"one-sided"})",
       {"-o", "sides=one-sided", "-o", "media=iso_a4_210x297mm"},
       {}},
      {R"({"x":1,"sides":"one-sided","sides":"bogus","x":2})", {}, {"x", "sides"}},
      {R"({"sides":"one-sided","sides":null})", {"-o", "sides=one-sided"}, {}},
      // Nested values are values of the wrong type; what is inside them is never read.
      {R"({"sides":{"sides":"one-sided"},"media":[["iso_a4_210x297mm"]]})", {}, {"sides", "media"}},
      {R"({"x":{"sides":"one-sided","y":{"copies":2}},"number-up":2})",
       {"-o", "number-up=2"},
       {"x"}},
      // Escapes are read as JSON reads them.
      {R"({"\u0073ides":"one\u002dsided"})", {"-o", "sides=one-sided"}, {}},
  };
  for (const auto& c : cases) {
    const print::CheckedOptions got = print::CheckJobOptions(PpdQueue(), c.json);
    EXPECT_EQ(got.lp_args, c.args) << c.json;
    EXPECT_EQ(got.ignored, c.ignored) << c.json;
    // The two lists run in parallel, so the reason at an index belongs to the name at that index,
    // also after repeated names are merged.
    EXPECT_EQ(got.reasons.size(), got.ignored.size()) << c.json;
  }
}

// However many options a server sends, and however long their names, the lists stay small.
TEST(CheckJobOptions, DroppedNamesAreBounded) {
  // Fidelity is on so that the refusal text is built too, and its bound can be checked along with
  // the lists.
  std::string json = R"({"ipp-attribute-fidelity":true,")" + std::string(1000, 'n') + R"(":1)";
  // Adds x-0 to x-148, which with the long name makes 150 unknown options.
  for (int i = 0; i < 149; ++i) json += ",\"x-" + std::to_string(i) + "\":1";
  // Placed after all the unknown names, to show that a full list of dropped options does not stop
  // later valid ones from being applied.
  json += R"(,"sides":"one-sided"})";
  const print::CheckedOptions got = print::CheckJobOptions(PpdQueue(), json);
  // Fatal on a mismatch, since the lines below index into both lists.
  ASSERT_EQ(got.ignored.size(), print::kMaxIgnoredOptions);
  EXPECT_EQ(got.reasons.size(), print::kMaxIgnoredOptions);
  EXPECT_EQ(got.ignored[0], std::string(print::kMaxOptionNameBytes, 'n'));
  // The dots stand after the closing quote and mark a shortened name; the entry in ignored is cut
  // to the same length but carries no mark.
  EXPECT_EQ(got.reasons[0], '"' + std::string(print::kMaxOptionNameBytes, 'n') +
                                R"("... is not an option this agent knows)");
  // The long name takes index 0, so x-0 is at 1 and x-98 at 99, the last place. The first names
  // are kept, not the latest.
  EXPECT_EQ(got.ignored[99], "x-98");
  // Of 150 dropped options 100 are listed, and the 50 from x-99 to x-148 appear in the refusal as
  // a count.
  EXPECT_TRUE(got.refusal.ends_with("; and 50 more")) << got.refusal.substr(0, 100);
  EXPECT_EQ(got.lp_args, (Strings{"-o", "sides=one-sided"}));

  // A name is cut where a character ends, never inside one.
  std::string name = "a";
  // The leading "a" shifts the three-byte characters, so that they end at bytes 4, 7, 10 and so
  // on; the whole name is 301 bytes.
  for (int i = 0; i < 100; ++i) name += "\xE2\x82\xAC";  // 3 bytes each
  const print::CheckedOptions cut = print::CheckJobOptions(PpdQueue(), R"({")" + name + R"(":1})");
  ASSERT_EQ(cut.ignored.size(), 1u);
  // 1 + 84 * 3 = 253. An 85th character would end at byte 256, past the limit, so it is left out
  // whole and the result stays valid UTF-8.
  EXPECT_EQ(cut.ignored[0], name.substr(0, 253));  // "a" and 84 whole characters
}

}  // namespace
