// The annotated exchange in docs/protocol.md is replayed against the built agent: the test plays
// the server's frames exactly as the page shows them and expects the agent's frames byte for byte,
// so the page cannot drift from what the agent really sends.
#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ReadFile;
using testing_util::TempDir;

struct PageFrame {
  bool from_agent = false;
  std::string title;
  std::string bytes;
};

// The fenced block with info string `hexdump`: a line "agent → server ..." or "server → agent ..."
// starts a frame; lines "OFFSET  hex bytes ... |printable|" add its bytes.
std::vector<PageFrame> ParseExchange(const std::string& page) {
  std::vector<PageFrame> frames;
  std::istringstream in(page);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line == "```hexdump";
      continue;
    }
    if (line == "```") break;
    if (line.starts_with("agent → server") || line.starts_with("server → agent")) {
      frames.push_back({line.starts_with("agent"), line, ""});
      continue;
    }
    if (line.size() < 10 || frames.empty() || !std::isxdigit((unsigned char)line[0])) continue;
    std::istringstream words(line.substr(8));
    std::string w;
    while (words >> w && w.size() == 2 && std::isxdigit((unsigned char)w[0]) &&
           std::isxdigit((unsigned char)w[1])) {
      frames.back().bytes.push_back(static_cast<char>(std::stoi(w, nullptr, 16)));
    }
  }
  return frames;
}

// The lines of the fenced block that follows `marker`.
std::vector<std::string> BlockAfter(const std::string& page, const std::string& marker) {
  std::vector<std::string> lines;
  size_t at = page.find(marker);
  if (at == std::string::npos) return lines;
  at = page.find("```\n", at);
  size_t end = page.find("\n```", at + 4);
  std::istringstream in(page.substr(at + 4, end - at - 4));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Hex with a blank between bytes, so that a failure shows where the frames differ.
std::string Spaced(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

TEST(ProtocolPage, AgentSendsExactlyTheBytesThePageShows) {
  const std::string page = ReadFile(testing_util::SourceDir() + "/docs/protocol.md");
  std::vector<PageFrame> frames = ParseExchange(page);
  ASSERT_EQ(frames.size(), 12u) << "the page's exchange did not parse";

  const auto& certs = testing_util::SharedCerts();
  auto server = testing_util::TlsServer::StartDefault();
  ASSERT_TRUE(server) << server.error().message();
  TempDir dir;
  const std::string config = dir / "config.toml";
  testing_util::WriteFile(config, "[server]\naddress = \"" + (*server)->address() +
                                      "\"\nclient_key = \"ws-42\"\nreconnect_interval = \"5s\"\n"
                                      "[tls]\ncert_file = \"" +
                                      certs.client.cert + "\"\nkey_file = \"" + certs.client.key +
                                      "\"\nca_file = \"" + certs.ca_cert +
                                      "\"\n[storage]\ntemp_dir = \"spool\"\n"
                                      "transfer_dir = \"received\"\n"
                                      "[[printers]]\nid = \"front\"\nname = \"Front desk\"\n"
                                      "system_name = \"Office\"\n");
  testing_util::ChildProcess agent(testing_util::AgentBinary(), {"-config", config});
  auto conn = (*server)->Accept();
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();

  for (const PageFrame& f : frames) {
    SCOPED_TRACE(f.title);
    if (f.from_agent) {
      auto got = (*conn)->ReadExactly(f.bytes.size());
      ASSERT_TRUE(got) << got.error().message() << "\n" << agent.Stderr();
      EXPECT_EQ(Spaced(*got), Spaced(f.bytes));
    } else {
      ASSERT_TRUE((*conn)->Write(f.bytes));
    }
  }
  // After the ERROR the agent closes the connection without sending anything more.
  auto rest = (*conn)->ReadUntilClose();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(ReadFile(dir / "received/hello.txt"), "hello\n");

  // The page's log lines, apart from the address and the folder, which differ here.
  ASSERT_TRUE(agent.WaitForStderr("reconnecting in 5s"));
  std::vector<std::string> log = BlockAfter(page, "What the agent logs");
  ASSERT_EQ(log.size(), 6u);
  for (const std::string& line : log) {
    if (line.find("127.0.0.1:7443") != std::string::npos ||
        line.find("/Users/u/") != std::string::npos)
      continue;
    EXPECT_NE(agent.Stderr().find(line + "\n"), std::string::npos) << line << "\n"
                                                                   << agent.Stderr();
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().status, 1);
}

}  // namespace
