#include "base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using base::text::Quote;

TEST(Quote, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"/etc/agent/config.toml", R"("/etc/agent/config.toml")"},
      {"a b~", R"("a b~")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      // Other ASCII controls as \x, like Go.
      {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Printable non-ASCII stays as it is: letters, marks, punctuation, symbols, digits.
      {"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC", "\"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},                              // combining acute
      {"a\xE2\x80\x94z", "\"a\xE2\x80\x94z\""},                      // em dash
      {"\xF0\x9F\x98\x80 \xD9\xA3", "\"\xF0\x9F\x98\x80 \xD9\xA3\""},  // emoji, Arabic-Indic 3
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                        // a real U+FFFD is a symbol
      // Spaces other than U+0020, format, unassigned and private-use characters are escaped.
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xCD\xB8", R"("\u0378")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      // Each byte of invalid UTF-8 on its own.
      {"a\xFF" "b", R"("a\xffb")"},
      {"\xE2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xE2\x82x", R"("\xe2\x82x")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},          // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80\xBF", R"("\x80\xbf")"},                  // stray continuation bytes
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},        // highest code point, not a character
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input: " << Quote(c.in);
}

TEST(EscapeControls, OnlyControlCharactersChange) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"report 2024 \"final\" \\ é 日本 \xF0\x9F\x96\xA8",
       "report 2024 \"final\" \\ é 日本 \xF0\x9F\x96\xA8"},
      {"a\nb\rc\td", "a\\nb\\rc\td"},  // a tab cannot split a line: as it is
      {"\x1b[31m\x7f\x01", R"(\x1b[31m\x7f\x01)"},
      {std::string("nul\0x", 5), R"(nul\x00x)"},
      {"next\xC2\x85line", R"(next\u0085line)"},     // C1 control, as UTF-8
      // The bounds: U+0000 to U+001F (but the tab) and U+007F to U+009F, in lower-case hex; the
      // space, U+00A0 and the line separator U+2028 are no controls.
      {"\a\f\v\x1f ~", R"(\a\f\v\x1f ~)"},
      {"\xC2\x80\xC2\x9F\xC2\xA0\xE2\x80\xA8", "\\u0080\\u009f\xC2\xA0\xE2\x80\xA8"},
      {"bad \xFF\xC2 bytes", "bad \xFF\xC2 bytes"},  // invalid UTF-8 is no control: as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::text::EscapeControls(c.in), c.want) << base::text::Quote(c.in);
  }
}

TEST(Hex, LowerCaseWithoutSeparators) {
  EXPECT_EQ(base::text::Hex({}), "");
  const std::array<std::byte, 4> b{std::byte{0x00}, std::byte{0x0f}, std::byte{0xab},
                                   std::byte{0xff}};
  EXPECT_EQ(base::text::Hex(b), "000fabff");
}

TEST(CutAtRune, NeverInsideACharacter) {
  const struct {
    std::string_view s;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xE2\x82\xAC", 3, "a"},  // the euro sign would end at 4
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      {"a\xE2\x82\xAC\xE2\x82\xAC", 6, "a\xE2\x82\xAC"},
      {"a\xE2\x82", 2, "a\xE2"},  // invalid UTF-8: a byte at a time
      {"\xFF\xFFx", 2, "\xFF\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::text::CutAtRune(c.s, c.max), c.want) << Quote(c.s) << " " << c.max;
  }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(base::text::AsciiLower("Report.PDF \xC3\x89"), "report.pdf \xC3\x89");
  EXPECT_TRUE(base::text::EqualFoldAscii("File_Size", "file_SIZE"));
  EXPECT_TRUE(base::text::EqualFoldAscii("", ""));
  EXPECT_FALSE(base::text::EqualFoldAscii("file_size", "file_sizes"));
  EXPECT_FALSE(base::text::EqualFoldAscii("\xC3\x89", "\xC3\xA9"));  // É and é differ
  EXPECT_FALSE(base::text::EqualFoldAscii("[", "{"));  // not letters, 0x20 apart
}

}  // namespace
