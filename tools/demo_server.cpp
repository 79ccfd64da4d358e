// print-agent-demo-server: a small print server for trying an agent out and for tests. It is a
// demo and a test aid, not a production server: it serves one agent at a time and pushes the
// same files to every agent that connects.
//
// For every agent that connects it reads HELLO and logs the printers, answers HELLO_ACK (asking
// for job and printer reports), pushes each FILE (to be printed or saved), waits for each
// TRANSFER_ACK, then sends a PING whenever the agent has been quiet for the ping interval, until
// the agent goes away. Every report is logged on a line of its own, and every job report is
// acknowledged. Certificates for both sides are created in the certificate folder on first use
// and reused afterwards, laid out as docs/certificates.md recommends: one CA that agents trust
// for the server (ca.pem; its key is not kept), and a separate CA that issues the agents'
// certificates (client-ca.pem, client-ca.key), which the server trusts for clients. With that
// issuing CA the server also offers certificate renewal and signs the agent's requests, and it
// enrols an agent that connects with the bootstrap certificate (client.pem): CERT_RENEW_NOW,
// and nothing else on that connection. PA_DEMO_CERT_LIFETIME (a duration such as "3h") sets how
// long the certificates it issues last. A folder made by an older demo server, with one CA and
// its key (ca.key), is used as it is: that CA then issues the agents' certificates.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/files.h"
#include "base/text.h"
#include "net/identity.h"
#include "protocol/frame.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ServerConn;
using namespace std::chrono_literals;

// The largest payload a frame may carry.
constexpr size_t kChunkSize = protocol::kMaxPayload;
constexpr auto kReplyTimeout = 10s;  // for HELLO and PONG
constexpr auto kAckTimeout = 120s;   // the agent acknowledges once the file is on its disk

constexpr const char* kUsage =
    R"(usage: print-agent-demo-server [-listen host:port] [-certs DIR] [-ping DURATION]
                               [[-save | -print PRINTER_ID [-copies N] [-options JSON]]
                                FILE...]...

A demo print server for trying print-agent out and for testing it. It is not a
production server: it serves one agent at a time and pushes the same files to
every agent that connects.

  -listen host:port   where to listen (default 127.0.0.1:7443; port 0 picks a free
                      port, ":port" listens on every IPv4 address)
  -certs DIR          certificate folder (default "certs"). Created when it holds
                      none of the files: a CA for the server (ca.pem, which the
                      agent trusts), the server's certificate (server.pem,
                      server.key), a separate CA that issues the agents'
                      certificates (client-ca.pem, client-ca.key), and a
                      bootstrap certificate for the agent (client.pem,
                      client.key). Reused when it holds all of them.
  -ping DURATION      PING the agent after this long without a frame (default 5s)
  -print PRINTER_ID   push the FILEs that follow for printing on this printer id
  -copies N           copies for the print FILEs that follow (default 1; below 1
                      lets the agent use the printer's configured number)
  -options JSON       job options for the print FILEs that follow, a JSON object
                      in IPP's names: '{"sides":"two-sided-long-edge"}' (sent in
                      TRANSFER_META's "options"; an agent that did not confirm
                      printer_details ignores them)
  -save               push the FILEs that follow to be saved (the default)

Asks every agent for job and printer reports and for printer details, and
acknowledges each job report.
With the issuing CA's key in the certificate folder, also offers certificate
renewal and signs the agents' requests. An agent on the bootstrap certificate is
enrolled: asked to renew at once (CERT_RENEW_NOW) and sent nothing else, so that
its next connection, on a certificate of its own, gets the files.
PA_DEMO_CERT_LIFETIME (at least 2h, default 365 days) is how long the client
certificates it makes last.
Logs to standard error: each HELLO with its printers, each TRANSFER_ACK with its
sequence number, each PONG, each report, and each disconnect. Stop it with Ctrl-C.
)";

