// The print-agent-doctor program as an administrator runs it, including the example on the
// troubleshooting page (docs/troubleshooting.md), run here exactly as shown there.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "doctor/report.h"
#include "support/cups_server.h"
#include "support/test_util.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ProcResult;
using testing_util::RunOptions;
using testing_util::TempDir;
using testing_util::WriteFile;

// Runs the program as a process of its own, so the tests see what a shell would: the exit status,
// standard output and standard error. RunOptions sets the working folder or the environment where
// a test needs one.
ProcResult Doctor(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return testing_util::RunProgram(PA_DOCTOR_BINARY, args, options);
}

// Replaces each occurrence from left to right and steps past the text just put in, so `to` may
// contain `from` without being replaced again. `from` must not be empty: an empty string is found
// at every position and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// getline drops the line ends, and a final newline adds no empty last element: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "FAIL  client key  ..." -> {"FAIL", "client key"}; the name ends at the column gap.
std::pair<std::string, std::string> LevelAndName(const std::string& line) {
  // In "FAIL  client key  ..." the level is the first 4 characters, the name starts at 6 and ends
  // at 16, where two spaces follow each other. The single space inside "client key" does not end
  // it. A line without a column gap after the name gives the rest of the line.
  std::string level = line.substr(0, line.find(' '));
  size_t start = line.find_first_not_of(' ', level.size());
  size_t end = line.find("  ", start);
  return {level, line.substr(start, end - start)};
}

TEST(DoctorCli, CommandLine) {
  ProcResult help = Doctor({"-h"});
  EXPECT_EQ(help.status, 0);
  // The whole text is compared, with the tab and the spaces of each line, so a flag that is added
  // or reworded has to be changed here too.
  EXPECT_EQ(help.err, std::string("Usage of ") + PA_DOCTOR_BINARY +
                          ":\n"
                          "  -config string\n"
                          "    \tpath to config.toml (default \"config.toml\")\n"
                          "  -json\n"
                          "    \tprint the results as one JSON object\n"
                          "  -no-network\n"
                          "    \tdo not contact the server\n"
                          "  -user string\n"
                          "    \tas root, check this user's agent (default: the system-wide one, "
                          "else the console user's)\n"
                          "  -version\n"
                          "    \tprint the version and exit\n");

  // The version that the agent of the same build reports, alone; nothing is checked.
  ProcResult version = Doctor({"-version", "-config", "/nonexistent/config.toml"});
  // Status 0 although the -config path does not exist: -version is answered before a configuration
  // is loaded.
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string(PA_VERSION) + "\n");
  EXPECT_EQ(version.err, "");

  ProcResult stranger = Doctor({"-user", "no-such-user-here", "-no-network"});
  // Status 2 is for a command line that cannot be carried out; a check that fails gives 1, as the
  // missing configuration below does.
  EXPECT_EQ(stranger.status, 2);
  EXPECT_EQ(stranger.err, "-user no-such-user-here: no such user\n");

  ProcResult bad = Doctor({"-network"});
  EXPECT_EQ(bad.status, 2);
  // Only the first line of standard error is compared, so whatever follows the message is left
  // open.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "flag provided but not defined: -network");
  EXPECT_EQ(bad.out, "");

  // A configuration that does not load: the loader's message, as JSON here, and status 1.
  TempDir dir;
  RunOptions in_dir;
  // Without -config the default "config.toml" is looked up in the working folder, and this one is
  // new and empty.
  in_dir.cwd = dir.path();
  ProcResult missing = Doctor({"-json", "-no-network"}, in_dir);
  EXPECT_EQ(missing.status, 1);
  // With exceptions turned off, text that is not JSON gives a discarded value. The assertion below
  // then fails and prints that text, where a throw would hide it.
  auto doc = nlohmann::json::parse(missing.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << missing.out;
  EXPECT_EQ(doc["version"], PA_VERSION);
  EXPECT_EQ(doc["host"], doctor::HostName());
  EXPECT_FALSE(doc["host"].get<std::string>().empty());
  const nlohmann::json& json = doc["checks"];
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["check"], "config");
  EXPECT_EQ(json[0]["status"], "FAIL");
  const std::string where = json[0]["found"];
  // "config: read " is 13 characters long. The folder after it changes with each run, so only the
  // end of the quoted path is looked for.
  EXPECT_EQ(where.substr(0, 13), "config: read ");
  EXPECT_NE(where.find("/config.toml\": open "), std::string::npos) << where;
}

