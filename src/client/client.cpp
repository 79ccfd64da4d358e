#include "client/client.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <span>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "client/backoff.h"
#include "client/handshake.h"
#include "client/loop.h"
#include "client/outbox.h"
#include "client/timeouts.h"
#include "print/job_events.h"
#include "protocol/frame.h"
#include "protocol/reports.h"
#include "statusfile/statusfile.h"
#include "storage/renewed_pair.h"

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

// Waits `wait` between two attempts, or until the token is set (then true). Counts of the status
// file held back meanwhile are written when they are due, as the read loop writes them while
// connected: the outbox's wake-up descriptor says that one was held back, so a wait in which
// nothing changes wakes up only at its end.
bool WaitToReconnect(const base::CancelToken& token, std::chrono::nanoseconds wait,
                     Outbox& outbox) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point start = Steady::now();
  // A ceiling of centuries must not overflow the clock.
  const Steady::time_point end =
      wait >= Steady::time_point::max() - start ? Steady::time_point::max() : start + wait;
  const int wake = outbox.WakeFd();
  for (;;) {
    if (token.Cancelled()) return true;
    statusfile::WritePending();
    const Steady::time_point now = Steady::now();
    if (now >= end) return false;
    Steady::time_point until = end;
    if (auto due = statusfile::PendingDue()) until = std::max(now, std::min(until, *due));
    struct pollfd fds[2] = {{token.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, base::PollTimeout(until));
    if (n < 0 && errno != EINTR) return token.WaitFor(end - Steady::now());
    if (n > 0 && (fds[1].revents & POLLIN) != 0) outbox.ClearWake();
  }
}

// This run's identifier in AGENT_INFO: 128 random bits from OpenSSL's generator (the system's
// where that fails), as 32 lower-case hex digits, made once per process, so that a server can
// tell the reports of two runs apart although their numbers start again at 1.
const std::string& Instance() {
  static const std::string instance = [] {
    unsigned char bits[16];
    if (RAND_bytes(bits, sizeof bits) != 1) {
      std::random_device device;
      for (unsigned char& b : bits) b = static_cast<unsigned char>(device());
    }
    return base::text::Hex(std::as_bytes(std::span<const unsigned char>(bits, sizeof bits)));
  }();
  return instance;
}

}  // namespace

Client::Client(const config::Config& cfg, print::Dispatcher& dispatcher, AgentState& state)
    : cfg(cfg), dispatcher(dispatcher), state_(state) {
  if (cfg.Cups.Discover) MakePrinters();
}

namespace {

// The printers in the status file.
void ShowPrinters(const print::PrinterSet& set) {
  std::vector<statusfile::Snapshot::Printer> shown;
  for (const print::PrinterDetails& p : set.printers) {
    shown.push_back({p.id, p.queue, p.discovered ? "cups" : "config", p.is_default});
  }
  statusfile::Printers(std::move(shown));
}

}  // namespace

void Client::MakePrinters() {
  if (state_.printers) return;
  print::CatalogSettings settings;
  const config::PrinterConfig* default_printer = cfg.DefaultPrinter();
  for (const config::PrinterConfig& p : cfg.Printers) {
    settings.configured.push_back({p.ID, p.Name, p.SystemName, &p == default_printer});
  }
  settings.discover = cfg.Cups.Discover;
  settings.include = cfg.Cups.Include;
  settings.exclude = cfg.Cups.Exclude;
  settings.interval = CurrentTimeouts().printers_look;
  state_.printers = std::make_unique<print::PrinterCatalog>(std::move(settings));
}

Client New(const config::Config& cfg, print::Dispatcher& dispatcher, AgentState& state) {
  return Client(cfg, dispatcher, state);
}