struct Push {
  std::string path;
  bool print = false;
  std::string printer_id;
  long long copies = 1;
  std::string options;  // a JSON object's text, or ""
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 7443;
  std::string certs = "certs";
  std::chrono::nanoseconds ping = 5s;
  std::vector<Push> files;
  std::chrono::seconds cert_lifetime = std::chrono::hours(24 * 365);  // PA_DEMO_CERT_LIFETIME
  std::optional<testing_util::CertAuthority> ca;  // when it may sign renewal requests
  std::string client_ca_file;                     // the CA file it trusts for clients
  std::string bootstrap_serial;                   // client.pem's serial: enrol, nothing else
};

[[noreturn]] void UsageError(const std::string& problem) {
  std::fprintf(stderr, "print-agent-demo-server: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

void Say(const std::string& line) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::string out = fmt::format("{} {}\n", stamp, line);
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

bool ParseInt(std::string_view text, long long min, long long max, long long* out) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

// "host:port", "[v6]:port" or ":port". The host must be an IP address or localhost.
void ParseListen(const std::string& text, Options* o) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) UsageError("-listen wants host:port, got " + text);
  std::string host = text.substr(0, colon);
  long long port = 0;
  if (!ParseInt(std::string_view(text).substr(colon + 1), 0, 65535, &port)) {
    UsageError("-listen: bad port in " + text);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  o->host = host;
  o->port = static_cast<int>(port);
}

Options Parse(int argc, char** argv) {
  Options o;
  Push next;  // what the next FILE becomes
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 2 && a.starts_with("--")) a.erase(0, 1);
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError("flag needs an argument: " + a);
      return argv[++i];
    };
    if (a == "-h" || a == "-help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "-listen") {
      ParseListen(value(), &o);
    } else if (a == "-certs") {
      o.certs = value();
      if (o.certs.empty()) UsageError("-certs wants a folder");
    } else if (a == "-ping") {
      std::string v = value();
      auto d = base::ParseDuration(v);
      if (!d || *d < 1ms) UsageError("-ping wants a duration of at least 1ms, got " + v);
      o.ping = *d;
    } else if (a == "-print") {
      next.print = true;
      next.printer_id = value();
    } else if (a == "-copies") {
      std::string v = value();
      if (!ParseInt(v, INT64_MIN, INT64_MAX, &next.copies)) UsageError("-copies: bad number " + v);
    } else if (a == "-options") {
      std::string v = value();
      auto j = nlohmann::json::parse(v, nullptr, false);
      if (j.is_discarded() || !j.is_object()) UsageError("-options wants a JSON object, got " + v);
      next.options = j.dump();
    } else if (a == "-save") {
      next.print = false;
      next.printer_id.clear();
      next.options.clear();
    } else if (a.size() > 1 && a[0] == '-') {
      UsageError("unknown flag " + a);
    } else {
      if (::access(a.c_str(), R_OK) != 0) UsageError("cannot read " + a);
      next.path = a;
      o.files.push_back(next);
    }
  }
  return o;
}

// ---- certificates ----

const char* const kCertFiles[] = {"ca.pem", "server.pem", "server.key", "client.pem", "client.key"};

bool IsIpAddress(const std::string& host) {
  return host.find_first_not_of("0123456789.") == std::string::npos ||
         host.find(':') != std::string::npos;
}

// How far before now a certificate of `lifetime` starts: some room for the agent's clock, but
// little enough of a short lifetime that the agent's renewal point is still ahead.
std::chrono::seconds Backdated(std::chrono::seconds lifetime) {
  return -std::min<std::chrono::seconds>(std::chrono::minutes(1), lifetime / 10);
}

