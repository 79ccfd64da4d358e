// Receiving files through the real agent, beside this machine's limits.
//
//   transfer_bench [-mode receipt|small|status|reports|soak|renewal] [-agent PATH]
//                  [-nosync-agent PATH]
//                  [-dir DIR]
//                  [-mib N] [-runs R] [-files N] [-big N]
//
// receipt (the default) is described below. It runs twice in one go: with the agent as built,
// which syncs every file to stable storage before acknowledging it, and with a build of the
// same agent whose syncs do nothing (print-agent-nosync, built only for this benchmark). Beside
// them it measures the disk's own rate for writing N MiB and syncing them once, which is what a
// durable receipt can reach at best. The target: the synced receipt within 15% of the lower of
// the unsynced receipt and that disk rate.
//
// small pushes -files (default 10,000) files of 4 KiB one after the other, each acknowledged
// before the next is sent, and prints transfers per second, synced and unsynced.
//
// status measures what the status file (status.file) costs: it pushes -files small files as
// small does, with the agent as built, -runs times with the status file off and on in turn
// (rounds alternate which goes first), and prints each round's rates and the median ratio. The
// target: with the status file on, within 5% of the rate with it off.
//
// reports measures what job reports cost: as status, with the server's HELLO_ACK offering
// job_status (the agent then reports every saved file, and the server acknowledges each report)
// or offering nothing, in turn. The target: with reports on, within 5% of the rate with them off.
//
// renewal times what a certificate renewal costs the workstation: a new key like the current
// one and a request signed by it, for EC P-256, RSA-2048 and Ed25519 keys, -runs times each.
//
// soak pushes, over one connection, -files (default 20,000) files of 4 KiB and then -big files of
// 8 MiB (default 200), checks every saved file byte for byte, and prints the agent's RSS, open
// descriptors and threads before, in the middle and after. It fails when a file differs.
//
// Starts the built print-agent against a TLS 1.3 server on 127.0.0.1 (certificates generated
// in a temporary folder) and pushes an N MiB file (default 1024) in 1 MiB chunks for saving,
// R times (default 3) over the same connection, timing each from META to TRANSFER_ACK. It
// reports the agent's throughput and CPU time per GiB (user + system) for each run, its RSS
// while idle and connected and its peak RSS, and measures in the same run what one core of this
// machine can do: AES-GCM decryption of TLS-sized records, SHA-256, and writing to the page
// cache in the agent's temp folder, before the first transfer and after each one. The combined
// limit is the rate of doing all three one after the other on one core:
// 1 / (1/decrypt + 1/sha256 + 1/write).
//
// Every limit is the best of its measurements, and the verdict compares it with the best run:
// on a shared or virtual machine a measurement can only come out slower than what the machine
// can do, never faster. This matters most for the page cache: in a virtual machine whose host
// takes back the memory of freed pages, writing into pages the host must supply again is many
// times slower than writing into pages freed a moment ago, and the agent's own writes land in
// the pages that the previous measurement just freed.
//
// Each run also gives the time from the file's last byte to TRANSFER_ACK: a PING goes out
// between the last chunk and COMPLETE, and the agent answers it once it has taken that chunk in,
// so the time from its PONG to the acknowledgement is what finishing the digest, the sync and
// the acknowledgement take. Where one core hashes below 500 MB/s, SHA-256 bounds the receipt
// and the agent hashes on a second core: the target there is 75% of one core's SHA-256 rate.
//
// The server runs in this process and shares the machine's cores with the agent; its own CPU
// time is printed beside the agent's. So that it takes as little of them as it can, every
// digest and every frame is built before the clock starts (the soak's 8 MiB files: each one's
// frames just before it is sent), and a large file's chunk frames are one buffer whose
// sequence number is set before each write: while timed, the server only encrypts and writes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "net/identity.h"
#include "testkit/certs.h"
#include "testkit/tls_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1 << 20;
constexpr double kGiB = 1024.0 * 1024 * 1024;

pid_t g_agent_pid = -1;  // stopped by Die so that a failed run leaves no agent behind

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  if (g_agent_pid > 0) ::kill(g_agent_pid, SIGKILL);
  std::exit(1);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// User plus system CPU seconds of this process so far.
double OwnCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---- the agent process ----

struct Agent {
  pid_t pid = -1;
};

// Open descriptors of a running process (Linux), or -1 when unknown.
long OpenFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Threads of a running process (Linux), or -1 when unknown.
long Threads(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

Agent StartAgent(const std::string& binary, const std::string& config, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> args = {binary, "-config", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Agent agent;
  int rc = posix_spawn(&agent.pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die(fmt::format("cannot start {}: {}", binary, std::strerror(rc)));
  return agent;
}

// Resident set size of a running process, in KiB.
long RssKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  // No /proc (macOS): ask ps.
  std::string cmd = fmt::format("ps -o rss= -p {}", pid);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  long kib = -1;
  if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
  ::pclose(p);
  return kib;
}

// User and system CPU seconds of a running process so far (Linux), or -1 when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(text.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {  // fields 14 and 15: utime, stime (ticks)
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- this machine's single-core limits (MiB/s) ----

// Runs `step` (which handles `bytes` per call) for about `budget` seconds, three times, and
// returns the best rate.
double Rate(size_t bytes, double budget, const std::function<void()>& step) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    size_t done = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      for (int i = 0; i < 16; ++i) step();
      done += 16 * bytes;
      elapsed = Seconds(Clock::now() - start);
    } while (elapsed < budget / 3);
    best = std::max(best, static_cast<double>(done) / kMiB / elapsed);
  }
  return best;
}

