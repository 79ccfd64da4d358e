// The status file of the built print-agent against a real TLS 1.3 server: its states through a
// connection's life, its counts, a reader that never sees half a document, and "stopped" at the
// end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_util.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

namespace {

using namespace std::chrono_literals;
using testing_util::ChildProcess;
using testing_util::Sha256;
using testing_util::TempDir;

// META, the content in one chunk, COMPLETE with the content's digest or `digest`.
void PushInOneFrame(testing_util::ServerConn& conn, const std::string& meta_json,
                    const std::string& data, uint32_t seq, const std::string& digest = "") {
  ASSERT_TRUE(conn.WriteFrame(0x10, seq, meta_json));
  ASSERT_TRUE(conn.WriteFrame(0x11, seq, data));
  ASSERT_TRUE(conn.WriteFrame(0x12, seq + 1, digest.empty() ? Sha256(data) : digest));
}

// The status document, or a null value while the file is missing or not JSON.
nlohmann::json ReadStatus(const std::string& path) {
  if (!testing_util::Exists(path)) return nullptr;
  return nlohmann::json::parse(testing_util::ReadFile(path), nullptr, false);
}

// Polls the file until `ok` holds for it; returns the last document read.
nlohmann::json WaitStatus(const std::string& path,
                          const std::function<bool(const nlohmann::json&)>& ok) {
  nlohmann::json doc;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    doc = ReadStatus(path);
    if (doc.is_object() && ok(doc)) break;
  }
  return doc;
}

bool IsTime(const nlohmann::json& v) {
  const std::string s = v.is_string() ? v.get<std::string>() : "";
  struct tm tm {};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return end != nullptr && *end == '\0';
}

TEST(StatusFile, FollowsTheConnectionCountsAndEndsStopped) {
  const auto& certs = testing_util::SharedCerts();
  auto server = testing_util::TlsServer::StartDefault();
  ASSERT_TRUE(server) << server.error().message();

  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "run").c_str(), 0755), 0);
  // lp and lpr succeed, except for the queue "jammed".
  for (const char* tool : {"lp", "lpr"}) {
    testing_util::WriteScript(dir / (std::string("bin/") + tool),
                              "case \"$*\" in *jammed*) exit 1;; esac\n");
  }
  const std::string status = dir / "run/status.json";
  testing_util::WriteFile(dir / "config.toml",
                          "[server]\naddress = \"" + (*server)->address() +
                              "\"\nclient_key = \"k\"\nreconnect_interval = \"1h\"\n"
                              "[tls]\ncert_file = \"" +
                              certs.client.cert + "\"\nkey_file = \"" + certs.client.key +
                              "\"\nca_file = \"" + certs.ca_cert +
                              "\"\n[storage]\ntemp_dir = \"spool\"\ntransfer_dir = \"saved\"\n"
                              "[cleanup]\nafter_print = true\nafter_transfer = true\n"
                              "[status]\nfile = \"run/status.json\"\n"
                              "[[printers]]\nid = \"front\"\nsystem_name = \"office\"\n"
                              "[[printers]]\nid = \"back\"\nsystem_name = \"jammed\"\n");
  testing_util::RunOptions o;
  o.env["PATH"] = dir / "bin";
  const mode_t umask_before = ::umask(077);  // the file is 0644 whatever the umask
  ChildProcess agent(testing_util::AgentBinary(), {"-config", dir / "config.toml"}, o);
  ::umask(umask_before);

  auto conn = (*server)->Accept();
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
  ASSERT_TRUE((*conn)->ReadFrame());
  nlohmann::json doc = ReadStatus(status);
  ASSERT_TRUE(doc.is_object()) << agent.Stderr();
  EXPECT_EQ(doc["state"], "connecting");
  EXPECT_EQ(doc["pid"], agent.pid());
  EXPECT_EQ(doc["version"], PA_VERSION);
  EXPECT_EQ(doc["server"], (*server)->address());
  EXPECT_TRUE(IsTime(doc["started"])) << doc;
  EXPECT_EQ(doc["last_transfer"], "");
  struct stat st {};
  ASSERT_EQ(::stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE((*conn)->WriteFrame(0x02, 1));
  doc = WaitStatus(status, [](auto& d) { return d["state"] == "connected"; });
  EXPECT_EQ(doc["state"], "connected") << doc;
  EXPECT_TRUE(IsTime(doc["since"])) << doc;
  // The shared client certificate is valid for a year from its making.
  struct tm tm {};
  ASSERT_NE(::strptime(doc["cert_expires"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm),
            nullptr)
      << doc;
  const double days = std::difftime(::timegm(&tm), ::time(nullptr)) / 86400;
  EXPECT_GT(days, 300);
  EXPECT_LT(days, 366);

  // A burst of transfers while another process reads the file as fast as it can: every read is
  // a whole document.
  struct Reader {
    const std::string& path;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, partial{0};
    std::thread thread{[this] {
      while (!done.load()) {
        if (!nlohmann::json::accept(testing_util::ReadFile(path))) ++partial;
        ++reads;
      }
    }};
    void Stop() {
      done = true;
      if (thread.joinable()) thread.join();
    }
    ~Reader() { Stop(); }
  } reader{status};
  constexpr int kBurst = 150;
  for (int i = 0; i < kBurst; ++i) {
    const std::string id = std::to_string(i);
    PushInOneFrame(**conn, R"({"transfer_uuid":"s)" + id + R"(","filename":"f)" + id + R"(.txt"})",
         "file " + id, uint32_t(10 + 2 * i));
    ASSERT_TRUE((*conn)->ReadExactly(10)) << agent.Stderr();
  }
  reader.Stop();
  const int partial = reader.partial.load(), reads = reader.reads.load();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, kBurst);

  // One print job that prints, one that fails, one transfer whose digest is wrong.
  PushInOneFrame(**conn, R"({"transfer_uuid":"p1","filename":"a.pdf","is_print":true,"printer_id":"front"})",
       "%PDF-1.4\n", 1000);
  ASSERT_TRUE((*conn)->ReadExactly(10));
  PushInOneFrame(**conn, R"({"transfer_uuid":"p2","filename":"b.pdf","is_print":true,"printer_id":"back"})",
       "%PDF-1.4\n", 1002);
  ASSERT_TRUE((*conn)->ReadExactly(10));
  PushInOneFrame(**conn, R"({"transfer_uuid":"bad","filename":"c.txt"})", "data", 1004, std::string(32, 'x'));
  // Counts of a burst are written at most once a second: what is held back goes out about a
  // second later, with no further frame from the server.
  doc = WaitStatus(status, [&](auto& d) {
    return d["jobs_printed"] == 1 && d["jobs_failed"] == 1 && d["transfers_failed"] == 1 &&
           d["transfers_received"] == kBurst + 2;
  });
  EXPECT_EQ(doc["transfers_received"], kBurst + 2) << doc;
  EXPECT_EQ(doc["transfers_failed"], 1) << doc;
  EXPECT_EQ(doc["jobs_printed"], 1) << doc;
  EXPECT_EQ(doc["jobs_failed"], 1) << doc;
  EXPECT_EQ(doc["jobs_queued"], 0) << doc;
  EXPECT_TRUE(IsTime(doc["last_transfer"])) << doc;
  EXPECT_EQ(doc["last_error"], "");

  // The server goes away; the agent waits an hour to reconnect, disconnected.
  (*conn)->Close();
  doc = WaitStatus(status, [](auto& d) { return d["state"] == "disconnected"; });
  EXPECT_EQ(doc["state"], "disconnected") << doc;
  EXPECT_EQ(doc["last_error"], "EOF") << doc;

  agent.Signal(SIGTERM);
  testing_util::ProcResult r = agent.Wait();
  EXPECT_EQ(r.status, 1);
  doc = ReadStatus(status);
  EXPECT_EQ(doc["state"], "stopped") << doc;
  EXPECT_EQ(doc["transfers_received"], kBurst + 2) << doc;
  // Nothing but the status file is left in its folder.
  EXPECT_EQ(testing_util::ListDir(dir / "run"), std::vector<std::string>{"status.json"});
  EXPECT_EQ(r.err.find("status:"), std::string::npos) << r.err;
}