// The CA that issues the agents' certificates (client-ca.pem and client-ca.key; in a folder of
// an older demo server, the one CA, ca.pem and ca.key), the file the server trusts for clients,
// and the bootstrap certificate's serial.
void LoadCa(Options& o) {
  const bool separate = ::access((o.certs + "/client-ca.pem").c_str(), F_OK) == 0;
  const std::string name = separate ? "client-ca" : "ca";
  o.client_ca_file = o.certs + "/" + name + ".pem";
  if (auto bootstrap = base::files::ReadFile(o.certs + "/client.pem")) {
    if (auto info = net::ReadCertificateInfo(*bootstrap)) o.bootstrap_serial = info->serial;
  }
  auto cert = base::files::ReadFile(o.client_ca_file);
  auto key = base::files::ReadFile(o.certs + "/" + name + ".key");
  if (!key) {
    Say("no " + name + ".key in " + o.certs + ": certificate renewal is not offered");
    return;
  }
  if (cert) o.ca = testing_util::CertAuthority::FromPem(*cert, *key);
  if (!o.ca) Say(name + ".key does not fit " + name + ".pem: certificate renewal is not offered");
}

// Reuses a complete set, creates one in a folder that holds none, refuses a partial set.
bool PrepareCerts(Options& o) {
  std::vector<std::string> missing;
  for (const char* name : kCertFiles) {
    struct stat st {};
    if (::stat((o.certs + "/" + name).c_str(), &st) != 0) missing.push_back(name);
  }
  if (missing.empty()) {
    Say("using the certificates in " + o.certs);
    LoadCa(o);
    return true;
  }
  if (missing.size() != std::size(kCertFiles)) {
    std::string names;
    for (const auto& m : missing) names += " " + m;
    Say(fmt::format(
        "{} holds only part of a certificate set (missing:{}); remove it or complete it", o.certs,
        names));
    return false;
  }
  if (auto st = base::files::MkdirAll(o.certs, 0700); !st) {
    Say(fmt::format("cannot create {}: {}", o.certs, st.error().message()));
    return false;
  }
  // The server's CA signs the server's certificate and nothing else; its key is not kept, so
  // that nothing on the server can issue a certificate agents would take for the server's.
  testing_util::CertAuthority server_ca("print-agent demo CA");
  testing_util::CertAuthority client_ca("print-agent demo client CA");
  testing_util::CertOptions server;
  server.common_name = "print-agent demo server";
  server.dns_names = {"localhost"};
  server.ip_addresses = {"127.0.0.1", "::1"};
  if (o.host != "127.0.0.1" && o.host != "::1" && o.host != "0.0.0.0" && o.host != "::") {
    (IsIpAddress(o.host) ? server.ip_addresses : server.dns_names).push_back(o.host);
  }
  testing_util::CertOptions client;
  client.common_name = "print-agent demo bootstrap";
  client.server_auth = false;
  client.client_auth = true;
  client.not_before = Backdated(o.cert_lifetime);
  client.not_after = o.cert_lifetime;
  testing_util::PemPair s = server_ca.Issue(server), c = client_ca.Issue(client);
  testing_util::WritePem(o.certs + "/ca.pem", server_ca.cert_pem());
  testing_util::WritePem(o.certs + "/server.pem", s.cert);
  testing_util::WritePem(o.certs + "/server.key", s.key);
  testing_util::WritePem(o.certs + "/client-ca.pem", client_ca.cert_pem());
  testing_util::WritePem(o.certs + "/client-ca.key", client_ca.key_pem());
  testing_util::WritePem(o.certs + "/client.pem", c.cert);
  testing_util::WritePem(o.certs + "/client.key", c.key);
  Say("created a CA for the server, a CA for the agents, and a bootstrap certificate in " +
      o.certs + " (the agent needs ca.pem, client.pem and client.key)");
  LoadCa(o);
  return true;
}

// ---- one connection ----

std::string NewUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "demo";
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string MimeType(const std::string& name) {
  std::string lower = base::text::AsciiLower(name);
  auto ends = [&](std::string_view ext) { return lower.ends_with(ext); };
  if (ends(".pdf")) return "application/pdf";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".docx")) {
    return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  }
  if (ends(".doc")) return "application/msword";
  if (ends(".txt") || ends(".md") || ends(".toml")) return "text/plain";
  return "application/octet-stream";
}

