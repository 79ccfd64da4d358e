// Loading arbitrary text as the configuration file: the TOML reader, the checks, the path
// resolution and the printer defaults. What loads must pass the checks and have only absolute
// paths; what fails must say which file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "config/config.h"

namespace {

// One file for the whole run, rewritten for every input.
const std::string& ConfigPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/fuzz-config-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    return std::string(dir) + "/config.toml";
  }();
  return path;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += size_t(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ConfigPath();
  Write(path, data, size);
  auto cfg = config::Load(path);
  if (!cfg) {
    if (!cfg.error().message().starts_with("config: ")) abort();
    return 0;
  }
  if (!config::validate(*cfg)) abort();
  for (const std::string* p : {&cfg->TLS.CertFile, &cfg->TLS.KeyFile, &cfg->TLS.CAFile}) {
    if (!p->starts_with("/")) abort();
  }
  if (!cfg->Printers.empty() && cfg->DefaultPrinter() == nullptr) abort();
  for (const config::PrinterConfig& p : cfg->Printers) {
    if (cfg->FindPrinter(p.ID) == nullptr) abort();
  }
  return 0;
}