// AES-GCM decryption of full 16 KiB TLS records, each with its own nonce and tag check.
double GcmDecryptRate(const EVP_CIPHER* cipher) {
  constexpr size_t kRecord = 16384;
  std::vector<unsigned char> key(32), iv(12), plain(kRecord), sealed(kRecord), out(kRecord);
  unsigned char tag[16];
  RAND_bytes(key.data(), 32);
  RAND_bytes(iv.data(), 12);
  RAND_bytes(plain.data(), kRecord);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), kRecord);
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  bool ok = true;
  double rate = Rate(kRecord, 1.0, [&] {
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), kRecord);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  });
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || out != plain) Die("AES-GCM self-check failed");
  return rate;
}

double Sha256Rate(const std::vector<unsigned char>& chunk) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  double rate = Rate(chunk.size(), 1.0, [&] { EVP_DigestUpdate(ctx, chunk.data(), chunk.size()); });
  EVP_MD_CTX_free(ctx);
  return rate;
}

// Writing `total` bytes in 1 MiB writes to a new file in `dir`, as the agent does.
double PageCacheWriteRate(const std::string& dir, const std::vector<unsigned char>& chunk,
                          size_t total, bool sync = false) {
  const std::string path = dir + "/page-cache-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("cannot create " + path);
  const auto start = Clock::now();
  for (size_t done = 0; done < total; done += chunk.size()) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      Die("write to " + path + " failed");
    }
  }
  if (sync && ::fsync(fd) != 0) Die("fsync of " + path + " failed");
  double elapsed = Seconds(Clock::now() - start);
  ::close(fd);
  ::unlink(path.c_str());
  return static_cast<double>(total) / kMiB / elapsed;
}

// The disk's own rate for a durable file: `total` bytes written as above, then one fsync.
double DiskSyncedWriteRate(const std::string& dir, const std::vector<unsigned char>& chunk,
                           size_t total) {
  return PageCacheWriteRate(dir, chunk, total, true);
}

struct Args {
  std::string mode = "receipt";
  std::string agent = PA_AGENT_BINARY;
  std::string nosync_agent = PA_NOSYNC_AGENT_BINARY;
  std::string dir;
  size_t mib = 1024;
  size_t runs = 3;
  size_t files = 0;  // 0: the mode's default
  size_t big = 200;  // soak: files of 8 MiB
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) {
      Die("usage: transfer_bench [-mode receipt|small|status|reports|soak] [-agent PATH] "
          "[-nosync-agent PATH] [-dir DIR] [-mib N] [-runs R] [-files N] [-big N]");
    }
    std::string value = argv[++i];
    if (flag == "-mode") {
      a.mode = value;
    } else if (flag == "-agent") {
      a.agent = value;
    } else if (flag == "-nosync-agent") {
      a.nosync_agent = value;
    } else if (flag == "-dir") {
      a.dir = value;
    } else if (flag == "-mib") {
      a.mib = std::strtoul(value.c_str(), nullptr, 10);
    } else if (flag == "-runs") {
      a.runs = std::strtoul(value.c_str(), nullptr, 10);
    } else if (flag == "-big") {
      a.big = std::strtoul(value.c_str(), nullptr, 10);
    } else if (flag == "-files") {
      a.files = std::strtoul(value.c_str(), nullptr, 10);
    } else {
      Die("unknown flag " + flag);
    }
  }
  if (a.mib == 0 || a.runs == 0) Die("-mib and -runs must be positive");
  if (a.mode != "receipt" && a.mode != "small" && a.mode != "status" && a.mode != "reports" &&
      a.mode != "soak" && a.mode != "renewal") {
    Die("unknown mode " + a.mode);
  }
  if (a.files == 0) a.files = a.mode == "soak" ? 20000 : 10000;
  return a;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One transfer, META to TRANSFER_ACK.
struct Run {
  double mib_s = 0;
  double agent_cpu_per_gib = -1;  // -1: unknown (no /proc)
  double server_cpu_per_gib = 0;
  double tail_ms = 0;  // from the last byte taken in to TRANSFER_ACK
};

// The certificates, the TLS server and the configuration, shared by every agent of a run.
struct Setup {
  std::string dir;
  std::unique_ptr<testing_util::TlsServer> server;
  std::string config;
  std::string status_config;  // the same with a status file