std::string TypeName(uint8_t type) {
  switch (type) {
    case protocol::HELLO:
      return "HELLO";
    case protocol::PONG:
      return "PONG";
    case protocol::TRANSFER_ACK:
      return "TRANSFER_ACK";
    case protocol::ERROR:
      return "ERROR";
    case protocol::AGENT_INFO:
      return "AGENT_INFO";
    case protocol::JOB_STATUS:
      return "JOB_STATUS";
    case protocol::PRINTER_STATUS:
      return "PRINTER_STATUS";
    case protocol::PRINTERS:
      return "PRINTERS";
    default:
      return fmt::format("type 0x{:02X}", type);
  }
}

// Why a connection ended, for the disconnect line.
std::string Reason(const base::Error& e) {
  if (e.kind() == base::ErrorKind::kEndOfStream) return "connection closed";
  return e.message();
}

class Session {
 public:
  Session(ServerConn& conn, const Options& o) : conn_(conn), o_(o) {}

  // Serves the agent until it goes away; returns why.
  std::string Run() {
    auto hello = conn_.ReadFrame(kReplyTimeout);
    if (!hello) return "no HELLO: " + Reason(hello.error());
    if (hello->type != protocol::HELLO) return "expected HELLO, got " + TypeName(hello->type);
    LogHello(*hello);
    if (auto st = conn_.WriteFrame(protocol::HELLO_ACK, hello->seq,
                                   o_.ca ? kAskForReportsAndRenewal : kAskForReports);
        !st) {
      return Reason(st.error());
    }
    // A connection on the bootstrap certificate may enrol and do nothing else.
    const bool enrol =
        o_.ca && !o_.bootstrap_serial.empty() && conn_.PeerSerial() == o_.bootstrap_serial;
    if (enrol) {
      Say("bootstrap certificate: CERT_RENEW_NOW, no files until the agent has its own");
      if (auto st = conn_.WriteFrame(protocol::CERT_RENEW_NOW, 0); !st) return Reason(st.error());
    }
    for (const Push& p : enrol ? std::vector<Push>{} : o_.files) {
      if (std::string why = Send(p); !why.empty()) return why;
    }
    for (;;) {
      // Quiet for the ping interval: PING. An agent sends nothing unasked, so anything that
      // arrives meanwhile is logged and otherwise ignored.
      auto idle = ReadFrame(std::chrono::duration_cast<testing_util::Timeout>(o_.ping));
      if (idle) {
        Say(fmt::format("unexpected {} (sequence number {})", TypeName(idle->type), idle->seq));
        continue;
      }
      if (idle.error().kind() != base::ErrorKind::kTimeout) return Reason(idle.error());
      uint32_t seq = next_seq_++;
      if (auto st = conn_.WriteFrame(protocol::PING, seq); !st) return Reason(st.error());
      auto pong = ReadFrame(kReplyTimeout);
      if (!pong) return "no PONG: " + Reason(pong.error());
      if (pong->type != protocol::PONG) return "expected PONG, got " + TypeName(pong->type);
      Say(fmt::format("PONG, sequence number {}{}", pong->seq,
                      pong->seq == seq ? "" : fmt::format(" (the PING had {})", seq)));
    }
  }

 private:
  static constexpr std::string_view kAskForReports =
      R"({"extensions":["job_status","printer_status","printer_details"]})";
  static constexpr std::string_view kAskForReportsAndRenewal =
      R"({"extensions":["job_status","printer_status","printer_details","cert_renewal"]})";

