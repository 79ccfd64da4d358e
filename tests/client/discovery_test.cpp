// Printers found in CUPS ([cups] discover), as the server sees them, against a real cupsd.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <map>

#include "client/outbox.h"
#include "connection_fixture.h"
#include "print/cups_status.h"
#include "print/fake_tools.h"
#include "print/helpers.h"
#include "support/cups_server.h"
#include "support/stalled_listener.h"

namespace client_test {
namespace {

using testing_util::CupsServer;

class DiscoveryTest : public ConnectionTest {
 protected:
  void SetUp() override {
    std::string why;
    cups_ = CupsServer::Shared(&why);
    if (!cups_) GTEST_SKIP() << why;
    state_.outbox.ResetForTesting();  // reports are the process's
    ConnectionTest::SetUp();
    // "lab" is in both names, and Color_Lab comes first: only an exact name prints on Lab.
    for (const char* q : {"Color_Lab", "Lab"}) ASSERT_EQ(cups_->AddSavingQueue(q), "");
    print_test::RunTool("lpadmin", {"-p", "Lab", "-D", "Lab, room 3", "-P",
                                    print_test::DataFile("duplex-tray.ppd")});
  }
  void TearDown() override {
    if (cups_) {
      for (const char* q : {"Color_Lab", "Lab", "Lab_New"}) {
        (void)base::process::Run("lpadmin", {"-x", q}, base::process::Output::kDiscard);
      }
    }
  }

  // The printers of the HELLO of an agent started with cfg_, as [id, name, system_name] triples.
  std::vector<std::vector<std::string>> HelloPrinters() {
    state_.printers.reset();  // made from the configuration at start
    auto attempt = StartAttempt();
    auto conn = server_->Accept();
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return {};
    auto hello = (*conn)->ReadFrame();
    EXPECT_TRUE(hello && hello->type == protocol::HELLO);
    (*conn)->Close();
    (void)Wait(attempt);
    std::vector<std::vector<std::string>> out;
    if (!hello) return out;
    const nlohmann::json j = nlohmann::json::parse(hello->payload);
    for (const auto& p : j["printers"]) {
      out.push_back({p["id"].get<std::string>(), p["name"].get<std::string>(),
                     p["system_name"].get<std::string>()});
    }
    return out;
  }

  CupsServer* cups_ = nullptr;
};

TEST_F(DiscoveryTest, HelloListsConfiguredPrintersThenTheQueuesFound) {
  using Printers = std::vector<std::vector<std::string>>;
  const std::vector<std::string> configured = {"p1", "Front desk", "HP_Front"};
  // Off by default: the configured printers alone.
  EXPECT_EQ(HelloPrinters(), Printers{configured});

  cfg_.Cups.Discover = true;
  cfg_.Cups.Include = {"*Lab*"};
  EXPECT_EQ(HelloPrinters(), (Printers{configured,
                                       {"Color_Lab", "Color_Lab", "Color_Lab"},
                                       {"Lab", "Lab, room 3", "Lab"}}));
  cfg_.Cups.Exclude = {"Color*"};
  ASSERT_EQ(cups_->AddSavingQueue("Lab_New"), "");
  EXPECT_EQ(
      HelloPrinters(),
      (Printers{configured, {"Lab", "Lab, room 3", "Lab"}, {"Lab_New", "Lab_New", "Lab_New"}}));
  // A configured printer that resolves to a queue keeps it: the queue is not listed twice.
  cfg_.Printers[0].SystemName = "lab_new";
  EXPECT_EQ(HelloPrinters(),
            (Printers{{"p1", "Front desk", "lab_new"}, {"Lab", "Lab, room 3", "Lab"}}));
}

TEST_F(DiscoveryTest, AFoundPrinterPrintsOnItsOwnQueueByName) {
  cfg_.Cups.Discover = true;
  auto attempt = StartAttempt();
  auto conn = AcceptAndGreet();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->WriteFrame(protocol::TRANSFER_META, 1, MetaJson("u1", "a.pdf", true, 1, "Lab")));
  ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_CHUNK, 2, "%PDF"));
  ASSERT_TRUE(conn->WriteFrame(protocol::TRANSFER_COMPLETE, 3, Sha256("%PDF")));
  EXPECT_EQ(*conn->ReadExactly(10), FrameBytes(protocol::TRANSFER_ACK, 3, ""));
  ExpectPong(*conn, 4);
  conn->Close();
  (void)Wait(attempt);
  std::vector<print::Job> jobs;
  for (int i = 0; i < 200 && (jobs = Jobs()).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].SystemName, "Lab");
  EXPECT_TRUE(jobs[0].ExactQueue);
  EXPECT_EQ(jobs[0].PrinterID, "Lab");
  EXPECT_EQ(log_.Count("client: printer_id=\"Lab\" not found in config — using default \"p1\""),
            0u);
}