// A status file that cannot be written is said once, and the agent runs on.
TEST(StatusFile, AnUnwritableFolderIsReportedOnce) {
  const auto& certs = testing_util::SharedCerts();
  TempDir dir;
  testing_util::WriteFile(dir / "config.toml",
                          "[server]\naddress = \"127.0.0.1:1\"\nclient_key = \"k\"\n"
                          "reconnect_interval = \"10ms\"\n"
                          "[tls]\ncert_file = \"" +
                              certs.client.cert + "\"\nkey_file = \"" + certs.client.key +
                              "\"\nca_file = \"" + certs.ca_cert +
                              "\"\n[status]\nfile = \"missing/status.json\"\n");
  ChildProcess agent(testing_util::AgentBinary(), {"-config", dir / "config.toml"});
  ASSERT_TRUE(agent.WaitForStderr("reconnecting in 10ms"));
  std::this_thread::sleep_for(200ms);  // many attempts, each a change of last_error at most
  agent.Signal(SIGTERM);
  testing_util::ProcResult r = agent.Wait();
  const std::string line = "status: cannot write \"" + dir.path() + "/missing/status.json\": ";
  const size_t at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(" run: context canceled\n")) << r.err;
}

// With server.prompt_stop, a stop while connected and idle ends the agent without waiting for
// the server's next frame (90 s here, longer than the wait below), and ends it as any stop does:
// a TLS close and nothing else on the wire, the same last line and exit status, "stopped".
TEST(StatusFile, PromptStopWhileConnectedEndsLikeAnyStop) {
  const auto& certs = testing_util::SharedCerts();
  auto server = testing_util::TlsServer::StartDefault();
  ASSERT_TRUE(server) << server.error().message();
  TempDir dir;
  const std::string status = dir / "status.json";
  testing_util::WriteFile(dir / "config.toml",
                          "[server]\naddress = \"" + (*server)->address() +
                              "\"\nclient_key = \"k\"\nprompt_stop = true\n"
                              "[tls]\ncert_file = \"" +
                              certs.client.cert + "\"\nkey_file = \"" + certs.client.key +
                              "\"\nca_file = \"" + certs.ca_cert +
                              "\"\n[status]\nfile = \"status.json\"\n");
  ChildProcess agent(testing_util::AgentBinary(), {"-config", dir / "config.toml"});
  auto conn = (*server)->Accept();
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << agent.Stderr();
  ASSERT_TRUE((*conn)->ReadFrame());
  ASSERT_TRUE((*conn)->WriteFrame(0x02, 1, "welcome"));
  ASSERT_TRUE((*conn)->WriteFrame(0x03, 2));
  auto pong = (*conn)->ReadExactly(10);
  ASSERT_TRUE(pong) << pong.error().message();
  auto doc = WaitStatus(status, [](auto& d) { return d["state"] == "connected"; });
  ASSERT_EQ(doc["state"], "connected") << doc;

  agent.Signal(SIGTERM);
  testing_util::ProcResult r = agent.Wait(30000);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with(" run: context canceled\n")) << r.err;
  EXPECT_EQ(r.err.find("connection lost"), std::string::npos) << r.err;
  EXPECT_EQ(ReadStatus(status)["state"], "stopped");
  auto rest = (*conn)->ReadUntilClose();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "");
}

}  // namespace
