#include "net/pem.h"

#include <gtest/gtest.h>

namespace {

using net::pem::DecodeAll;

// "hello" and "world!" in base64.
constexpr const char* kHello = "aGVsbG8=";
constexpr const char* kWorld = "d29ybGQh";

std::string Block(const std::string& type, const std::string& body,
                  const std::string& headers = "") {
  return "-----BEGIN " + type + "-----\n" + headers + body + "\n-----END " + type + "-----\n";
}

TEST(PemTest, FindsEveryWellFormedBlockAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;  // "TYPE=bytes" per block found
  };
  const std::vector<Case> cases = {
      {"text around and between blocks",
       "leading text\n" + Block("A", kHello) + "middle\n" + Block("B", kWorld) + "trailing",
       {"A=hello", "B=world!"}},
      {"body split over lines with CRLF", "-----BEGIN A-----\r\naGVs\r\nbG8=\r\n-----END A-----\r\n",
       {"A=hello"}},
      {"damaged base64 does not hide the next block",
       Block("CERTIFICATE", "!!!notbase64") + Block("CERTIFICATE", kWorld),
       {"CERTIFICATE=world!"}},
      {"wrong length base64 is damaged", Block("A", "aGVsbG8") + Block("B", kHello), {"B=hello"}},
      {"padding in the middle is damaged", Block("A", "aG==bG8=") + Block("B", kHello),
       {"B=hello"}},
      {"end line of another type", "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n" + Block("C", kWorld),
       {"C=world!"}},
      {"no end line at all", "-----BEGIN A-----\naGVsbG8=\n", {}},
      {"BEGIN not at the start of a line", "x-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {}},
      {"empty body", Block("EMPTY", ""), {"EMPTY="}},
      {"no blocks", "just some text\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& b : DecodeAll(c.input)) got.push_back(b.type + "=" + b.bytes);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PemTest, ReadsHeadersBeforeTheBody) {
  auto blocks = DecodeAll(Block("RSA PRIVATE KEY", kHello,
                                "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].bytes, "hello");
  ASSERT_EQ(blocks[0].headers.size(), 2u);
  EXPECT_EQ(blocks[0].headers[0].first, "Proc-Type");
  EXPECT_EQ(blocks[0].headers[0].second, "4,ENCRYPTED");
  EXPECT_TRUE(DecodeAll(Block("A", kHello)).at(0).headers.empty());
}

TEST(PemTest, PrivateKeyTypes) {
  for (const char* t : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY"}) {
    EXPECT_TRUE(net::pem::IsPrivateKeyType(t)) << t;
  }
  for (const char* t : {"CERTIFICATE", "PUBLIC KEY", "PRIVATE KEYS", "XPRIVATE KEY"}) {
    EXPECT_FALSE(net::pem::IsPrivateKeyType(t)) << t;
  }
}

}  // namespace