// A server that offers printer_details: AGENT_INFO says so, a PRINTERS frame follows with every
// printer and what it can do, and another one each time the set changes.
TEST_F(DiscoveryTest, PrinterDetailsAfterAgentInfoAndAfterEachChange) {
  client::Timeouts t;
  t.printers_look = 50ms;
  client::ScopedTimeoutsForTesting timeouts(t);
  cfg_.Printers[0].SystemName = "office";
  cfg_.Cups.Discover = true;
  cfg_.Cups.Include = {"Lab*"};
  auto attempt = StartAttempt();
  auto conn = server_->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_EQ((*conn)->ReadFrame()->type, protocol::HELLO);
  ASSERT_TRUE((*conn)->WriteFrame(protocol::HELLO_ACK, 1,
                                  R"({"extensions":["printer_details","x-later"]})"));
  auto info = (*conn)->ReadFrame();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->type, protocol::AGENT_INFO);
  EXPECT_EQ(nlohmann::json::parse(info->payload)["extensions"],
            nlohmann::json::array({"printer_details"}));

  auto next_printers = [&]() -> nlohmann::json {
    auto f = (*conn)->ReadFrame();
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return {};
    EXPECT_EQ(f->type, protocol::PRINTERS);
    EXPECT_EQ(f->seq, 0u);
    return nlohmann::json::parse(f->payload, nullptr, false);
  };
  nlohmann::json first = next_printers();
  ASSERT_EQ(first["printers"].size(), 2u) << first.dump();
  const nlohmann::json& desk = first["printers"][0];
  EXPECT_EQ(desk["id"], "p1");
  EXPECT_EQ(desk["queue"], CupsServer::kOffice);
  EXPECT_EQ(desk["source"], "config");
  EXPECT_EQ(desk["default"], true);
  EXPECT_TRUE(desk["capabilities"].contains("copies")) << desk.dump();
  const nlohmann::json& lab = first["printers"][1];
  EXPECT_EQ(lab["id"], "Lab");
  EXPECT_EQ(lab["name"], "Lab, room 3");
  EXPECT_EQ(lab["source"], "cups");
  EXPECT_EQ(lab["default"], false);

  // A queue added while connected: a new list, without a reconnection.
  const auto added = std::chrono::steady_clock::now();
  ASSERT_EQ(cups_->AddSavingQueue("Lab_New"), "");
  nlohmann::json second = next_printers();
  ASSERT_EQ(second["printers"].size(), 3u) << second.dump();
  EXPECT_EQ(second["printers"][2]["id"], "Lab_New");
  std::cout << "a queue added reached the server after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - added)
                   .count()
            << " ms (looks every 50 ms here)\n";
  ExpectPong(**conn, 7);
  (*conn)->Close();
  (void)Wait(attempt);
}

// A CUPS that takes connections and never answers: the agent connects all the same (each
// question is bounded), the server hears of the configured printers, and frames are answered at
// once while the watcher waits for CUPS on its own thread.
TEST_F(DiscoveryTest, ACupsThatHangsDisturbsNothing) {
  client::Timeouts t;
  t.printers_look = 50ms;
  client::ScopedTimeoutsForTesting timeouts(t);
  print::ScopedCupsQueryLimitsForTesting limits({300ms});
  testing_util::SilentListener silent;
  print_test::ScopedEnv env("CUPS_SERVER", silent.path());
  cfg_.Cups.Discover = true;
  auto attempt = StartAttempt();
  auto conn = server_->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  auto hello = (*conn)->ReadFrame();
  ASSERT_TRUE(hello && hello->type == protocol::HELLO);
  EXPECT_EQ(nlohmann::json::parse(hello->payload)["printers"].size(), 1u);
  ASSERT_TRUE((*conn)->WriteFrame(protocol::HELLO_ACK, 1, R"({"extensions":["printer_details"]})"));
  ASSERT_EQ((*conn)->ReadFrame()->type, protocol::AGENT_INFO);
  auto printers = (*conn)->ReadFrame();
  ASSERT_TRUE(printers && printers->type == protocol::PRINTERS);
  EXPECT_EQ(nlohmann::json::parse(printers->payload)["printers"][0]["queue"], "");
  // Frames are answered while the watcher keeps asking the silent CUPS.
  const int before = silent.Accepted();
  for (uint32_t seq = 10; seq < 15; ++seq) {
    ExpectPong(**conn, seq);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(silent.Accepted(), before) << "the watcher did not look again";
  (*conn)->Close();
  (void)Wait(attempt);
}

// With printer reports, the printers found in CUPS are reported too, each on its own queue.
TEST_F(DiscoveryTest, PrinterReportsCoverThePrintersFound) {
  cfg_.Cups.Discover = true;
  cfg_.Cups.Include = {"Lab"};
  auto attempt = StartAttempt();
  auto conn = server_->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_EQ((*conn)->ReadFrame()->type, protocol::HELLO);
  ASSERT_TRUE((*conn)->WriteFrame(protocol::HELLO_ACK, 1, R"({"extensions":["printer_status"]})"));
  ASSERT_EQ((*conn)->ReadFrame()->type, protocol::AGENT_INFO);
  std::map<std::string, std::string> queues;  // printer_id -> queue
  while (queues.size() < 2) {
    auto f = (*conn)->ReadFrame();
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->type, protocol::PRINTER_STATUS);
    auto j = nlohmann::json::parse(f->payload);
    queues[j["printer_id"]] = j["queue"];
  }
  EXPECT_EQ(queues["Lab"], "Lab");  // not Color_Lab, whose name holds it too
  (*conn)->Close();
  (void)Wait(attempt);
}