base::Error Client::Run(const base::CancelToken& token) {
  Backoff backoff(ReconnectInterval(cfg), ReconnectMax(cfg), random_);
  // Counts of the status file held back are written by the read loop, and between connections
  // by the wait to reconnect: both wake up for them.
  statusfile::OnHeldBack([outbox = &state_.outbox] { outbox->Wake(); });
  struct EndHook {  // the outbox may not outlive the run
    ~EndHook() { statusfile::OnHeldBack(nullptr); }
  } end_hook;
  for (;;) {
    greeted_at_.reset();
    base::Error err = runOnce(token);
    if (token.Cancelled()) return base::CancelToken::Err();
    if (auto renewed = state_.renewal.TakeSwitch()) {
      // At once: the new pair is what the next connection is for.
      base::log::Print(
          fmt::format("client: reconnecting with the renewed certificate (serial {}, not after {})",
                      renewed->serial, base::text::UtcTime(renewed->not_after)));
      continue;
    }
    statusfile::Disconnected(err.message());
    // Only a connection that stayed up a while starts the back-off over: one the server greets
    // and drops at once (failing on AGENT_INFO, say) is no sign that it works again.
    const bool lasted =
        greeted_at_ && std::chrono::steady_clock::now() - *greeted_at_ >= CurrentTimeouts().lasting;
    const auto wait = backoff.Next(lasted);
    base::log::Print(fmt::format("client: connection lost ({}) — reconnecting in {}", err.message(),
                                 base::FormatDuration(wait)));
    if (WaitToReconnect(token, wait, state_.outbox)) return base::CancelToken::Err();
  }
}

base::Error Client::runOnce(const base::CancelToken& token) {
  auto chosen = chooseTLS();
  if (!chosen) return chosen.error().Wrap("build TLS config");
  const net::TLSConfig& tls = chosen->tls;
  statusfile::CertificateExpires(tls.CertificateNotAfter());
  Renewal& renewal = state_.renewal;
  renewal.Attempt(chosen->id, cfg.Storage.TempDir, cfg.TLS.ClientCAFile);

  // The HELLO lists what CUPS has now: one look before the connection, each question bounded;
  // a CUPS that does not answer leaves the last list (none at first).
  std::vector<protocol::PrinterInfo> discovered;
  if (state_.printers) {
    state_.printers->LookNow();
    for (const print::PrinterDetails& p : state_.printers->Current()->printers) {
      if (p.discovered) discovered.push_back({p.id, p.name, p.system_name});
    }
  }

  const std::string& address = cfg.Server.Address;
  base::log::Print(fmt::format("client: connecting to {}", address));
  auto conn = net::DialTLS(address, tls, token, CurrentTimeouts().tls_handshake);
  if (!conn) {
    renewal.NotGreeted(conn.error());
    return conn.error().Wrap("dial");
  }
  // The connection closes when `conn` goes out of scope, on every way out from here.
  base::log::Print(fmt::format("client: connected to {}", address));

  std::vector<std::string> requested;
  if (auto st = handshake(**conn, cfg, &requested, discovered); !st) {
    (*conn)->Close();
    renewal.NotGreeted(st.error());
    return st.error().Wrap("handshake");
  }
  renewal.Greeted();
  greeted_at_ = std::chrono::steady_clock::now();
  statusfile::Connected();
  const Extensions ext = KnownExtensions(requested);
  // A request in flight when the connection ends has failed.
  struct EndRenewal {
    Renewal& renewal;
    bool on;
    ~EndRenewal() {
      if (on) renewal.Close();
    }
  } end_renewal{renewal, ext.cert_renewal};
  if (ext.cert_renewal) renewal.Open(cfg.Server.ClientKey);
  if (ext.job_status) EnableJobReports();
  Outbox& outbox = state_.outbox;
  // Whatever ends the connection, its printer reports end with it.
  struct EndReports {
    Outbox& outbox;
    bool printers;
    ~EndReports() {
      if (printers) print::StopWatchingPrinters();
      outbox.Close();
    }
  } end_reports{outbox, ext.printer_status};
  outbox.Open(ext.job_status, ext.printer_status);
  if (ext.any()) {
    if (auto st = sendAgentInfo(**conn, ext); !st) {
      (*conn)->Close();
      return st.error();
    }
  }
  if (ext.cert_renewal) renewal.Look();
  if (ext.printer_status) {
    std::vector<print::WatchedPrinter> printers;
    for (const config::PrinterConfig& p : cfg.Printers) printers.push_back({p.ID, p.SystemName});
    // And the printers found in CUPS that the HELLO listed, on their own queues.
    if (cfg.Cups.Discover && state_.printers) {
      for (const print::PrinterDetails& p : state_.printers->Current()->printers) {
        if (p.discovered) printers.push_back({p.id, p.queue, true});
      }
    }
    print::WatchPrinters(std::move(printers),
                         [&outbox](print::PrinterEvent e) { outbox.AddPrinter(e); });
  }
  // While connected, the list is kept current. A change reaches the server in a PRINTERS frame
  // when it asked for printer details (the first one at once, with what is known then),
  // otherwise at its next connection.
  if (ext.printer_details) {
    MakePrinters();
    // The workers check a job's options against its printer as it is when they print it.
    dispatcher.SetCapabilities([printers = state_.printers.get()](const print::Job& job) {
      const std::shared_ptr<const print::PrinterSet> set = printers->Current();
      const print::PrinterDetails* p = set->Find(job.PrinterID);
      return p != nullptr ? p->capabilities : std::nullopt;
    });
  }
  struct EndWatch {
    print::PrinterCatalog* printers;
    ~EndWatch() {
      if (printers) printers->Stop();
    }
  } end_watch{state_.printers.get()};
  if (state_.printers) {
    ShowPrinters(*state_.printers->Current());
    print::PrinterCatalog* catalog = state_.printers.get();
    auto changed = [catalog, outbox = &state_.outbox, details = ext.printer_details] {
      ShowPrinters(*catalog->Current());
      if (details) outbox->Wake();
    };
    state_.printers->Start(changed,
                           ext.printer_details && state_.printers->Current()->version == 0);
  }
  base::Error err = readLoop(token, **conn, cfg, dispatcher, state_, ext);
  (*conn)->Close();
  return err;
}

