// The built print-agent's lines in the system log, received by a stand-in system-log socket.
//
// syslog(3) writes to the fixed path /dev/log, so the agent runs in a private mount namespace
// (unshare -m, which needs root) whose /dev is a fresh tmpfs holding the usual devices and, as
// /dev/log, a datagram socket of this test. Elsewhere the test skips.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "support/test_util.h"
#include "testkit/certs.h"

namespace {

using testing_util::TempDir;

// A datagram socket bound at `path`, as a system-log daemon has at /dev/log.
class StandInSyslog {
 public:
  explicit StandInSyslog(const std::string& path) {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    path.copy(addr.sun_path, path.size());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd_.Reset();
    ::chmod(path.c_str(), 0666);
  }
  bool ok() const { return fd_.valid(); }

  // The next message, or "" after `timeout_ms`.
  std::string Next(int timeout_ms = 10000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  base::Fd fd_;
};

std::string Unshare() {
  auto found = base::process::LookPath("unshare");
  return found ? *found : "";
}

// Runs the agent with `args` in a mount namespace where /dev/log is `socket`.
std::vector<std::string> InNamespace(const TempDir& dir, const std::string& socket,
                                     std::vector<std::string> args) {
  const std::string script =
      "set -e\n"
      "mount --make-rprivate /\n"
      "mkdir -p \"$D/olddev\"\n"
      "mount --bind /dev \"$D/olddev\"\n"
      "mount -t tmpfs tmpfs /dev\n"
      "for n in null zero random urandom; do\n"
      "  touch /dev/$n; mount --bind \"$D/olddev/$n\" /dev/$n\n"
      "done\n"
      "touch /dev/log; mount --bind \"$S\" /dev/log\n"
      "umount -l \"$D/olddev\"\n"
      "exec \"$@\"\n";
  std::vector<std::string> out = {"-m",          "env",  "D=" + dir.path(),
                                  "S=" + socket, "bash", "-c",
                                  script,        "bash", testing_util::AgentBinary()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Why the stand-in cannot be used here, or "" when it can.
std::string Unavailable() {
#if !defined(__linux__)
  return "syslog(3) has no socket path to stand in for on this system";
#else
  if (::geteuid() != 0) return "a private mount namespace needs root";
  if (Unshare().empty()) return "unshare is not installed";
  testing_util::ProcResult r = testing_util::RunProgram(Unshare(), {"-m", "true"});
  if (r.status != 0) return "unshare -m fails here: " + r.err;
  return "";
#endif
}

TEST(SystemLog, AFatalStartUpLineAndEveryLineWhenAskedFor) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  StandInSyslog log(dir / "log.sock");
  ASSERT_TRUE(log.ok());

  // A missing configuration: the fatal line on standard error as always, and in the system log
  // at priority error (user facility: <11>), without the date, under the program's name.
  const std::string missing = dir / "missing.toml";
  testing_util::ProcResult r =
      testing_util::RunProgram(Unshare(), InNamespace(dir, dir / "log.sock", {"-config", missing}));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string message =
      "config: config: read \"" + missing + "\": open " + missing + ": no such file or directory";
  EXPECT_EQ(r.err.size(), 20 + message.size() + 1) << r.err;  // one line, with its date
  EXPECT_TRUE(r.err.ends_with(" " + message + "\n")) << r.err;
  const std::string got = log.Next();
  EXPECT_TRUE(got.starts_with("<11>")) << got;
  EXPECT_NE(got.find(" print-agent["), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("]: " + message)) << got;

  // logging.syslog: every line, at priority notice (<13>).
  const auto& certs = testing_util::SharedCerts();
  testing_util::WriteFile(dir / "config.toml",
                          "[server]\naddress = \"127.0.0.1:1\"\nclient_key = \"k\"\n"
                          "reconnect_interval = \"1h\"\n"
                          "[tls]\ncert_file = \"" +
                              certs.client.cert + "\"\nkey_file = \"" + certs.client.key +
                              "\"\nca_file = \"" + certs.ca_cert +
                              "\"\n[logging]\nsyslog = true\n");
  testing_util::ChildProcess agent(
      Unshare(), InNamespace(dir, dir / "log.sock", {"-config", dir / "config.toml"}));
  ASSERT_TRUE(agent.WaitForStderr("reconnecting in 1h")) << agent.Stderr();
  const std::string address = "127.0.0.1:1";
  EXPECT_TRUE(log.Next().ends_with("]: client: connecting to " + address));
  const std::string lost = log.Next();
  EXPECT_TRUE(lost.starts_with("<13>")) << lost;
  EXPECT_NE(lost.find("]: client: connection lost (dial: "), std::string::npos) << lost;
  agent.Signal(SIGTERM);
  r = agent.Wait();
  EXPECT_EQ(r.status, 1);
  const std::string stop = log.Next();
  EXPECT_TRUE(stop.starts_with("<11>")) << stop;
  EXPECT_TRUE(stop.ends_with("]: run: context canceled")) << stop;
}

}  // namespace
