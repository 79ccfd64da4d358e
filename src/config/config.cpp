/*
 * Turns a TOML file into a checked Config and answers printer lookups on the result. Loading
 * follows a fixed order: locate the file, read and decode it, fill an empty client key from the
 * machine, validate, and only then resolve paths and fill printer defaults. Validation therefore
 * sees paths, copies and scale as written, while callers of Load get them completed. ReadAsWritten
 * stops after decoding.
 */
#include "config/config.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "config/decode.h"
#include "config/machine_key.h"

namespace config {
namespace {

using base::Error;

// The remembered identifiers are rewritten on every transfer: keep the file small.
constexpr int64_t kMaxRemembered = 10000;

// Relative paths in the file are resolved against the file's own folder.
struct Resolver {
  std::string dir;     // the configuration folder
  bool abs_ok = true;  // whether the configuration path could be made absolute

  // tls.cert_dir, storage.temp_dir, storage.transfer_dir.
  std::string General(const std::string& v) const {
    // Empty means unset; joined with dir it would turn into the configuration folder itself.
    if (v.empty()) return v;
    if (base::path::IsAbs(v)) return base::path::Clean(v);
    std::string joined = base::path::Clean(dir + "/" + v);
    // When abs_ok is false, dir itself may be relative, so the joined path gets one more try at
    // becoming absolute and stays relative if that fails too.
    if (abs_ok || base::path::IsAbs(joined)) return joined;
    auto abs = base::path::Abs(joined);
    return abs ? *abs : joined;
  }

