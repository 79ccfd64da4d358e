// Every example exchange in docs/protocol.md is replayed against the built agent: the test plays
// the server's frames exactly as the page shows them, expects the agent's frames byte for byte,
// and compares what the agent logs with the page's log lines, so the page cannot drift from what
// the agent really does.
#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ReadFile;
using testing_util::TempDir;

constexpr uint8_t kHello = 0x01, kHelloAck = 0x02, kAgentInfo = 0x05, kChunk = 0x11,
                  kJobStatus = 0x14, kError = 0xFF;

struct PageFrame {
  bool from_agent = false;
  std::string title;
  std::string bytes;
};

struct Example {
  std::vector<PageFrame> frames;
  std::vector<std::string> log;  // the ```log block that follows the exchange, if any
};

// Each fenced block with info string `hexdump` is one exchange: a line "agent → server ..." or
// "server → agent ..." starts a frame; lines "OFFSET  hex bytes ... |printable|" add its bytes.
// A fenced block with info string `log` belongs to the exchange before it.
std::vector<Example> ParseExamples(const std::string& page) {
  std::vector<Example> examples;
  std::istringstream in(page);
  std::string line;
  enum { kOutside, kDump, kLog, kOther } where = kOutside;
  while (std::getline(in, line)) {
    if (where == kOutside) {
      if (line == "```hexdump") {
        examples.emplace_back();
        where = kDump;
      } else if (line == "```log" && !examples.empty()) {
        where = kLog;
      } else if (line.starts_with("```")) {
        where = kOther;
      }
      continue;
    }
    if (line == "```") {
      where = kOutside;
      continue;
    }
    if (where == kLog) examples.back().log.push_back(line);
    if (where != kDump) continue;
    std::vector<PageFrame>& frames = examples.back().frames;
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
  return examples;
}

uint8_t Type(const PageFrame& f) {
  return f.bytes.size() > 1 ? uint8_t(f.bytes[1]) : 0;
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

// The agent's log lines without their date and time.
std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) lines.push_back(std::regex_replace(l, stamp, ""));
  return lines;
}

// A job report's "time" is the moment the agent saw the state: the page's value takes the place
// of the agent's (same length), so that the rest is compared byte for byte.
void KeepPageTime(std::string& got, const std::string& page) {
  const std::string key = "\"time\":\"";
  const size_t at = page.find(key), got_at = got.find(key);
  constexpr size_t kLen = 20;  // 2026-12-17T10:11:12Z
  if (at == std::string::npos || got_at != at || got.size() < at + key.size() + kLen) return;
  const std::string t = got.substr(at + key.size(), kLen);
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << t;
  got.replace(at + key.size(), kLen, page.substr(at + key.size(), kLen));
}

// AGENT_INFO's "instance" is drawn at every start of the agent: the page's value takes the place
// of the agent's (same length) once the agent's is known to be 32 lower-case hex digits, which
// goes to `instance`.
void KeepPageInstance(std::string& got, const std::string& page, std::string* instance) {
  const std::string key = "\"instance\":\"";
  const size_t at = page.find(key), got_at = got.find(key);
  constexpr size_t kLen = 32;
  ASSERT_NE(got_at, std::string::npos) << got;
  ASSERT_EQ(got_at, at) << got;
  ASSERT_GE(got.size(), at + key.size() + kLen) << got;
  *instance = got.substr(at + key.size(), kLen);
  EXPECT_TRUE(std::regex_match(*instance, std::regex("[0-9a-f]{32}"))) << *instance;
  got.replace(at + key.size(), kLen, page.substr(at + key.size(), kLen));
}

void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// The configuration of the page's examples, for an agent that dials `address`.
std::string PageConfig(const std::string& address) {
  const auto& certs = testing_util::SharedCerts();
  return "[server]\naddress = \"" + address +
         "\"\nclient_key = \"ws-42\"\nreconnect_interval = \"5s\"\n[tls]\ncert_file = \"" +
         certs.client.cert + "\"\nkey_file = \"" + certs.client.key + "\"\nca_file = \"" +
         certs.ca_cert +
         "\"\n[storage]\ntemp_dir = \"spool\"\ntransfer_dir = \"received\"\n"
         "[[printers]]\nid = \"front\"\nname = \"Front desk\"\nsystem_name = \"Office\"\n";
}