  // The agent's next frame that is not a report, within `timeout` of the last frame; reports
  // that come first are logged, and job reports acknowledged.
  base::Result<testing_util::WireFrame> ReadFrame(testing_util::Timeout timeout) {
    for (;;) {
      auto f = conn_.ReadFrame(timeout);
      if (!f) return f;
      if (f->type == protocol::CERT_REQUEST && o_.ca) {
        if (auto st = Renew(*f); !st) return st.error();
        continue;
      }
      if (f->type != protocol::AGENT_INFO && f->type != protocol::JOB_STATUS &&
          f->type != protocol::PRINTER_STATUS && f->type != protocol::PRINTERS) {
        return f;
      }
      LogReport(*f);
      if (f->type == protocol::JOB_STATUS) {
        if (auto st = conn_.WriteFrame(protocol::JOB_STATUS_ACK, f->seq); !st) return st.error();
      }
    }
  }

  // Signs the request with the issuing CA, for the configured lifetime, and answers it, with
  // the server's time. The certificate is named by the HELLO's client_key, not by the request's
  // subject, which the agent wrote (a real server checks the claim first: docs/protocol.md).
  base::Status Renew(const testing_util::WireFrame& f) {
    auto j = nlohmann::json::parse(f.payload, nullptr, false);
    const std::string csr = j.is_object() ? j.value("csr", "") : "";
    if (j.is_object() && j.contains("refused") && j["refused"].is_string()) {
      Say(fmt::format("CERT_REQUEST {}: the agent refused the last answer: {}", f.seq,
                      base::text::Quote(j["refused"].get<std::string>())));
    }
    testing_util::CertOptions validity;
    validity.not_before = Backdated(o_.cert_lifetime);
    validity.not_after = o_.cert_lifetime;
    validity.request_common_name = client_key_.empty() ? "print-agent demo agent" : client_key_;
    const std::string cert = csr.empty() ? "" : o_.ca->SignRequest(csr, validity);
    nlohmann::json answer;
    if (cert.empty()) {
      answer = {{"error", "the request does not parse or its signature is wrong"}};
      Say(fmt::format("CERT_REQUEST {}: refused, the request does not verify", f.seq));
    } else {
      answer = {{"certificate", cert},
                {"server_time", base::text::UtcTime(std::chrono::system_clock::now())}};
      auto info = net::ReadCertificateInfo(cert);
      Say(fmt::format("CERT_REQUEST {}: issued a certificate for {} (serial {}, CN {})", f.seq,
                      base::FormatDuration(o_.cert_lifetime), info ? info->serial : "?",
                      base::text::Quote(validity.request_common_name)));
    }
    return conn_.WriteFrame(protocol::CERT_RESPONSE, f.seq, answer.dump());
  }

