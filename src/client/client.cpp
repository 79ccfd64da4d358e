#include "client/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "client/backoff.h"
#include "client/handshake.h"
#include "client/loop.h"
#include "client/reports.h"
#include "client/timeouts.h"
#include "print/job_events.h"
#include "protocol/frame.h"
#include "protocol/reports.h"
#include "statusfile/statusfile.h"

namespace client {
namespace {

constexpr std::chrono::nanoseconds kDefaultReconnectInterval = std::chrono::seconds(5);

std::chrono::nanoseconds ReconnectInterval(const config::Config& cfg) {
  auto d = base::ParseDuration(cfg.Server.ReconnectInterval);
  return d ? *d : kDefaultReconnectInterval;
}

// Unset (or, in a configuration built without Load, unparsable): no back-off.
std::optional<std::chrono::nanoseconds> ReconnectMax(const config::Config& cfg) {
  if (cfg.Server.ReconnectMax.empty()) return std::nullopt;
  auto d = base::ParseDuration(cfg.Server.ReconnectMax);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace

Client::Client(const config::Config& cfg, print::Dispatcher& dispatcher)
    : cfg(cfg), dispatcher(dispatcher) {}

Client New(const config::Config& cfg, print::Dispatcher& dispatcher) {
  return Client(cfg, dispatcher);
}

base::Error Client::Run(const base::CancelToken& token) {
  Backoff backoff(ReconnectInterval(cfg), ReconnectMax(cfg), random_);
  // Counts of the status file held back are written by the read loop, which wakes up for them.
  statusfile::OnHeldBack([] { TheReports().Wake(); });
  for (;;) {
    greeted_ = false;
    base::Error err = runOnce(token);
    if (token.Cancelled()) return base::CancelToken::Err();
    statusfile::Disconnected(err.message());
    const auto wait = backoff.Next(greeted_);
    base::log::Print(fmt::format("client: connection lost ({}) — reconnecting in {}", err.message(),
                                 base::FormatDuration(wait)));
    if (token.WaitFor(wait)) return base::CancelToken::Err();
  }
}

base::Error Client::runOnce(const base::CancelToken& token) {
  auto tls = buildTLS();
  if (!tls) return tls.error().Wrap("build TLS config");
  statusfile::CertificateExpires(tls->CertificateNotAfter());

  const std::string& address = cfg.Server.Address;
  base::log::Print(fmt::format("client: connecting to {}", address));
  auto conn = net::DialTLS(address, *tls, token, CurrentTimeouts().tls_handshake);
  if (!conn) return conn.error().Wrap("dial");
  // The connection closes when `conn` goes out of scope, on every way out from here.
  base::log::Print(fmt::format("client: connected to {}", address));

  std::vector<std::string> requested;
  if (auto st = handshake(**conn, cfg, &requested); !st) {
    (*conn)->Close();
    return st.error().Wrap("handshake");
  }
  statusfile::Connected();
  const Extensions ext = TurnOn(requested);
  Reports& reports = TheReports();
  // Whatever ends the connection, its printer reports end with it.
  struct EndReports {
    Reports& reports;
    bool printers;
    ~EndReports() {
      if (printers) print::StopWatchingPrinters();
      reports.Close();
    }
  } end_reports{reports, ext.printer_status};
  reports.Open(ext.job_status, ext.printer_status);
  if (ext.any()) {
    if (auto st = sendAgentInfo(**conn, ext); !st) {
      (*conn)->Close();
      return st.error();
    }
  }
  if (ext.printer_status) {
    std::vector<print::WatchedPrinter> printers;
    for (const config::PrinterConfig& p : cfg.Printers) printers.push_back({p.ID, p.SystemName});
    print::WatchPrinters(std::move(printers),
                         [&reports](print::PrinterEvent e) { reports.AddPrinter(e); });
  }
  greeted_ = true;
  base::Error err = readLoop(token, **conn, cfg, dispatcher, ext);
  (*conn)->Close();
  return err;
}

Extensions Client::TurnOn(const std::vector<std::string>& requested) {
  Extensions ext;
  for (const std::string& name : requested) {
    if (name == protocol::kJobStatus) ext.job_status = true;
    if (name == protocol::kPrinterStatus) ext.printer_status = true;
  }
  if (ext.job_status && !TheReports().JobsEnabled()) {
    // From now on, for the life of the process, jobs are followed and reported.
    TheReports().EnableJobs();
    dispatcher.SetJobEventSink([](print::JobEvent e) { TheReports().AddJob(e); });
  }
  return ext;
}

base::Status Client::sendAgentInfo(net::Conn& conn, const Extensions& ext) {
  protocol::AgentInfoPayload info;
  info.AgentVersion = PA_VERSION;
  if (ext.job_status) info.Extensions.emplace_back(protocol::kJobStatus);
  if (ext.printer_status) info.Extensions.emplace_back(protocol::kPrinterStatus);
  const std::string json = protocol::Marshal(info);
  const auto payload = std::as_bytes(std::span<const char>(json.data(), json.size()));
  conn.SetWriteDeadline(net::In(CurrentTimeouts().write));
  if (auto st = protocol::WriteFrame(conn, protocol::AGENT_INFO, 0, payload); !st) {
    return st.error().Wrap("send AGENT_INFO");
  }
  conn.SetWriteDeadline(std::nullopt);
  return base::Ok();
}

base::Result<std::string> requireFile(std::string_view label, std::string_view path) {
  if (path.empty()) return base::Error(fmt::format("{} path is not specified", label));
  auto abs = base::path::Abs(path);
  const std::string p = abs ? *abs : std::string(path);

  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      return base::Error(fmt::format("{} not found at {}", label, p), base::ErrorKind::kNotFound,
                         err);
    }
    return base::Error::FromErrno(err, fmt::format("inspect {} at {}: stat {}", label, p, p));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Error(fmt::format("{} path points to a directory, not a file: {}", label, p));
  }
  return p;
}

base::Result<net::TLSConfig> Client::buildTLS() const {
  auto cert_path = requireFile("client certificate", cfg.TLS.CertFile);
  if (!cert_path) return cert_path.error();
  auto key_path = requireFile("client key", cfg.TLS.KeyFile);
  if (!key_path) return key_path.error();
  auto ca_path = requireFile("CA certificate", cfg.TLS.CAFile);
  if (!ca_path) return ca_path.error();

  auto config = net::TLSConfig::NewClient();
  if (!config) return config.error();

  const std::string load = fmt::format("load client cert/key ({}, {})", *cert_path, *key_path);
  auto cert_pem = base::files::ReadFile(*cert_path);
  if (!cert_pem) return cert_pem.error().Wrap(load);
  auto key_pem = base::files::ReadFile(*key_path);
  if (!key_pem) return key_pem.error().Wrap(load);
  if (auto st = config->UseCertificateChain(*cert_pem, *key_pem); !st) {
    return st.error().Wrap(load);
  }

  auto ca_pem = base::files::ReadFile(*ca_path);
  if (!ca_pem) return ca_pem.error().Wrap(fmt::format("read CA cert ({})", *ca_path));
  if (config->AddRootsFromPEM(*ca_pem) == 0) {
    return base::Error(fmt::format("failed to parse CA cert from {}", *ca_path));
  }
  return config;
}

}  // namespace client
