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
#include "client/timeouts.h"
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

  if (auto st = handshake(**conn, cfg); !st) {
    (*conn)->Close();
    return st.error().Wrap("handshake");
  }
  statusfile::Connected();
  greeted_ = true;
  base::Error err = readLoop(token, **conn, cfg, dispatcher);
  (*conn)->Close();
  return err;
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