  explicit Setup(const std::string& d)
      : dir(d), config(d + "/config.toml"), status_config(d + "/config-status.toml") {
    std::filesystem::create_directories(dir + "/certs");
    const testing_util::TestCerts certs = testing_util::GenerateCerts(dir + "/certs");
    testing_util::TlsServerOptions so;
    so.cert_file = certs.server.cert;
    so.key_file = certs.server.key;
    so.client_ca_file = certs.ca_cert;
    auto s = testing_util::TlsServer::Start(so);
    if (!s) Die(s.error().message());
    server = std::move(*s);
    std::ofstream f(config);
    f << "[server]\naddress = \"" << server->address()
      << "\"\nclient_key = \"bench\"\nreconnect_interval = \"1s\"\n"
      << "[tls]\ncert_file = \"" << certs.client.cert << "\"\nkey_file = \"" << certs.client.key
      << "\"\nca_file = \"" << certs.ca_cert << "\"\n"
      << "[storage]\ntemp_dir = \"" << dir << "/spool\"\ntransfer_dir = \"" << dir << "/saved\"\n";
    f.close();
    std::filesystem::copy_file(config, status_config,
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(status_config, std::ios::app)
        << "[status]\nfile = \"" << dir << "/status.json\"\n";
    std::filesystem::create_directories(dir + "/spool");
    std::filesystem::create_directories(dir + "/saved");
  }
};

// One agent, connected and idle in its read loop.
struct Session {
  Agent agent;
  std::unique_ptr<testing_util::ServerConn> conn;
  uint32_t seq = 3;

  bool reports = false;  // the HELLO_ACK offered job_status
  std::string acks;      // JOB_STATUS_ACK frames not sent yet

  Session(Setup& setup, const std::string& binary, const std::string& config = "",
          bool offer_reports = false)
      : reports(offer_reports) {
    agent = StartAgent(binary, config.empty() ? setup.config : config, setup.dir + "/agent.log");
    g_agent_pid = agent.pid;
    auto c = setup.server->Accept(std::chrono::seconds(30));
    if (!c) Die("the agent did not connect: " + c.error().message());
    conn = std::move(*c);
    auto hello = conn->ReadFrame();
    if (!hello || hello->type != 0x01) Die("no HELLO from the agent");
    if (!conn->WriteFrame(0x02, 1, reports ? R"({"extensions":["job_status"]})" : "")) {
      Die("cannot send HELLO_ACK");
    }
    if (reports) {
      auto info = conn->ReadFrame();
      if (!info || info->type != 0x05) Die("no AGENT_INFO from the agent");
    }
    // A PING answered: the agent sits in its read loop, connected and idle.
    if (!conn->WriteFrame(0x03, 2)) Die("cannot send PING");
    auto pong = conn->ReadFrame();
    if (!pong || pong->type != 0x04) Die("no PONG from the agent");
  }

  // The frames of one file, built before its clock starts, so that sending costs the server
  // nothing but TLS and the socket. `chunk_frame` is one chunk frame (header and payload) that
  // goes out for every chunk but the first and the last, its sequence number set before each
  // write. The first chunk goes out with META; the last one, with PING (when `ping`) and
  // COMPLETE, in one write: the test server does not switch Nagle's algorithm off, and a small
  // frame written on its own would wait for the agent's delayed TCP acknowledgement.
  struct Push {
    std::string first;
    std::string* chunk_frame = nullptr;
    uint32_t middle_seq = 0;
    size_t middle = 0;
    std::string last;
    uint32_t ping_seq = 0;  // 0: no PING
    uint32_t complete_seq = 0;
  };

  Push Prepare(const std::string& name, std::string* chunk_frame, std::string_view chunk,
               size_t count, const unsigned char* digest, bool ping) {
    const std::string meta = fmt::format(
        R"({{"transfer_uuid":"{}","filename":"{}","mime_type":"application/octet-stream","file_size":{},"is_print":false,"printer_id":"","copies":1}})",
        name, name, chunk.size() * count);
    Push p;
    p.chunk_frame = chunk_frame;
    AppendFrame(count > 1 ? p.first : p.last, 0x10, seq++, meta);
    if (count > 1) AppendFrame(p.first, 0x11, seq++, chunk);
    if (count > 2) {
      p.middle_seq = seq;
      p.middle = count - 2;
      seq += static_cast<uint32_t>(p.middle);
    }
    AppendFrame(p.last, 0x11, seq++, chunk);
    if (ping) {
      p.ping_seq = seq++;
      AppendFrame(p.last, 0x03, p.ping_seq, "");
    }
    p.complete_seq = seq++;
    AppendFrame(p.last, 0x12, p.complete_seq,
                std::string_view(reinterpret_cast<const char*>(digest), 32));
    return p;
  }

  // Sends a prepared file without waiting for anything.
  void Send(const Push& p) {
    auto write = [&](std::string_view bytes) {
      if (auto st = conn->Write(bytes); !st) Die("cannot send: " + st.error().message());
    };
    // Acknowledgements of job reports go out with the next file's first frames, in one write,
    // as a server that batches them would: a small frame written on its own waits for TCP.
    if (!acks.empty()) {
      write(acks + (p.first.empty() ? p.last : p.first));
      acks.clear();
      if (p.first.empty()) return;
    } else if (!p.first.empty()) {
      write(p.first);
    }
    for (size_t i = 0; i < p.middle; ++i) {
      SetSeq(*p.chunk_frame, p.middle_seq + static_cast<uint32_t>(i));
      write(*p.chunk_frame);
    }
    write(p.last);
  }