// On a connection with printer details, a META's options are checked against the printer: what
// it offers goes to lp, the rest is dropped and reported; with fidelity, nothing prints.
TEST_F(DiscoveryTest, JobOptionsAreCheckedAgainstThePrinter) {
  cfg_.Cups.Discover = true;
  cfg_.Cups.Include = {"Lab"};
  auto attempt = StartAttempt();
  auto conn = server_->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_EQ((*conn)->ReadFrame()->type, protocol::HELLO);
  ASSERT_TRUE((*conn)->WriteFrame(protocol::HELLO_ACK, 1,
                                  R"({"extensions":["job_status","printer_details"]})"));
  ASSERT_EQ((*conn)->ReadFrame()->type, protocol::AGENT_INFO);
  ASSERT_EQ((*conn)->ReadFrame()->type, protocol::PRINTERS);

  auto send = [&](const std::string& uuid, const std::string& options, uint32_t seq) {
    std::string meta = MetaJson(uuid, "a.pdf", true, 4, "Lab");
    meta.insert(meta.size() - 1, ",\"options\":" + options);
    ASSERT_TRUE((*conn)->WriteFrame(protocol::TRANSFER_META, seq, meta));
    ASSERT_TRUE((*conn)->WriteFrame(protocol::TRANSFER_CHUNK, seq + 1, "%PDF"));
    ASSERT_TRUE((*conn)->WriteFrame(protocol::TRANSFER_COMPLETE, seq + 2, Sha256("%PDF")));
  };
  // Reports of the job until one with `state`.
  auto report_with = [&](const std::string& state) {
    for (int i = 0; i < 10; ++i) {
      auto f = (*conn)->ReadFrame();
      if (!f) break;
      if (f->type != protocol::JOB_STATUS) continue;
      EXPECT_TRUE((*conn)->WriteFrame(protocol::JOB_STATUS_ACK, f->seq));
      auto j = nlohmann::json::parse(f->payload);
      if (j["state"] == state) return j;
    }
    return nlohmann::json();
  };

  // Checked by the worker, as it prints: the reports from then on name what was dropped.
  send("u1", R"({"sides":"two-sided-short-edge","media-source":"tray-9","x-staple":"yes"})", 1);
  nlohmann::json queued = report_with("queued");
  EXPECT_FALSE(queued.contains("ignored_options")) << queued.dump();
  nlohmann::json handed = report_with("submitted");  // the test's printer hands it on
  EXPECT_EQ(handed["ignored_options"], nlohmann::json::array({"media-source", "x-staple"}))
      << handed.dump();
  std::vector<print::Job> jobs;
  for (int i = 0; i < 200 && (jobs = Jobs()).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Options, (std::vector<std::string>{"-o", "sides=two-sided-short-edge"}));
  EXPECT_EQ(LogLines("print: options ignored for transfer u1: ").size(), 1u);

  send("u2",
       R"({"sides":"two-sided-short-edge","media-source":"tray-9",)"
       R"("ipp-attribute-fidelity":true})",
       4);
  nlohmann::json failed = report_with("failed");
  const std::string error = failed.value("error", "");
  EXPECT_NE(error.find("media-source"), std::string::npos) << error;
  EXPECT_NE(error.find("tray-9"), std::string::npos) << error;
  EXPECT_NE(error.find("tray-2"), std::string::npos) << error;  // what it supports
  EXPECT_EQ(LogLines("print: error printing to \"Lab\": " + error).size(), 1u);
  EXPECT_EQ(Jobs().size(), 1u);
  (*conn)->Close();
  (void)Wait(attempt);
}

}  // namespace
}  // namespace client_test