// The doctor beside a running agent whose client certificate expires in 5 days, then after the
// agent was killed (its status file still says "connected").
TEST(DoctorCli, TheRunningAgentAndAStalePid) {
  TempDir dir;
  testing_util::CertAuthority ca("Fleet CA");
  testing_util::CertOptions server_cert;
  server_cert.common_name = "127.0.0.1";
  server_cert.ip_addresses = {"127.0.0.1"};
  testing_util::CertOptions client_cert;
  client_cert.common_name = "ws-5";
  client_cert.server_auth = false;
  client_cert.client_auth = true;
  // An offset from now. A little time passes before the doctor looks, so slightly less than 5 full
  // days can be left, and the text below may say 4 or 5.
  client_cert.not_after = std::chrono::hours(24 * 5);
  const testing_util::PemPair server_pair = ca.Issue(server_cert);
  const testing_util::PemPair client_pair = ca.Issue(client_cert);
  WriteFile(dir / "ca.pem", ca.cert_pem());
  WriteFile(dir / "server.pem", server_pair.cert);
  WriteFile(dir / "server.key", server_pair.key, 0600);
  WriteFile(dir / "client.pem", client_pair.cert);
  WriteFile(dir / "client.key", client_pair.key, 0600);
  testing_util::TlsServerOptions so;
  so.cert_file = dir / "server.pem";
  so.key_file = dir / "server.key";
  so.client_ca_file = dir / "ca.pem";
  auto server = testing_util::TlsServer::Start(so);
  ASSERT_TRUE(server) << server.error().message();

  // The file names are relative and belong to the configuration's folder: the certificates were
  // written there, and status.json is read from there below.
  WriteFile(
      dir / "config.toml",
      "[server]\naddress = \"" + (*server)->address() +
          "\"\nclient_key = \"ws-5\"\n"
          "[tls]\ncert_file = \"client.pem\"\nkey_file = \"client.key\"\nca_file = \"ca.pem\"\n"
          "[storage]\ntemp_dir = \"spool\"\n[status]\nfile = \"status.json\"\n");
  testing_util::ChildProcess agent(testing_util::AgentBinary(), {"-config", dir / "config.toml"});
  auto conn = (*server)->Accept();
  ASSERT_TRUE(conn) << conn.error().message() << agent.Stderr();
  ASSERT_TRUE((*conn)->ReadFrame());
  ASSERT_TRUE((*conn)->WriteFrame(0x02, 1));
  ASSERT_TRUE((*conn)->WriteFrame(0x03, 2));  // answered once the agent is in its read loop
  ASSERT_TRUE((*conn)->ReadFrame());

  // Runs the doctor afresh and indexes its checks by name. Output that is not a JSON object gives
  // an empty map, which the expectations on "status" then report. The private HOME keeps the
  // launch agents of whoever runs the test out of the result.
  auto agent_checks = [&] {
    RunOptions env;
    env.env["HOME"] = dir / "home";
    ProcResult r = Doctor({"-config", dir / "config.toml", "-no-network", "-json"}, env);
    std::map<std::string, nlohmann::json> by_name;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (doc.is_object()) {
      for (const auto& c : doc["checks"]) by_name[c["check"]] = c;
    }
    return by_name;
  };
  const std::string pid = std::to_string(agent.pid());
  auto checks = agent_checks();
  EXPECT_EQ(checks["agent"]["status"], "ok") << checks["agent"];
  const std::string running = "running (pid " + pid + "), connected to " + (*server)->address();
  // Compared as a prefix, since the text goes on with details that differ from run to run.
  EXPECT_EQ(checks["agent"]["found"].get<std::string>().substr(0, running.size()), running);
  EXPECT_EQ(checks["agent certificate"]["status"], "warn");
  const std::string found = checks["agent certificate"]["found"];
  EXPECT_TRUE(found.starts_with("the running agent's client certificate expires in 4 days") ||
              found.starts_with("the running agent's client certificate expires in 5 days"))
      << found;
  // The status file carries the same date.
  auto status = nlohmann::json::parse(testing_util::ReadFile(dir / "status.json"));
  // The first 10 characters of the timestamp are its date, YYYY-MM-DD.
  EXPECT_NE(found.find(status["cert_expires"].get<std::string>().substr(0, 10)), std::string::npos);

  // SIGKILL cannot be caught, so the agent has no chance to write "stopped" to its status file.
  // Wait then reaps it: until that is done a dead child keeps its pid, and the pid would still
  // seem to exist.
  agent.Signal(SIGKILL);
  agent.Wait();
  checks = agent_checks();
  EXPECT_EQ(checks["agent"]["status"], "warn");
  // "not running: pid " has 17 characters and " is" has 3, hence 20 plus the digits of the pid.
  EXPECT_EQ(checks["agent"]["found"].get<std::string>().substr(0, 20 + pid.size()),
            "not running: pid " + pid + " is")
      << checks["agent"];
  // count, unlike operator[], does not add the name it looks for.
  EXPECT_EQ(checks.count("agent certificate"), 0u);
}