TEST(ProtocolPage, AgentSendsAndLogsExactlyWhatTheExamplesShow) {
  const std::string page = ReadFile(testing_util::SourceDir() + "/docs/protocol.md");
  std::vector<Example> examples = ParseExamples(page);
  ASSERT_EQ(examples.size(), 7u) << "the page's exchanges did not parse";
  // The printers' example shows an agent whose CUPS does not answer.
  TempDir no_cups;
  ASSERT_EQ(::setenv("CUPS_SERVER", (no_cups / "cups.sock").c_str(), 1), 0);

  auto server = testing_util::TlsServer::StartDefault();
  ASSERT_TRUE(server) << server.error().message();

  std::vector<std::string> instances;  // of the agents started for the examples with AGENT_INFO
  for (size_t n = 0; n < examples.size(); ++n) {
    const Example& ex = examples[n];
    SCOPED_TRACE("exchange " + std::to_string(n + 1) + " of the page");
    ASSERT_FALSE(ex.frames.empty());
    ASSERT_FALSE(ex.log.empty()) << "no ```log block after the exchange";
    TempDir dir;
    const std::string config = dir / "config.toml";
    testing_util::WriteFile(config, PageConfig((*server)->address()));
    testing_util::ChildProcess agent(testing_util::AgentBinary(), {"-config", config});
    auto conn = (*server)->Accept();
    ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();

    // An exchange that does not begin with HELLO continues after a plain HELLO and HELLO_ACK.
    if (!ex.frames[0].from_agent || Type(ex.frames[0]) != kHello) {
      auto hello = (*conn)->ReadFrame();
      ASSERT_TRUE(hello) << hello.error().message();
      ASSERT_EQ(hello->type, kHello);
      ASSERT_TRUE((*conn)->WriteFrame(kHelloAck, 1));
    }
    std::string chunks;  // the bytes of the file that the exchange transfers
    for (const PageFrame& f : ex.frames) {
      SCOPED_TRACE(f.title);
      if (f.from_agent) {
        auto got = (*conn)->ReadExactly(f.bytes.size());
        ASSERT_TRUE(got) << got.error().message() << "\n" << agent.Stderr();
        if (Type(f) == kJobStatus) KeepPageTime(*got, f.bytes);
        if (Type(f) == kAgentInfo) {
          instances.emplace_back();
          KeepPageInstance(*got, f.bytes, &instances.back());
        }
        EXPECT_EQ(Spaced(*got), Spaced(f.bytes));
      } else {
        ASSERT_TRUE((*conn)->Write(f.bytes));
        if (Type(f) == kChunk) chunks += f.bytes.substr(10);
      }
    }
    if (Type(ex.frames.back()) == kError) {
      // After an ERROR the agent closes the connection without sending anything more.
      auto rest = (*conn)->ReadUntilClose();
      ASSERT_TRUE(rest) << rest.error().message();
      EXPECT_EQ(*rest, "");
    }

    // The page's lines, with this test's address and folder in place of the page's.
    std::vector<std::string> want = ex.log;
    for (std::string& line : want) {
      Replace(line, "127.0.0.1:7443", (*server)->address());
      Replace(line, "/Users/u/print-agent/", dir.path() + "/");
    }
    ASSERT_TRUE(agent.WaitForStderr(want.back() + "\n", 10000)) << agent.Stderr();
    // The end: an exchange that the server did not end with ERROR is ended here by closing the
    // connection; then a stop during the wait to reconnect.
    std::vector<std::string> tail;
    if (Type(ex.frames.back()) != kError) {
      (*conn)->Close();
      tail.push_back("client: connection lost (EOF) — reconnecting in 5s");
      ASSERT_TRUE(agent.WaitForStderr(tail.back(), 10000)) << agent.Stderr();
    }
    agent.Signal(SIGTERM);
    testing_util::ProcResult r = agent.Wait();
    EXPECT_EQ(r.status, 1);
    tail.push_back("run: context canceled");
    std::vector<std::string> got = LogMessages(r.err);
    ASSERT_GE(got.size(), tail.size()) << r.err;
    EXPECT_EQ(std::vector<std::string>(got.end() - tail.size(), got.end()), tail);
    got.resize(got.size() - tail.size());
    EXPECT_EQ(got, want);

    for (const std::string& line : want) {
      const std::string saved = " saved to ";
      if (size_t at = line.find(saved); at != std::string::npos) {
        EXPECT_EQ(ReadFile(line.substr(at + saved.size())), chunks) << line;
      }
    }
  }
  EXPECT_EQ(instances.size(), 2u);
}

// AGENT_INFO's instance is new at every start of the agent, so that a server can tell the
// reports of two runs apart although their numbers start again at 1.
TEST(ProtocolPage, EveryStartHasItsOwnInstance) {
  auto server = testing_util::TlsServer::StartDefault();
  ASSERT_TRUE(server) << server.error().message();
  std::vector<std::string> instances;
  for (int run = 0; run < 2; ++run) {
    TempDir dir;
    testing_util::WriteFile(dir / "config.toml", PageConfig((*server)->address()));
    testing_util::ChildProcess agent(testing_util::AgentBinary(), {"-config", dir / "config.toml"});
    auto conn = (*server)->Accept();
    ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
    ASSERT_TRUE((*conn)->ReadFrame());
    ASSERT_TRUE((*conn)->WriteFrame(kHelloAck, 1, R"({"extensions":["job_status"]})"));
    auto info = (*conn)->ReadFrame();
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->type, kAgentInfo);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(info->payload, m, std::regex(R"re("instance":"([0-9a-f]{32})")re")))
        << info->payload;
    instances.push_back(m[1]);
    agent.Signal(SIGTERM);
    (*conn)->Close();
    agent.Wait();
  }
  EXPECT_NE(instances[0], instances[1]);
}

}  // namespace
