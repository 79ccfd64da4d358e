/*
 * Checks how a path becomes a lower-case extension and how that extension is then classed. The
 * first test chains the calls, feeding each extension from fileExt into the support and office
 * checks. The others call the support check and the single-character mapping directly, without a
 * path.
 */
#include "print/filetypes.h"

#include <gtest/gtest.h>

namespace {

TEST(FileTypes, ExtensionAndSupport) {
  struct Case {
    std::string path;
    std::string ext;
    bool supported;
    bool office;
  } cases[] = {
      {"/tmp/u1_report.pdf", ".pdf", true, false},
      {"Report.PDF", ".pdf", true, false},
      {"scan.JPG", ".jpg", true, false},
      {"scan.jpeg", ".jpeg", true, false},
      {"chart.Png", ".png", true, false},
      {"letter.DOC", ".doc", true, true},
      {"letter.docx", ".docx", true, true},
      {"a.tar.gz", ".gz", false, false},
      {"dir.d/file", "", false, false},  // the only dot is in a folder's name
      {"/tmp/xfer-123456", "", false, false},
      {"name.", ".", false, false},
      {"", "", false, false},
      {"a\\b.PDF", ".pdf", true, false},  // a backslash is an ordinary character
      // Simple Unicode lower-case mapping beyond A-Z; only the error text shows it.
      {"file.ÄÖÜ", ".äöü", false, false},
      {"file.ΣΑ", ".σα", false, false},
      {"file.İ", ".i", false, false},
      {"file.\xff.PDF", ".pdf", true, false},
      {"file.X\xffY", ".x\xffy", false, false},                      // invalid UTF-8 kept as it is
      {"file.\xF0\x90\x90\x80", ".\xF0\x90\x90\xA8", false, false},  // DESERET CAPITAL LONG I
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string ext = print::fileExt(c.path);
    EXPECT_EQ(ext, c.ext);
    EXPECT_EQ(print::isSupportedDirectPrintExt(ext), c.supported);
    EXPECT_EQ(print::isOfficeDoc(ext), c.office);
  }
}

TEST(FileTypes, OnlyExactExtensionsAreSupported) {
  // ".PDF" fails here although "Report.PDF" passes above: the support check compares its input as
  // given, and lower-casing is left to fileExt.
  for (const char* ext : {"pdf", ".PDF", ".pdf ", ".docm", ".jp", ".tiff", ".txt", "."}) {
    EXPECT_FALSE(print::isSupportedDirectPrintExt(ext)) << ext;
  }
}

// One code point maps to one: U+0130 gives plain U+0069, where full lower-casing would add a
// combining dot. Characters with no lower-case form, such as U+00D7, come back unchanged.
TEST(FileTypes, SimpleLowerMapping) {
  struct Case {
    char32_t in, want;
  } cases[] = {
      {U'A', U'a'},     {U'Z', U'z'},       {U'a', U'a'},       {U'@', U'@'},
      {U'[', U'['},     {0x00C0, 0x00E0},   {0x00D7, 0x00D7},   {0x0100, 0x0101},
      {0x0101, 0x0101}, {0x0130, 0x0069},   {0x0178, 0x00FF},   {0x03A3, 0x03C3},
      {0x0410, 0x0430}, {0x1E9E, 0x00DF},   {0x2126, 0x03C9},   {0x212A, 0x006B},
      {0xFF21, 0xFF41}, {0x10400, 0x10428}, {0x1E900, 0x1E922}, {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    // The casts let the values be streamed as numbers, since C++20 deletes char32_t output to
    // narrow streams.
    EXPECT_EQ(static_cast<uint32_t>(print::SimpleLower(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

}  // namespace
