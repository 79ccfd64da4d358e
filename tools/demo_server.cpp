// A small print server for trying the agent out on one machine.
//
//   demo_server -dir DIR [-port 7443] [-print PRINTER_ID] [-copies N] [FILE...]
//
// Creates certificates in DIR/certs on first use (a CA, a server certificate for 127.0.0.1 and
// localhost, and a client certificate for the agent: client.pem, client.key, ca.pem), listens on
// 127.0.0.1, and for every agent that connects: reads its HELLO and lists its printers, answers
// HELLO_ACK, pushes each FILE (for printing on PRINTER_ID when -print is given, else to be
// saved), waits for each TRANSFER_ACK, then keeps the connection alive with a PING every 5 s
// until the agent goes away. Stop it with Ctrl-C.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

namespace {

using testing_util::ServerConn;

constexpr uint8_t kHelloAck = 0x02, kPing = 0x03, kPong = 0x04, kMeta = 0x10, kChunk = 0x11,
                  kComplete = 0x12, kAck = 0x13;
constexpr size_t kChunkSize = 1 << 20;

struct Options {
  std::string dir;
  int port = 7443;
  std::string printer_id;
  bool print = false;
  long copies = 1;
  std::vector<std::string> files;
};

[[noreturn]] void Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "demo_server: %s\n", problem);
  std::fprintf(stderr,
               "usage: demo_server -dir DIR [-port 7443] [-print PRINTER_ID] [-copies N] "
               "[FILE...]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "-dir") {
      o.dir = value();
    } else if (a == "-port") {
      o.port = std::atoi(value().c_str());
    } else if (a == "-print") {
      o.print = true;
      o.printer_id = value();
    } else if (a == "-copies") {
      o.copies = std::atol(value().c_str());
    } else if (!a.empty() && a[0] == '-') {
      Usage(("unknown flag " + a).c_str());
    } else {
      o.files.push_back(a);
    }
  }
  if (o.dir.empty()) Usage("-dir is required");
  return o;
}

void Say(const std::string& line) { std::fprintf(stderr, "demo_server: %s\n", line.c_str()); }

bool Push(ServerConn& conn, const Options& o, const std::string& path, uint32_t seq) {
  auto content = base::files::ReadFile(path);
  if (!content) {
    Say(content.error().message());
    return true;  // nothing sent; the connection is fine
  }
  std::string name = path.substr(path.rfind('/') + 1);
  nlohmann::json meta = {{"transfer_uuid", fmt::format("demo-{}", seq)},
                         {"filename", name},
                         {"mime_type", "application/octet-stream"},
                         {"file_size", content->size()},
                         {"is_print", o.print},
                         {"printer_id", o.printer_id},
                         {"copies", o.copies}};
  if (!conn.WriteFrame(kMeta, seq, meta.dump())) return false;
  for (size_t off = 0; off < content->size(); off += kChunkSize) {
    if (!conn.WriteFrame(kChunk, seq, std::string_view(*content).substr(off, kChunkSize))) {
      return false;
    }
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(content->data(), content->size(), digest, &len, EVP_sha256(), nullptr);
  if (!conn.WriteFrame(kComplete, seq + 1, std::string(reinterpret_cast<char*>(digest), 32))) {
    return false;
  }
  auto ack = conn.ReadFrame(std::chrono::seconds(60));
  if (!ack) return false;
  if (ack->type == kAck) {
    Say(fmt::format("{} ({} bytes) acknowledged, sequence number {}", name, content->size(),
                    ack->seq));
  } else {
    Say(fmt::format("expected TRANSFER_ACK, got type 0x{:02X}", ack->type));
  }
  return true;
}

void Serve(ServerConn& conn, const Options& o) {
  auto hello = conn.ReadFrame(std::chrono::seconds(10));
  if (!hello) {
    Say("no HELLO: " + hello.error().message());
    return;
  }
  Say(fmt::format("HELLO from client {}: {}", conn.PeerCommonName(), hello->payload));
  if (!conn.WriteFrame(kHelloAck, hello->seq)) return;
  uint32_t seq = 100;
  for (const std::string& f : o.files) {
    if (!Push(conn, o, f, seq)) return;
    seq += 2;
  }
  for (uint32_t ping = 1;; ++ping) {
    if (conn.ReadFrame(std::chrono::seconds(5))) continue;  // the agent sends nothing unasked
    if (!conn.WriteFrame(kPing, ping)) return;
    auto pong = conn.ReadFrame(std::chrono::seconds(10));
    if (!pong || pong->type != kPong) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  std::string certs = o.dir + "/certs";
  if (!base::files::MkdirAll(certs, 0755)) Usage(("cannot create " + certs).c_str());
  struct stat st {};
  if (::stat((certs + "/ca.pem").c_str(), &st) != 0) {
    testing_util::GenerateCerts(certs);
    Say("created certificates in " + certs);
  }
  testing_util::TlsServerOptions so;
  so.cert_file = certs + "/server.pem";
  so.key_file = certs + "/server.key";
  so.client_ca_file = certs + "/ca.pem";
  so.port = o.port;
  auto server = testing_util::TlsServer::Start(so);
  if (!server) {
    Say(server.error().message());
    return 1;
  }
  Say("listening on " + (*server)->address());
  for (;;) {
    auto conn = (*server)->Accept(std::chrono::hours(24));
    if (!conn) {
      Say("connection failed: " + conn.error().message());
      continue;
    }
    Serve(**conn, o);
    Say("agent disconnected");
  }
}