  // tls.cert_file, tls.key_file, tls.ca_file, after cert_dir has been resolved.
  std::string Tls(const std::string& v, const std::string& cert_dir) const {
    if (v.empty() || base::path::IsAbs(v)) return v;  // as written, not cleaned
    // With cert_dir resolved to "/etc/agent/certs", "client.pem" becomes
    // "/etc/agent/certs/client.pem"; without a cert_dir it falls back to the configuration folder.
    if (!cert_dir.empty()) return base::path::Clean(cert_dir + "/" + v);
    return General(v);
  }
};

void ResolvePaths(Config& cfg, const Resolver& r) {
  // Has to come first: the lines below join file names to CertDir, and an unresolved relative one
  // would leave them relative too.
  cfg.TLS.CertDir = r.General(cfg.TLS.CertDir);
  cfg.TLS.CertFile = r.Tls(cfg.TLS.CertFile, cfg.TLS.CertDir);
  cfg.TLS.KeyFile = r.Tls(cfg.TLS.KeyFile, cfg.TLS.CertDir);
  cfg.TLS.CAFile = r.Tls(cfg.TLS.CAFile, cfg.TLS.CertDir);
  cfg.TLS.ClientCAFile = r.Tls(cfg.TLS.ClientCAFile, cfg.TLS.CertDir);
  cfg.Storage.TempDir = r.General(cfg.Storage.TempDir);
  if (!cfg.Storage.TransferDir.empty()) {
    cfg.Storage.TransferDir = r.General(cfg.Storage.TransferDir);
  }
  cfg.Status.File = r.General(cfg.Status.File);
}

void FillPrinterDefaults(Config& cfg) {
  // Validation does not look at copies or scale, so odd values end here: a missing key decodes as
  // 0 and, like a written 0 or -3, gives 1 copy.
  for (PrinterConfig& p : cfg.Printers) {
    if (p.Copies <= 0) p.Copies = 1;
    if (p.Scale == 0) p.Scale = 1.0;  // true for -0.0 too; NaN and negatives stay
  }
}

// The configuration path made absolute (or as given, when the working directory cannot be
// read) and the resolver for paths in that file.
struct Located {
  std::string path;
  Resolver resolver;
};

Located Locate(std::string_view path) {
  Located l{std::string(path), {}};
  if (auto abs = base::path::Abs(path)) {
    l.path = *abs;
  } else {
    l.resolver.abs_ok = false;  // go on with the path as given
  }
  // Taken from the path after it was made absolute, so a bare file name still yields its real
  // folder.
  l.resolver.dir = base::path::Dir(l.path);
  return l;
}

}  // namespace

std::string LogFilePath(std::string_view config_path, const std::string& log_file) {
  // A relative config_path is made absolute again on this call, so the working directory must
  // still be the one Load saw for both to agree on the folder.
  return Locate(config_path).resolver.General(log_file);
}

base::Result<Config> ReadAsWritten(std::string_view path) {
  const std::string cfg_path = Locate(path).path;
  const std::string quoted = base::text::Quote(cfg_path);
  auto content = base::files::ReadRegularFile(cfg_path, kMaxFileSize);
  if (!content) return content.error().Wrap(fmt::format("config: read {}", quoted));
  auto cfg = Decode(*content);
  if (!cfg) return cfg.error().Wrap(fmt::format("config: parse {}", quoted));
  return cfg;
}

base::Result<Config> Load(std::string_view path) {
  auto [cfg_path, resolver] = Locate(path);
  const std::string quoted = base::text::Quote(cfg_path);

  auto content = base::files::ReadRegularFile(cfg_path, kMaxFileSize);
  if (!content) return content.error().Wrap(fmt::format("config: read {}", quoted));

  auto cfg = Decode(*content);
  if (!cfg) return cfg.error().Wrap(fmt::format("config: parse {}", quoted));

  // A value that names no source is reported by validate.
  const std::optional<KeySource> from = ParseKeySource(cfg->Server.ClientKeyFrom);
  // A written client_key wins and the machine is not asked. The key must be filled before
  // validate, which refuses an empty one.
  if (cfg->Server.ClientKey.empty() && from) {
    auto key = MachineClientKey(*from);
    if (!key) return key.error().Wrap("config: server.client_key_from");
    cfg->Server.ClientKey = std::move(*key);
  }
  // Checked before paths are resolved and defaults filled, so a failed load never gets that far.
  if (base::Status s = validate(*cfg); !s) return s.error().Wrap("config");

  ResolvePaths(*cfg, resolver);
  FillPrinterDefaults(*cfg);
  return cfg;
}

// Stops at the first problem, so the order of the checks decides which one is reported. A file
// with only client_key_from passes within Load, but its values from ReadAsWritten fail here
// because the key is still empty.
base::Status validate(const Config& cfg) {
  if (cfg.Server.Address.empty()) return Error("server.address must not be empty");
  if (cfg.Server.ClientKey.empty()) return Error("server.client_key must not be empty");
  // Checked even when a written client_key leaves the source unused.
  if (!cfg.Server.ClientKeyFrom.empty() && !ParseKeySource(cfg.Server.ClientKeyFrom)) {
    return Error(fmt::format("server.client_key_from must be \"{}\" or \"{}\", not {}",
                             kFromHostname, kFromSerial,
                             base::text::Quote(cfg.Server.ClientKeyFrom)));
  }
  if (cfg.TLS.CertFile.empty() || cfg.TLS.KeyFile.empty() || cfg.TLS.CAFile.empty()) {
    return Error("tls.cert_file, tls.key_file, and tls.ca_file are all required");
  }
  if (!cfg.Server.ReconnectMax.empty()) {
    auto max = base::ParseDuration(cfg.Server.ReconnectMax);
    if (!max) return max.error().Wrap("server.reconnect_max");
    if (max->count() <= 0) {
      return Error(fmt::format("server.reconnect_max must be longer than 0, not {}",
                               base::text::Quote(cfg.Server.ReconnectMax)));
    }
  }
  // Both ends are allowed: 0 and 10000 pass, -1 and 10001 fail.
  if (cfg.Storage.RememberTransfers < 0 || cfg.Storage.RememberTransfers > kMaxRemembered) {
    return Error(fmt::format("storage.remember_transfers must be between 0 and {}, not {}",
                             kMaxRemembered, cfg.Storage.RememberTransfers));
  }
  std::set<std::string> seen;
  int defaults = 0;
  for (const PrinterConfig& p : cfg.Printers) {
    if (p.ID.empty()) return Error("every printer must have a non-empty id");
    if (p.SystemName.empty()) {
      return Error(
          fmt::format("printer {}: system_name must not be empty", base::text::Quote(p.ID)));
    }
    // insert reports false for an id already in the set. Ids compare byte for byte, as in
    // FindPrinter, so "A" and "a" are two printers.
    if (!seen.insert(p.ID).second) {
      return Error(fmt::format("duplicate printer id {}", base::text::Quote(p.ID)));
    }
    if (p.IsDefault) ++defaults;
  }
  // No marked printer is fine, since DefaultPrinter then falls back to the first; an empty list
  // passes too.
  if (defaults >= 2) return Error("at most one printer can be marked is_default");
  return base::Ok();
}

// The pointer refers into Printers, so it is valid only while this Config lives and the list is
// unchanged. The same holds for FindPrinter.
const PrinterConfig* Config::DefaultPrinter() const {
  for (const PrinterConfig& p : Printers) {
    if (p.IsDefault) return &p;
  }
  return Printers.empty() ? nullptr : &Printers.front();
}

const PrinterConfig* Config::FindPrinter(std::string_view id) const {
  for (const PrinterConfig& p : Printers) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

}  // namespace config
