// The agent's configuration: one TOML file, loaded once at start and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace config {

struct ServerConfig {
  std::string Address;
  std::string ClientKey;
  // When ClientKey is empty: "hostname" or "serial" takes it from the machine at load time
  // (config/machine_key.h); empty: ClientKey is required.
  std::string ClientKeyFrom;
  std::string ReconnectInterval;
  // Empty: every wait is ReconnectInterval. Otherwise the ceiling of the growing wait.
  std::string ReconnectMax;
  // A stop signal while connected ends the connection at once, instead of when the server's
  // next frame arrives (or its wait runs out). A frame already being handled is finished first.
  bool PromptStop = false;
};

struct TLSConfig {
  std::string CertDir;
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  // Take up a server's offer to renew the client certificate over the connection.
  bool Renew = true;
  // CA certificates that may issue the agent's renewed certificates (PEM). Empty: a renewed
  // certificate must come from an issuer of the same name as the certificate in use.
  std::string ClientCAFile = {};
};

struct StorageConfig {
  std::string TransferDir;
  std::string TempDir;
  // Keep a record beside every file waiting to print and queue those jobs again at start-up.
  bool ResumePrintJobs = false;
  // How many acknowledged transfer identifiers to remember, so that a transfer sent again is
  // acknowledged but not delivered twice; 0 remembers none.
  int64_t RememberTransfers = 0;
};

struct LoggingConfig {
  bool Debug = false;
  std::string LogFile;
  // Every log line also goes to the system log (fatal lines always do).
  bool Syslog = false;
};

// The status file: a small JSON document that says what the running agent is doing, rewritten
// on every change. Empty: none.
// [cups]: CUPS queues announced as printers beside the configured ones.
struct CupsConfig {
  bool Discover = false;
  std::vector<std::string> Include;  // shell patterns on queue names; empty: every queue
  std::vector<std::string> Exclude;  // wins over Include
};

struct StatusConfig {
  std::string File;  // resolved like storage.temp_dir
};

struct CleanupConfig {
  bool AfterPrint = false;
  bool AfterTransfer = false;
};

struct PrinterConfig {
  std::string ID;
  std::string Name;
  std::string SystemName;
  bool IsDefault = false;
  bool Landscape = false;
  int64_t Copies = 0;
  double Scale = 0;
};

struct Config {
  ServerConfig Server;
  TLSConfig TLS;
  StorageConfig Storage;
  LoggingConfig Logging;
  CleanupConfig Cleanup;
  std::vector<PrinterConfig> Printers;
  StatusConfig Status;
  CupsConfig Cups;

  // The first printer with is_default, else the first printer, else nullptr.
  const PrinterConfig* DefaultPrinter() const;
  // The first printer whose id equals `id` byte for byte, else nullptr.
  const PrinterConfig* FindPrinter(std::string_view id) const;
};

// The largest configuration file that Load reads.
inline constexpr size_t kMaxFileSize = 1 << 20;

// Reads, checks and completes the configuration file at `path`: a regular file of at most
// kMaxFileSize bytes.
base::Result<Config> Load(std::string_view path);

// The file's values exactly as written: read and decoded as Load does, but neither checked nor
// resolved. Errors as Load's.
base::Result<Config> ReadAsWritten(std::string_view path);

// Where the log goes besides standard error: `log_file` (kept as read in the Config) resolved
// like the storage folders, against the folder of the configuration file at `config_path`.
// Empty when `log_file` is empty.
std::string LogFilePath(std::string_view config_path, const std::string& log_file);

// The checks of Load, on the values as read. Exposed for tests.
base::Status validate(const Config& cfg);

}  // namespace config