Extensions Client::KnownExtensions(const std::vector<std::string>& requested) const {
  Extensions ext;
  for (const std::string& name : requested) {
    if (name == protocol::kJobStatus) ext.job_status = true;
    if (name == protocol::kPrinterStatus) ext.printer_status = true;
    if (name == protocol::kPrinterDetails) ext.printer_details = true;
    // Taken up only with a certificate whose dates could be read, and not with tls.renew off.
    if (name == protocol::kCertRenewal && cfg.TLS.Renew &&
        !state_.renewal.InUse().info.serial.empty()) {
      ext.cert_renewal = true;
    }
  }
  return ext;
}

void Client::EnableJobReports() {
  if (state_.outbox.JobsEnabled()) return;
  // From now on, for the life of the process, jobs are followed and reported.
  state_.outbox.EnableJobs();
  dispatcher.SetJobEventSink([outbox = &state_.outbox](print::JobEvent e) { outbox->AddJob(e); });
}

base::Status Client::sendAgentInfo(net::Conn& conn, const Extensions& ext) const {
  protocol::AgentInfoPayload info;
  info.AgentVersion = PA_VERSION;
  if (ext.job_status) info.Extensions.emplace_back(protocol::kJobStatus);
  if (ext.printer_status) info.Extensions.emplace_back(protocol::kPrinterStatus);
  if (ext.cert_renewal) info.Extensions.emplace_back(protocol::kCertRenewal);
  if (ext.printer_details) info.Extensions.emplace_back(protocol::kPrinterDetails);
  info.Instance = Instance();
  if (ext.cert_renewal) {
    info.CertNotAfter = base::text::UtcTime(state_.renewal.InUse().info.not_after);
    info.CertRenewAt = base::text::UtcTime(state_.renewal.RenewAt());
    if (auto retry = state_.renewal.RetryAt()) info.CertRetryAt = base::text::UtcTime(*retry);
  }
  return SendFrame(conn, protocol::AGENT_INFO, 0, protocol::Marshal(info), "AGENT_INFO");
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

base::Result<net::TLSConfig> Client::buildTLS(std::optional<size_t> max_file,
                                              TLSFiles* read_out) const {
  auto read = [max_file](const std::string& path) {
    return max_file ? base::files::ReadRegularFile(path, *max_file) : base::files::ReadFile(path);
  };
  auto cert_path = requireFile("client certificate", cfg.TLS.CertFile);
  if (!cert_path) return cert_path.error();
  auto key_path = requireFile("client key", cfg.TLS.KeyFile);
  if (!key_path) return key_path.error();
  auto ca_path = requireFile("CA certificate", cfg.TLS.CAFile);
  if (!ca_path) return ca_path.error();

  auto config = net::TLSConfig::NewClient();
  if (!config) return config.error();

  const std::string load = fmt::format("load client cert/key ({}, {})", *cert_path, *key_path);
  auto cert_pem = read(*cert_path);
  if (!cert_pem) return cert_pem.error().Wrap(load);
  auto key_pem = read(*key_path);
  if (!key_pem) return key_pem.error().Wrap(load);
  if (auto st = config->UseCertificateChain(*cert_pem, *key_pem); !st) {
    return st.error().Wrap(load);
  }

  auto ca_pem = read(*ca_path);
  if (!ca_pem) return ca_pem.error().Wrap(fmt::format("read CA cert ({})", *ca_path));
  if (config->AddRootsFromPEM(*ca_pem) == 0) {
    return base::Error(fmt::format("failed to parse CA cert from {}", *ca_path));
  }
  if (read_out) *read_out = {std::move(*cert_pem), std::move(*key_pem), std::move(*ca_pem)};
  return config;
}

base::Result<Client::Chosen> Client::chooseTLS(std::optional<size_t> max_file) const {
  TLSFiles files;
  auto configured = buildTLS(max_file, &files);
  if (!configured) return configured.error();
  if (!cfg.TLS.Renew) return Chosen{std::move(*configured), {}};

  // The pairs at hand, each with the TLS configuration it makes; a renewed pair that does not
  // load is not one.
  std::vector<Identity> pairs;
  std::vector<std::optional<net::TLSConfig>> configs;
  Identity conf{std::move(files.cert_pem), std::move(files.key_pem), {}, PairKind::kConfigured};
  if (auto info = net::ReadCertificateInfo(conf.cert_pem)) conf.info = *info;
  pairs.push_back(std::move(conf));
  configs.emplace_back(std::move(*configured));
  auto record = storage::ReadRenewedRecord(cfg.Storage.TempDir);
  if (!cfg.Storage.TempDir.empty() && record) {
    for (auto [kind, serial] : {std::pair{PairKind::kRenewed, record->current},
                                std::pair{PairKind::kPrevious, record->previous}}) {
      auto pair = storage::ReadRenewedPair(cfg.Storage.TempDir, serial);
      if (!pair) continue;
      auto info = net::ReadCertificateInfo(pair->cert_pem);
      auto tls = net::TLSConfig::NewClient();
      if (!info || !tls || !tls->UseCertificateChain(pair->cert_pem, pair->key_pem) ||
          tls->AddRootsFromPEM(files.ca_pem) == 0) {
        continue;
      }
      pairs.push_back({std::move(pair->cert_pem), std::move(pair->key_pem), *info, kind});
      configs.emplace_back(std::move(*tls));
    }
  }
  const size_t i = state_.renewal.Choose(pairs);
  return Chosen{std::move(*configs[i]), std::move(pairs[i])};
}

}  // namespace client