// The troubleshooting page's example: a configuration with three problems (an encrypted key, a
// client certificate that does not allow client authentication, a log folder that does not exist).
TEST(DoctorCli, TheTroubleshootingPageExample) {
  std::string why;
  if (!testing_util::CupsServer::Shared(&why)) GTEST_SKIP() << why;

  std::ifstream page(std::string(PA_SOURCE_DIR) + "/docs/troubleshooting.md");
  std::stringstream text;
  text << page.rdbuf();
  std::vector<std::string> lines = Lines(text.str());
  const std::string command =
      "$ print-agent-doctor -config /etc/print-agent/config.toml -no-network";
  // The command must stand on the page as a line of exactly this text. The lines after it, up to
  // "$ echo $?", are the expected output, and the line after that is the expected exit status.
  auto at = std::find(lines.begin(), lines.end(), command);
  ASSERT_NE(at, lines.end()) << "docs/troubleshooting.md shows no: " << command;
  std::vector<std::string> shown;
  for (++at; at != lines.end() && *at != "$ echo $?"; ++at) shown.push_back(*at);
  ASSERT_NE(at, lines.end());
  const int shown_status = std::stoi(*(at + 1));

  // The folder of the page's example, here in a temp folder.
  TempDir tmp;
  char real[PATH_MAX];
  // The path without symbolic links, so that the text the doctor prints can be matched when the
  // folder is put back to the page's name below.
  const std::string dir = ::realpath(tmp.path().c_str(), real) ? real : tmp.path();
  ASSERT_TRUE(base::files::MkdirAll(dir + "/certs", 0755));
  testing_util::CertAuthority ca("Example CA");
  testing_util::CertOptions o;
  o.common_name = "ws-42";
  // The second problem of the example: the certificate is valid, but only for a server.
  o.server_auth = true;
  o.client_auth = false;
  testing_util::PemPair client = ca.Issue(o);
  WriteFile(dir + "/certs/ca.pem", ca.cert_pem());
  WriteFile(dir + "/certs/client.pem", client.cert);
  {
    BIO* in = BIO_new_mem_buf(client.key.data(), static_cast<int>(client.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    // The first problem: the key is written again as encrypted PKCS#8. 6 is the length of the pass
    // phrase without its terminating zero.
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr),
              1);
    char* data = nullptr;
    // `data` points into memory that belongs to `out`, so it is copied into a string before
    // BIO_free.
    long n = BIO_get_mem_data(out, &data);
    WriteFile(dir + "/certs/client.key", std::string(data, static_cast<size_t>(n)), 0600);
    BIO_free(out);
    EVP_PKEY_free(key);
    BIO_free(in);
  }
  // The third problem: the log file is to go to logs/, a folder that is not created above.
  WriteFile(dir + "/config.toml",
            "[server]\naddress = \"print.example.com:7443\"\nclient_key = \"ws-42\"\n"
            "[tls]\ncert_dir = \"certs\"\ncert_file = \"client.pem\"\nkey_file = \"client.key\"\n"
            "ca_file = \"ca.pem\"\n"
            "[storage]\ntemp_dir = \"spool\"\n"
            "[logging]\nlog_file = \"logs/print-agent.log\"\n"
            "[[printers]]\nid = \"office\"\nsystem_name = \"Office\"\n");

  std::vector<std::string> args;
  // Splits the page's own command at white space into -config, the path and -no-network. There is
  // no shell quoting here, so the temp folder's path must not contain a space.
  std::istringstream words(
      Replace(command.substr(strlen("$ print-agent-doctor ")), "/etc/print-agent", dir));
  for (std::string w; words >> w;) args.push_back(w);
  RunOptions env;
  env.env["HOME"] = dir + "/home";
  ProcResult r = Doctor(args, env);
  // The reverse replacement, so the output can be compared with the page's text.
  const std::string actual = Replace(r.out, dir, "/etc/print-agent");
  SCOPED_TRACE("actual output:\n" + actual);
  EXPECT_EQ(r.status, shown_status);

  // Every warning and failure exactly as shown, and the same checks in the same order; the ok
  // lines' details (expiry dates, program paths) depend on the day and the machine.
  std::vector<std::string> got = Lines(actual);
  // An assertion, because the loop below uses one index for both lists.
  ASSERT_EQ(got.size(), shown.size());
  EXPECT_EQ(got[0].substr(0, got[0].find(' ')), "print-agent-doctor");
  // The first line is compared from ": " on, which leaves out the version in front of it.
  EXPECT_EQ(got[0].substr(got[0].find(": ")), shown[0].substr(shown[0].find(": ")));
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(LevelAndName(got[i]), LevelAndName(shown[i]));
    if (LevelAndName(shown[i]).first != "ok") {
      EXPECT_EQ(got[i], shown[i]);
    }
  }
}

}  // namespace