  static void AppendFrame(std::string& out, uint8_t type, uint32_t seq, std::string_view payload) {
    const uint32_t len = static_cast<uint32_t>(payload.size());
    const unsigned char header[10] = {0x01,
                                      type,
                                      0,
                                      0,
                                      0,
                                      0,
                                      static_cast<unsigned char>(len >> 24),
                                      static_cast<unsigned char>(len >> 16),
                                      static_cast<unsigned char>(len >> 8),
                                      static_cast<unsigned char>(len)};
    const size_t at = out.size();
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out.append(payload);
    SetSeq(out, seq, at);
  }

  static void SetSeq(std::string& frame, uint32_t seq, size_t at = 0) {
    frame[at + 2] = static_cast<char>(seq >> 24);
    frame[at + 3] = static_cast<char>(seq >> 16);
    frame[at + 4] = static_cast<char>(seq >> 8);
    frame[at + 5] = static_cast<char>(seq);
  }

  // Waits for the PONG, when the push has a PING, and then for the acknowledgement. Returns the
  // time from the PONG to the acknowledgement: the agent answers the PING once it has taken
  // in the last chunk, so this is the time from the file's last byte to TRANSFER_ACK.
  Clock::duration WaitAck(const Push& p, const std::string& dir) {
    Clock::time_point last_byte{};
    if (p.ping_seq != 0) {
      auto pong = conn->ReadFrame(std::chrono::minutes(5));
      if (!pong || pong->type != 0x04 || pong->seq != p.ping_seq) {
        Die("no PONG; see " + dir + "/agent.log");
      }
      last_byte = Clock::now();
    }
    auto ack = conn->ReadFrame(std::chrono::minutes(5));
    // Job reports (of this file or the one before) are acknowledged as a server would.
    while (reports && ack && ack->type == 0x14) {
      AppendFrame(acks, 0x15, ack->seq, "");
      ack = conn->ReadFrame(std::chrono::minutes(5));
    }
    if (!ack || ack->type != 0x13 || ack->seq != p.complete_seq) {
      Die("no TRANSFER_ACK; see " + dir + "/agent.log");
    }
    return p.ping_seq != 0 ? Clock::now() - last_byte : Clock::duration{};
  }

  // SIGTERM, then a PING so that its read loop notices; returns the agent's resource use.
  rusage Stop() {
    ::kill(agent.pid, SIGTERM);
    (void)conn->WriteFrame(0x03, seq++);
    int status = 0;
    rusage ru{};
    if (::wait4(agent.pid, &status, 0, &ru) != agent.pid) Die("wait4 failed");
    g_agent_pid = -1;
    conn->Close();
    return ru;
  }
};

void Sha256(std::string_view data, unsigned char out[32]) {
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
}

// Waits for the agent to have saved `path` with `size` bytes (it logs and moves the file right
// after the acknowledgement).
void WaitSaved(const std::string& path, size_t size) {
  struct stat st {};
  for (int i = 0; i < 500; ++i) {
    if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size) return;
    ::usleep(10'000);
  }
  Die(path + " is missing or has the wrong size");
}

// ---- receipt: N MiB, synced and unsynced ----

struct Receipt {
  std::vector<Run> runs;
  long idle_kib = 0, peak_kib = 0;
  double user = 0, sys = 0, idle_cpu = 0;
  std::string cipher, protocol;
  double best() const {
    double b = 0;
    for (const Run& r : runs) b = std::max(b, r.mib_s);
    return b;
  }
  double median() const {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.mib_s);
    return Median(v);
  }
  double median_tail_ms() const {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.tail_ms);
    return Median(v);
  }
};

