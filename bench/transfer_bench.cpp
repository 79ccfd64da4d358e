// Receiving a 1 GiB file through the real agent, beside this machine's single-core limits.
//
//   transfer_bench [-agent PATH] [-dir DIR] [-mib N] [-runs R]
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
// The server runs in this process and shares the machine's cores with the agent; its own CPU
// time is printed beside the agent's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
                          size_t total) {
  const std::string path = dir + "/page-cache-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("cannot create " + path);
  const auto start = Clock::now();
  for (size_t done = 0; done < total; done += chunk.size()) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      Die("write to " + path + " failed");
    }
  }
  double elapsed = Seconds(Clock::now() - start);
  ::close(fd);
  ::unlink(path.c_str());
  return static_cast<double>(total) / kMiB / elapsed;
}

struct Args {
  std::string agent = PA_AGENT_BINARY;
  std::string dir;
  size_t mib = 1024;
  size_t runs = 3;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Die("usage: transfer_bench [-agent PATH] [-dir DIR] [-mib N] [-runs R]");
    std::string value = argv[++i];
    if (flag == "-agent") {
      a.agent = value;
    } else if (flag == "-dir") {
      a.dir = value;
    } else if (flag == "-mib") {
      a.mib = std::strtoul(value.c_str(), nullptr, 10);
    } else if (flag == "-runs") {
      a.runs = std::strtoul(value.c_str(), nullptr, 10);
    } else {
      Die("unknown flag " + flag);
    }
  }
  if (a.mib == 0 || a.runs == 0) Die("-mib and -runs must be positive");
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
};

}  // namespace

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  const bool own_dir = args.dir.empty();
  if (own_dir) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/pa-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) Die("mkdtemp failed");
    args.dir = tmpl;
  }
  const std::string dir = args.dir;
  std::filesystem::create_directories(dir + "/certs");
  const testing_util::TestCerts certs = testing_util::GenerateCerts(dir + "/certs");

  testing_util::TlsServerOptions so;
  so.cert_file = certs.server.cert;
  so.key_file = certs.server.key;
  so.client_ca_file = certs.ca_cert;
  auto server = testing_util::TlsServer::Start(so);
  if (!server) Die(server.error().message());

  const std::string config = dir + "/config.toml";
  {
    std::ofstream f(config);
    f << "[server]\naddress = \"" << (*server)->address()
      << "\"\nclient_key = \"bench\"\nreconnect_interval = \"1s\"\n"
      << "[tls]\ncert_file = \"" << certs.client.cert << "\"\nkey_file = \""
      << certs.client.key << "\"\nca_file = \"" << certs.ca_cert << "\"\n"
      << "[storage]\ntemp_dir = \"" << dir << "/spool\"\ntransfer_dir = \"" << dir
      << "/saved\"\n";
  }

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

  // This machine's limits, one core each. The page cache is measured before the first transfer
  // and after each one, into the pages that the saved file just gave back.
  std::filesystem::create_directories(dir + "/spool");
  const double aes256 = GcmDecryptRate(EVP_aes_256_gcm());
  const double aes128 = GcmDecryptRate(EVP_aes_128_gcm());
  const double sha = Sha256Rate(chunk);
  std::vector<double> writes = {PageCacheWriteRate(dir + "/spool", chunk, args.mib * kMiB)};

  Agent agent = StartAgent(args.agent, config, dir + "/agent.log");
  g_agent_pid = agent.pid;
  auto conn = (*server)->Accept(std::chrono::seconds(30));
  if (!conn) Die("the agent did not connect: " + conn.error().message());
  auto hello = (*conn)->ReadFrame();
  if (!hello || hello->type != 0x01) Die("no HELLO from the agent");
  if (!(*conn)->WriteFrame(0x02, 1)) Die("cannot send HELLO_ACK");
  // A PING answered: the agent sits in its read loop, connected and idle.
  if (!(*conn)->WriteFrame(0x03, 2)) Die("cannot send PING");
  auto pong = (*conn)->ReadFrame();
  if (!pong || pong->type != 0x04) Die("no PONG from the agent");
  const long idle_kib = RssKiB(agent.pid);
  const double idle_cpu = CpuSeconds(agent.pid);

  const std::string_view chunk_view(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  const double gib = static_cast<double>(args.mib * kMiB) / kGiB;
  uint32_t seq = 3;
  std::vector<Run> runs;
  for (size_t r = 1; r <= args.runs; ++r) {
    const std::string meta = fmt::format(
        R"({{"transfer_uuid":"bench-{}","filename":"bench-{}.bin","mime_type":"application/octet-stream","file_size":{},"is_print":false,"printer_id":"","copies":1}})",
        r, r, args.mib * kMiB);
    const double agent_cpu_start = CpuSeconds(agent.pid);
    const double server_cpu_start = OwnCpuSeconds();
    const auto start = Clock::now();
    if (!(*conn)->WriteFrame(0x10, seq++, meta)) Die("cannot send META");
    for (size_t i = 0; i < args.mib; ++i) {
      if (auto st = (*conn)->WriteFrame(0x11, seq++, chunk_view); !st) {
        Die("cannot send chunk: " + st.error().message());
      }
    }
    const uint32_t complete_seq = seq++;
    if (!(*conn)->WriteFrame(0x12, complete_seq,
                             std::string_view(reinterpret_cast<char*>(digest), 32))) {
      Die("cannot send COMPLETE");
    }
    auto ack = (*conn)->ReadFrame(std::chrono::minutes(5));
    const double elapsed = Seconds(Clock::now() - start);
    Run run;
    run.server_cpu_per_gib = (OwnCpuSeconds() - server_cpu_start) / gib;
    const double agent_cpu_end = CpuSeconds(agent.pid);
    if (agent_cpu_start >= 0 && agent_cpu_end >= 0) {
      run.agent_cpu_per_gib = (agent_cpu_end - agent_cpu_start) / gib;
    }
    run.mib_s = static_cast<double>(args.mib) / elapsed;
    if (!ack || ack->type != 0x13 || ack->seq != complete_seq) {
      Die("no TRANSFER_ACK; see " + dir + "/agent.log");
    }
    // The agent logs the saved file after sending the acknowledgement: wait for it.
    const std::string saved = fmt::format("{}/saved/bench-{}.bin", dir, r);
    struct stat st {};
    for (int i = 0; i < 500 && ::stat(saved.c_str(), &st) != 0; ++i) ::usleep(10'000);
    if (::stat(saved.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != args.mib * kMiB) {
      Die("the saved file is missing or has the wrong size");
    }
    ::unlink(saved.c_str());
    runs.push_back(run);
    writes.push_back(PageCacheWriteRate(dir + "/spool", chunk, args.mib * kMiB));
  }
  const std::string cipher = (*conn)->Cipher();
  const std::string protocol = (*conn)->Protocol();

  // Stop the agent: SIGTERM, then a PING so that its read loop notices.
  ::kill(agent.pid, SIGTERM);
  (void)(*conn)->WriteFrame(0x03, seq++);
  int status = 0;
  rusage ru{};
  if (::wait4(agent.pid, &status, 0, &ru) != agent.pid) Die("wait4 failed");
  g_agent_pid = -1;
  (*conn)->Close();
  const double user = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6;
  const double sys = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
#if defined(__APPLE__)
  const long peak_kib = ru.ru_maxrss / 1024;  // bytes there
#else
  const long peak_kib = ru.ru_maxrss;
#endif

  const bool uses_aes128 = cipher.find("AES_128") != std::string::npos;
  const double aes = uses_aes128 ? aes128 : aes256;
  const double write = *std::max_element(writes.begin(), writes.end());
  const double combined = 1.0 / (1.0 / aes + 1.0 / sha + 1.0 / write);

  std::vector<double> rates;
  for (const Run& run : runs) rates.push_back(run.mib_s);
  const double best = *std::max_element(rates.begin(), rates.end());
  const double median = Median(rates);
  const double total_cpu_per_gib =
      (user + sys - (idle_cpu >= 0 ? idle_cpu : 0)) / (gib * static_cast<double>(runs.size()));
  const double rss_growth = static_cast<double>(peak_kib - idle_kib) / 1024.0;

  fmt::print("transfer: {} x {} MiB in 1 MiB chunks over loopback {} ({}), META to TRANSFER_ACK\n",
             runs.size(), args.mib, protocol, cipher);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    fmt::print("  run {}  agent {:7.1f} MiB/s, agent CPU {}, server CPU {:.3f} s/GiB\n", i + 1,
               run.mib_s,
               run.agent_cpu_per_gib >= 0 ? fmt::format("{:.3f} s/GiB", run.agent_cpu_per_gib)
                                          : std::string("unknown"),
               run.server_cpu_per_gib);
  }
  fmt::print("  agent throughput      {:8.1f} MiB/s   best run (median {:.1f} MiB/s)\n", best,
             median);
  fmt::print("  agent CPU             {:8.3f} s/GiB   all runs (process total: user {:.3f} s + sys "
             "{:.3f} s)\n",
             total_cpu_per_gib, user, sys);
  fmt::print("  agent RSS             idle and connected {:.1f} MiB, peak {:.1f} MiB (+{:.1f} MiB)\n",
             idle_kib / 1024.0, peak_kib / 1024.0, rss_growth);
  std::string write_list;
  for (double w : writes) write_list += fmt::format("{}{:.0f}", write_list.empty() ? "" : ", ", w);
  fmt::print("single-core limits of this machine, same run (best of the measurements):\n");
  fmt::print("  AES-256-GCM decrypt   {:8.1f} MiB/s   (16 KiB records)\n", aes256);
  fmt::print("  AES-128-GCM decrypt   {:8.1f} MiB/s   (16 KiB records)\n", aes128);
  fmt::print("  SHA-256               {:8.1f} MiB/s\n", sha);
  fmt::print("  page-cache write      {:8.1f} MiB/s   (1 MiB writes, {} MiB file; before the first "
             "transfer and after each: {} MiB/s)\n",
             write, args.mib, write_list);
  fmt::print("  combined              {:8.1f} MiB/s   (1 / (1/{} + 1/SHA-256 + 1/write))\n",
             combined, uses_aes128 ? "AES-128-GCM" : "AES-256-GCM");
  const double ratio = best / combined;
  fmt::print("targets:\n");
  fmt::print("  throughput {:.0f}% of the combined limit (target >= 85%): {}\n", ratio * 100,
             ratio >= 0.85 ? "met" : "MISSED");
  fmt::print("  peak RSS {:.1f} MiB above idle (target <= 3 MiB): {}\n", rss_growth,
             rss_growth <= 3.0 ? "met" : "MISSED");
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