  void LogReport(const testing_util::WireFrame& f) {
    auto j = nlohmann::json::parse(f.payload, nullptr, false);
    if (!j.is_object()) {
      Say(fmt::format("{} that is not a JSON object: {}", TypeName(f.type),
                      base::text::Quote(f.payload)));
      return;
    }
    auto text = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto list = [&](const char* key) {
      std::string out;
      if (auto it = j.find(key); it != j.end() && it->is_array()) {
        for (const auto& v : *it) {
          if (!v.is_string() || v == "cert_renewal") continue;
          out += (out.empty() ? "" : ", ") + v.get<std::string>();
        }
      }
      return out.empty() ? std::string("none") : out;
    };
    std::string line;
    if (f.type == protocol::AGENT_INFO) {
      line = fmt::format("AGENT_INFO: agent version {}, reports: {}", text("agent_version"),
                         list("extensions"));
      if (!text("cert_renew_at").empty()) {
        line += fmt::format(", certificate renewal: certificate until {}, renewed from {}",
                            text("cert_not_after"), text("cert_renew_at"));
        if (!text("cert_retry_at").empty()) line += ", retried at " + text("cert_retry_at");
      }
    } else if (f.type == protocol::JOB_STATUS) {
      line = fmt::format("JOB_STATUS {} for transfer {}: {}", f.seq, text("transfer_uuid"),
                         text("state"));
      if (auto it = j.find("job_id"); it != j.end() && it->is_number_integer()) {
        line += fmt::format(", CUPS job {}", it->get<int64_t>());
      }
      if (j.contains("reasons")) line += ", reasons: " + list("reasons");
      if (j.contains("error")) line += ", error: " + base::text::Quote(text("error"));
    } else if (f.type == protocol::PRINTERS) {
      // One line: each printer, its queue and what a job may ask of it.
      const auto printers = j.find("printers");
      const size_t n = printers != j.end() && printers->is_array() ? printers->size() : 0;
      line = fmt::format("PRINTERS: {} printer{}", n, n == 1 ? "" : "s");
      for (size_t i = 0; i < n; ++i) {
        const nlohmann::json& p = (*printers)[i];
        if (!p.is_object()) continue;
        std::string caps;
        if (auto c = p.find("capabilities"); c != p.end() && c->is_object()) {
          for (const auto& [name, value] : c->items()) {
            caps += (caps.empty() ? "" : " ") + name;
          }
        }
        line += fmt::format("{} {} on queue {} ({}{}): {}", i == 0 ? ":" : ";",
                            base::text::Quote(p.value("id", "")),
                            base::text::Quote(p.value("queue", "")), p.value("source", ""),
                            p.value("default", false) ? ", default" : "",
                            caps.empty() ? "no capabilities" : caps);
      }
    } else {
      line = fmt::format("PRINTER_STATUS {}: queue {}, {}, {}, reasons: {}",
                         base::text::Quote(text("printer_id")), base::text::Quote(text("queue")),
                         text("state"), j.value("accepting", false) ? "accepting" : "not accepting",
                         list("reasons"));
      if (!text("message").empty()) line += ", message: " + base::text::Quote(text("message"));
      if (j.contains("error")) line += ", error: " + base::text::Quote(text("error"));
    }
    Say(base::text::EscapeControls(line));
  }