Receipt MeasureReceipt(Setup& setup, const std::string& binary, const Args& args,
                       const std::vector<unsigned char>& chunk, const unsigned char* digest,
                       std::vector<double>& writes, std::vector<double>& disk) {
  Session s(setup, binary);
  Receipt out;
  out.idle_kib = RssKiB(s.agent.pid);
  out.idle_cpu = CpuSeconds(s.agent.pid);
  const std::string_view chunk_view(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  std::string chunk_frame;
  Session::AppendFrame(chunk_frame, 0x11, 0, chunk_view);
  const double gib = static_cast<double>(args.mib * kMiB) / kGiB;
  for (size_t r = 1; r <= args.runs; ++r) {
    const std::string name = fmt::format("bench-{}.bin", r);
    const Session::Push push = s.Prepare(name, &chunk_frame, chunk_view, args.mib, digest, true);
    const double agent_cpu_start = CpuSeconds(s.agent.pid);
    const double server_cpu_start = OwnCpuSeconds();
    const auto start = Clock::now();
    s.Send(push);
    const Clock::duration tail = s.WaitAck(push, setup.dir);
    const double elapsed = Seconds(Clock::now() - start);
    Run run;
    run.tail_ms = Seconds(tail) * 1000;
    run.server_cpu_per_gib = (OwnCpuSeconds() - server_cpu_start) / gib;
    const double agent_cpu_end = CpuSeconds(s.agent.pid);
    if (agent_cpu_start >= 0 && agent_cpu_end >= 0) {
      run.agent_cpu_per_gib = (agent_cpu_end - agent_cpu_start) / gib;
    }
    run.mib_s = static_cast<double>(args.mib) / elapsed;
    const std::string saved = setup.dir + "/saved/" + name;
    WaitSaved(saved, args.mib * kMiB);
    ::unlink(saved.c_str());
    out.runs.push_back(run);
    writes.push_back(PageCacheWriteRate(setup.dir + "/spool", chunk, args.mib * kMiB));
    disk.push_back(DiskSyncedWriteRate(setup.dir + "/spool", chunk, args.mib * kMiB));
  }
  out.cipher = s.conn->Cipher();
  out.protocol = s.conn->Protocol();
  const rusage ru = s.Stop();
  out.user = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6;
  out.sys = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
#if defined(__APPLE__)
  out.peak_kib = ru.ru_maxrss / 1024;  // bytes there
#else
  out.peak_kib = ru.ru_maxrss;
#endif
  return out;
}

void PrintReceipt(const char* label, const Receipt& rc, size_t mib) {
  const double gib = static_cast<double>(mib * kMiB) / kGiB;
  fmt::print("{}:\n", label);
  for (size_t i = 0; i < rc.runs.size(); ++i) {
    const Run& run = rc.runs[i];
    fmt::print(
        "  run {}  agent {:7.1f} MiB/s, agent CPU {}, server CPU {:.3f} s/GiB, last byte to ACK "
        "{:.1f} ms\n",
        i + 1, run.mib_s,
        run.agent_cpu_per_gib >= 0 ? fmt::format("{:.3f} s/GiB", run.agent_cpu_per_gib)
                                   : std::string("unknown"),
        run.server_cpu_per_gib, run.tail_ms);
  }
  const double total_cpu_per_gib = (rc.user + rc.sys - (rc.idle_cpu >= 0 ? rc.idle_cpu : 0)) /
                                   (gib * static_cast<double>(rc.runs.size()));
  fmt::print("  agent throughput      {:8.1f} MiB/s   best run (median {:.1f} MiB/s)\n", rc.best(),
             rc.median());
  fmt::print(
      "  agent CPU             {:8.3f} s/GiB   all runs (process total: user {:.3f} s + sys "
      "{:.3f} s)\n",
      total_cpu_per_gib, rc.user, rc.sys);
  fmt::print("  last byte to ACK      {:8.1f} ms       median of the runs\n", rc.median_tail_ms());
  fmt::print(
      "  agent RSS             idle and connected {:.1f} MiB, peak {:.1f} MiB (+{:.1f} MiB)\n",
      rc.idle_kib / 1024.0, rc.peak_kib / 1024.0, (rc.peak_kib - rc.idle_kib) / 1024.0);
}

int ReceiptMode(Setup& setup, const Args& args) {
  // The file: one random MiB repeated, and its digest (computed before the clock starts).
  std::vector<unsigned char> chunk(kMiB);
  RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
  unsigned char digest[32];
  {
    EVP_MD_CTX* h = EVP_MD_CTX_new();
    EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
    for (size_t i = 0; i < args.mib; ++i) EVP_DigestUpdate(h, chunk.data(), chunk.size());
    EVP_DigestFinal_ex(h, digest, nullptr);
    EVP_MD_CTX_free(h);
  }

  // This machine's limits, one core each. The page cache and the disk are measured before the
  // first transfer and after each one, into the pages that the saved file just gave back.
  const double aes256 = GcmDecryptRate(EVP_aes_256_gcm());
  const double aes128 = GcmDecryptRate(EVP_aes_128_gcm());
  const double sha = Sha256Rate(chunk);
  std::vector<double> writes = {PageCacheWriteRate(setup.dir + "/spool", chunk, args.mib * kMiB)};
  std::vector<double> disk = {DiskSyncedWriteRate(setup.dir + "/spool", chunk, args.mib * kMiB)};

  const Receipt plain = MeasureReceipt(setup, args.nosync_agent, args, chunk, digest, writes, disk);
  const Receipt synced = MeasureReceipt(setup, args.agent, args, chunk, digest, writes, disk);

  const bool uses_aes128 = synced.cipher.find("AES_128") != std::string::npos;
  const double aes = uses_aes128 ? aes128 : aes256;
  const double write = *std::max_element(writes.begin(), writes.end());
  const double disk_rate = *std::max_element(disk.begin(), disk.end());
  const double combined = 1.0 / (1.0 / aes + 1.0 / sha + 1.0 / write);

  fmt::print("transfer: {} x {} MiB in 1 MiB chunks over loopback {} ({}), META to TRANSFER_ACK\n",
             synced.runs.size(), args.mib, synced.protocol, synced.cipher);
  if (const char* cap = std::getenv("OPENSSL_ia32cap")) {
    fmt::print("OpenSSL's use of the CPU restricted, for the agent too: OPENSSL_ia32cap={}\n", cap);
  }
  PrintReceipt("unsynced (print-agent-nosync: syncs switched off)", plain, args.mib);
  PrintReceipt("synced (print-agent as built: file and folder synced before the ACK)", synced,
               args.mib);
  auto list = [](const std::vector<double>& v) {
    std::string out;
    for (double w : v) out += fmt::format("{}{:.0f}", out.empty() ? "" : ", ", w);
    return out;
  };
  fmt::print("limits of this machine, same run (best of the measurements):\n");
  fmt::print("  AES-256-GCM decrypt   {:8.1f} MiB/s   (one core, 16 KiB records)\n", aes256);
  fmt::print("  AES-128-GCM decrypt   {:8.1f} MiB/s   (one core, 16 KiB records)\n", aes128);
  fmt::print("  SHA-256               {:8.1f} MiB/s   (one core, 1 MiB blocks: {:.0f} MB/s)\n", sha,
             sha * kMiB / 1e6);
  fmt::print(
      "  page-cache write      {:8.1f} MiB/s   (1 MiB writes, {} MiB file; each time: {} "
      "MiB/s)\n",
      write, args.mib, list(writes));
  fmt::print(
      "  disk write + fsync    {:8.1f} MiB/s   (the same, then one fsync; each time: {} "
      "MiB/s)\n",
      disk_rate, list(disk));
  fmt::print(
      "  combined              {:8.1f} MiB/s   (1 / (1/{} + 1/SHA-256 + 1/page-cache "
      "write))\n",
      combined, uses_aes128 ? "AES-128-GCM" : "AES-256-GCM");
  const double ratio = plain.best() / combined;
  const double durable_limit = std::min(plain.best(), disk_rate);
  const double sync_ratio = synced.best() / durable_limit;
  const double rss_growth = (synced.peak_kib - synced.idle_kib) / 1024.0;
  fmt::print("targets:\n");
  fmt::print("  unsynced throughput {:.0f}% of the combined limit (target >= 85%): {}\n",
             ratio * 100, ratio >= 0.85 ? "met" : "MISSED");
  fmt::print(
      "  synced throughput {:.0f}% of the lower of unsynced and disk write + fsync "
      "({:.1f} MiB/s) (target >= 85%): {}\n",
      sync_ratio * 100, durable_limit, sync_ratio >= 0.85 ? "met" : "MISSED");
  fmt::print("  peak RSS {:.1f} MiB above idle (target <= 3 MiB): {}\n", rss_growth,
             rss_growth <= 3.0 ? "met" : "MISSED");
  // Where SHA-256 is slow, it bounds the receipt: the agent hashes on a second core, and the
  // target is a share of what one core hashes.
  const bool slow_sha = sha * kMiB < 500e6;
  for (const Receipt* rc : {&plain, &synced}) {
    const double share = rc->best() / sha;
    fmt::print(
        "  {} throughput {:.0f}% of one core's SHA-256 (target >= 75% where one core hashes "
        "below 500 MB/s): {}\n",
        rc == &plain ? "unsynced" : "synced", share * 100,
        !slow_sha       ? "not applicable here"
        : share >= 0.75 ? "met"
                        : "MISSED");
  }
  return 0;
}

// ---- small: many 4 KiB files, synced and unsynced ----

constexpr size_t kSmall = 4096;

// The content of small file `i`: its number, then a pattern; distinct for every file.
std::string SmallFile(size_t i) {
  std::string s(kSmall, '\0');
  const std::string head = fmt::format("file {}\n", i);
  for (size_t k = 0; k < kSmall; ++k) s[k] = static_cast<char>((k * 131 + i * 7) & 0xff);
  s.replace(0, head.size(), head);
  return s;
}

// Pushes files first..first+n-1 of SmallFile, each acknowledged before the next; returns
// transfers per second. With `check`, every saved file is compared with what was sent.
double PushSmall(Session& s, Setup& setup, size_t first, size_t n, bool check) {
  // Every file's frames, digest included, are built before the clock starts.
  std::vector<Session::Push> pushes;
  pushes.reserve(n);
  for (size_t i = first; i < first + n; ++i) {
    const std::string data = SmallFile(i);
    unsigned char digest[32];
    Sha256(data, digest);
    pushes.push_back(s.Prepare(fmt::format("small-{}.bin", i), nullptr, data, 1, digest, false));
  }
  const auto start = Clock::now();
  for (const Session::Push& push : pushes) {
    s.Send(push);
    s.WaitAck(push, setup.dir);
  }
  const double elapsed = Seconds(Clock::now() - start);
  for (size_t i = first; i < first + n; ++i) {
    const std::string path = fmt::format("{}/saved/small-{}.bin", setup.dir, i);
    if (check) {
      WaitSaved(path, kSmall);
      std::ifstream f(path, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (got != SmallFile(i)) Die(path + " differs from what was sent");
    }
    ::unlink(path.c_str());
  }
  return static_cast<double>(n) / elapsed;
}

int SmallMode(Setup& setup, const Args& args) {
  double rate[2] = {0, 0};
  const std::string binaries[2] = {args.nosync_agent, args.agent};
  for (int synced = 0; synced < 2; ++synced) {
    Session s(setup, binaries[synced]);
    rate[synced] = PushSmall(s, setup, 0, args.files, false);
    s.Stop();
  }
  fmt::print("small files: {} x 4 KiB, each acknowledged before the next is sent\n", args.files);
  fmt::print("  unsynced              {:8.0f} transfers/s\n", rate[0]);
  fmt::print("  synced                {:8.0f} transfers/s   ({:.2f} ms per file more)\n", rate[1],
             (1 / rate[1] - 1 / rate[0]) * 1000);
  return 0;
}

// ---- status and reports: small files with a feature off and on ----

// What one run of small files measured: transfers per second, and the agent's CPU time (user
// plus system) per transfer, which a busy or virtual machine disturbs far less than the rate.
struct SmallRun {
  double rate = 0;
  double cpu_us = 0;
};

// Pushes the small files through a fresh session and measures them.
SmallRun MeasureSmall(Setup& setup, const Args& args, const std::string& binary,
                      const std::string& config, bool offer_reports) {
  Session s(setup, binary, config, offer_reports);
  const double cpu_before = CpuSeconds(s.agent.pid);
  SmallRun run;
  run.rate = PushSmall(s, setup, 0, args.files, false);
  run.cpu_us = (CpuSeconds(s.agent.pid) - cpu_before) / static_cast<double>(args.files) * 1e6;
  s.Stop();
  return run;
}

// Rounds of `args.files` small files, once with the feature off and once on, alternating which
// goes first; `run(on)` measures one of them.
int OffOnRounds(const Args& args, std::string_view feature,
                const std::function<SmallRun(bool on)>& run) {
  std::vector<SmallRun> off, on;
  std::vector<double> ratio, cpu_ratio;
  for (size_t round = 0; round < args.runs; ++round) {
    SmallRun got[2];  // off, on
    for (int k = 0; k < 2; ++k) {
      const int with = (round + k) % 2;
      got[with] = run(with == 1);
    }
    off.push_back(got[0]);
    on.push_back(got[1]);
    ratio.push_back(got[1].rate / got[0].rate);
    cpu_ratio.push_back(got[1].cpu_us / got[0].cpu_us);
  }
  fmt::print("{}: {} x 4 KiB per run, each acknowledged before the next\n", feature, args.files);
  for (size_t i = 0; i < off.size(); ++i) {
    fmt::print(
        "  round {}: off {:6.0f}/s {:5.1f} us CPU   on {:6.0f}/s {:5.1f} us CPU   on/off rate "
        "{:.3f}, CPU {:.3f}\n",
        i + 1, off[i].rate, off[i].cpu_us, on[i].rate, on[i].cpu_us, ratio[i], cpu_ratio[i]);
  }
  const double m = Median(ratio);
  fmt::print("  median on/off: rate {:.3f} (target >= 0.95): {}; agent CPU per transfer {:.3f}\n",
             m, m >= 0.95 ? "met" : "MISSED", Median(cpu_ratio));
  return 0;
}

int StatusMode(Setup& setup, const Args& args) {
  return OffOnRounds(args, "status file (print-agent, synced)", [&](bool on) {
    return MeasureSmall(setup, args, args.agent, on ? setup.status_config : setup.config, false);
  });
}

// The unsynced agent: with syncs, each file's cost is the disk's, whose swings between runs are
// far larger than what the reports add.
int ReportsMode(Setup& setup, const Args& args) {
  return OffOnRounds(args, "job reports (print-agent-nosync)", [&](bool on) {
    return MeasureSmall(setup, args, args.nosync_agent, setup.config, on);
  });
}

// ---- soak: one connection, many small files then 200 x 8 MiB ----

struct Sample {
  long rss_kib, fds, threads;
};

Sample Take(pid_t pid) {
  return {RssKiB(pid), OpenFds(pid), Threads(pid)};
}

int SoakMode(Setup& setup, const Args& args) {
  const size_t kBig = args.big;
  constexpr size_t kBigMiB = 8;
  Session s(setup, args.agent);
  const Sample before = Take(s.agent.pid);
  const auto start = Clock::now();
  const double small_rate = PushSmall(s, setup, 0, args.files, true);
  const Sample middle = Take(s.agent.pid);

  // Each big file: one random MiB, its number in the first bytes of every MiB.
  // Their digests are computed before the clock starts; each file's frames are built just
  // before it is sent.
  std::vector<unsigned char> base(kMiB);
  RAND_bytes(base.data(), static_cast<int>(base.size()));
  auto big_chunk = [&](size_t i) {
    std::string chunk(reinterpret_cast<const char*>(base.data()), base.size());
    const std::string head = fmt::format("big {}\n", i);
    chunk.replace(0, head.size(), head);
    return chunk;
  };
  std::vector<std::array<unsigned char, 32>> digests(kBig);
  for (size_t i = 0; i < kBig; ++i) {
    const std::string chunk = big_chunk(i);
    EVP_MD_CTX* h = EVP_MD_CTX_new();
    EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
    for (size_t k = 0; k < kBigMiB; ++k) EVP_DigestUpdate(h, chunk.data(), chunk.size());
    EVP_DigestFinal_ex(h, digests[i].data(), nullptr);
    EVP_MD_CTX_free(h);
  }
  const auto big_start = Clock::now();
  for (size_t i = 0; i < kBig; ++i) {
    const std::string chunk = big_chunk(i);
    std::string chunk_frame;
    Session::AppendFrame(chunk_frame, 0x11, 0, chunk);
    const std::string name = fmt::format("big-{}.bin", i);
    const Session::Push push =
        s.Prepare(name, &chunk_frame, chunk, kBigMiB, digests[i].data(), false);
    s.Send(push);
    s.WaitAck(push, setup.dir);
    const std::string path = setup.dir + "/saved/" + name;
    WaitSaved(path, kBigMiB * kMiB);
    std::ifstream f(path, std::ios::binary);
    std::string got(kMiB, '\0');
    for (size_t k = 0; k < kBigMiB; ++k) {
      if (!f.read(got.data(), static_cast<std::streamsize>(kMiB)) || got != chunk) {
        Die(path + " differs from what was sent");
      }
    }
    ::unlink(path.c_str());
  }
  const double big_rate = static_cast<double>(kBig * kBigMiB) / Seconds(Clock::now() - big_start);
  const Sample after = Take(s.agent.pid);
  const double total = Seconds(Clock::now() - start);
  s.Stop();

  auto show = [](long v, const char* unit) {
    return v < 0 ? std::string("unknown") : fmt::format("{}{}", v, unit);
  };
  fmt::print(
      "soak: one connection, {} x 4 KiB then {} x {} MiB, every saved file checked: all "
      "identical ({:.0f} s)\n",
      args.files, kBig, kBigMiB, total);
  fmt::print("  small files           {:8.0f} transfers/s (synced)\n", small_rate);
  fmt::print("  8 MiB files           {:8.1f} MiB/s (synced)\n", big_rate);
  fmt::print("  {:<22}{:>12}{:>12}{:>12}\n", "", "before", "middle", "after");
  fmt::print("  {:<22}{:>12}{:>12}{:>12}\n", "RSS", show(before.rss_kib, " KiB"),
             show(middle.rss_kib, " KiB"), show(after.rss_kib, " KiB"));
  fmt::print("  {:<22}{:>12}{:>12}{:>12}\n", "open descriptors", show(before.fds, ""),
             show(middle.fds, ""), show(after.fds, ""));
  fmt::print("  {:<22}{:>12}{:>12}{:>12}\n", "threads", show(before.threads, ""),
             show(middle.threads, ""), show(after.threads, ""));
  return 0;
}

}  // namespace

// What a certificate renewal costs the workstation: making a key like the current one and a
// request signed by it (net::MakeRenewalRequest, what the agent's helper thread does), -runs
// times for each kind of key, with the median and the slowest. Checking and keeping the answer
// is a few file writes beside it.
int RenewalMode(const Args& args) {
  struct Kind {
    const char* name;
    testing_util::KeyKind kind;
  };
  const Kind kinds[] = {{"EC P-256", testing_util::KeyKind::kEcP256},
                        {"RSA-2048", testing_util::KeyKind::kRsa2048},
                        {"Ed25519", testing_util::KeyKind::kEd25519}};
  testing_util::CertAuthority ca("bench CA");
  fmt::print("certificate renewal: a new key and its request, {} runs each\n", args.runs);
  for (const Kind& k : kinds) {
    testing_util::CertOptions o;
    o.key_kind = k.kind;
    o.client_auth = true;
    o.dns_names = {"ws-42.example"};
    const testing_util::PemPair pair = ca.Issue(o);
    std::vector<double> ms;
    for (size_t i = 0; i < args.runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto made = net::MakeRenewalRequest(pair.cert, pair.key);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                       .count());
      if (!made) Die("renewal request: " + made.error().message());
    }
    fmt::print("  {:<9} median {:8.2f} ms, slowest {:8.2f} ms\n", k.name, Median(ms),
               *std::max_element(ms.begin(), ms.end()));
  }
  return 0;
}

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  if (args.mode == "renewal") return RenewalMode(args);
  const bool own_dir = args.dir.empty();
  if (own_dir) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/pa-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) Die("mkdtemp failed");
    args.dir = tmpl;
  }
  int rc = 0;
  {
    Setup setup(args.dir);
    if (args.mode == "receipt") {
      rc = ReceiptMode(setup, args);
    } else if (args.mode == "small") {
      rc = SmallMode(setup, args);
    } else if (args.mode == "reports") {
      return ReportsMode(setup, args);
    } else if (args.mode == "status") {
      rc = StatusMode(setup, args);
    } else {
      rc = SoakMode(setup, args);
    }
  }
  if (own_dir) std::filesystem::remove_all(args.dir);
  return rc;
}