  void LogHello(const testing_util::WireFrame& hello) {
    auto j = nlohmann::json::parse(hello.payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      Say(fmt::format("HELLO from {} with a payload that is not a JSON object: {}",
                      base::text::Quote(conn_.PeerCommonName()), base::text::Quote(hello.payload)));
      return;
    }
    auto text = [](const nlohmann::json& obj, const char* key) {
      auto it = obj.find(key);
      return base::text::Quote(it != obj.end() && it->is_string() ? it->get<std::string>() : "");
    };
    std::string printers;
    size_t count = 0;
    if (auto it = j.find("printers"); it != j.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_object()) continue;
        printers += fmt::format("{} {} {} (queue {})", count ? "," : ":", text(p, "id"),
                                text(p, "name"), text(p, "system_name"));
        ++count;
      }
    }
    if (auto it = j.find("client_key"); it != j.end() && it->is_string()) {
      client_key_ = it->get<std::string>();
    }
    Say(fmt::format("HELLO from {}, client_key {}, version {}, {} printer{}{}",
                    base::text::Quote(conn_.PeerCommonName()), text(j, "client_key"),
                    text(j, "version"), count, count == 1 ? "" : "s", printers));
  }

  // Pushes one file; empty on success (the connection may go on), else why it cannot.
  std::string Send(const Push& p) {
    base::Fd fd(::open(p.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      Say("cannot read " + p.path + ", not sent");
      return "";
    }
    std::string name = p.path.substr(p.path.rfind('/') + 1);
    std::string uuid = NewUuid();
    nlohmann::json meta = {{"transfer_uuid", uuid},
                           {"filename", name},
                           {"mime_type", MimeType(name)},
                           {"file_size", static_cast<int64_t>(st.st_size)},
                           {"is_print", p.print},
                           {"printer_id", p.print ? p.printer_id : ""},
                           {"copies", p.print ? p.copies : 0}};
    if (p.print && !p.options.empty()) meta["options"] = nlohmann::json::parse(p.options);
    uint32_t seq = next_seq_++;
    if (auto w = conn_.WriteFrame(protocol::TRANSFER_META, seq, meta.dump()); !w)
      return Reason(w.error());

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::string buf(kChunkSize, '\0');
    int64_t sent = 0;
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The agent gets no TRANSFER_COMPLETE; its next TRANSFER_META discards this transfer.
        Say(fmt::format("reading {} failed after {} bytes: {}", p.path, sent,
                        std::strerror(errno)));
        return "";
      }
      if (n == 0) break;
      EVP_DigestUpdate(sha.get(), buf.data(), static_cast<size_t>(n));
      if (auto w = conn_.WriteFrame(protocol::TRANSFER_CHUNK, seq, std::string_view(buf.data(), n));
          !w) {
        return Reason(w.error());
      }
      sent += n;
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &len);
    uint32_t complete_seq = next_seq_++;
    if (auto w = conn_.WriteFrame(protocol::TRANSFER_COMPLETE, complete_seq,
                                  std::string_view(reinterpret_cast<char*>(digest), 32));
        !w) {
      return Reason(w.error());
    }
    std::string what = p.print
                           ? fmt::format("print on {}, {} cop{}", base::text::Quote(p.printer_id),
                                         p.copies, p.copies == 1 ? "y" : "ies")
                           : "save";
    if (p.print && !p.options.empty()) what += ", options " + p.options;
    Say(fmt::format("sent {} ({} bytes, {}), transfer {}", name, sent, what, uuid));

    auto ack = ReadFrame(kAckTimeout);
    if (!ack) return "no TRANSFER_ACK for " + name + ": " + Reason(ack.error());
    if (ack->type != protocol::TRANSFER_ACK)
      return "expected TRANSFER_ACK, got " + TypeName(ack->type);
    Say(fmt::format("TRANSFER_ACK for {}, sequence number {}{}", name, ack->seq,
                    ack->seq == complete_seq
                        ? ""
                        : fmt::format(" (the TRANSFER_COMPLETE had {})", complete_seq)));
    return "";
  }

  ServerConn& conn_;
  const Options& o_;
  uint32_t next_seq_ = 1;
  std::string client_key_;  // from HELLO
};

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (const char* life = std::getenv("PA_DEMO_CERT_LIFETIME"); life != nullptr && *life != '\0') {
    auto d = base::ParseDuration(life);
    // The agent keeps a certificate only when it is valid for at least another hour.
    if (!d || *d < std::chrono::hours(2))
      UsageError(std::string("PA_DEMO_CERT_LIFETIME wants a duration of at least 2h, got ") + life);
    o.cert_lifetime = std::chrono::duration_cast<std::chrono::seconds>(*d);
  }
  if (!PrepareCerts(o)) return 1;
  testing_util::TlsServerOptions so;
  so.cert_file = o.certs + "/server.pem";
  so.key_file = o.certs + "/server.key";
  so.client_ca_file = o.client_ca_file;
  so.host = o.host;
  so.port = o.port;
  auto server = testing_util::TlsServer::Start(so);
  if (!server) {
    Say("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " +
        server.error().message());
    return 1;
  }
  Say("listening on " + (*server)->address() + " (a demo server, not for production)");
  for (;;) {
    auto tcp = (*server)->AcceptTcp(std::chrono::hours(24));
    if (!tcp) {
      if (tcp.error().kind() != base::ErrorKind::kTimeout) {
        Say("accept failed: " + tcp.error().message());
        ::sleep(1);  // e.g. out of descriptors: do not spin
      }
      continue;
    }
    auto conn = (*server)->Handshake(std::move(*tcp), kReplyTimeout);
    if (!conn) {
      Say("TLS handshake failed: " + conn.error().message());
      continue;
    }
    Say(fmt::format("agent {} connected ({})", base::text::Quote((*conn)->PeerCommonName()),
                    (*conn)->Protocol()));
    Session session(**conn, o);
    std::string why = session.Run();
    (*conn)->Close();
    Say("agent disconnected: " + why);
  }
}
