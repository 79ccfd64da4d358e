// TLS files and the server: the agent's own file checks and TLS set-up, plus what a person
// needs to know before the first connection fails (expiry, usage, an encrypted key).
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/cancel.h"
#include "base/files.h"
#include "client/client.h"
#include "client/renewal.h"
#include "doctor/checks.h"
#include "net/openssl_ptr.h"
#include "net/pem.h"
#include "net/tls.h"
#include "print/dispatcher.h"

namespace doctor {
namespace {


using net::X509Ptr;

// Keeps the file's order, so callers can take the first entry as the leaf. Blocks of another type
// and blocks OpenSSL cannot parse are dropped silently; a text with no usable certificate gives an
// empty vector, which callers must test before using front().
std::vector<X509Ptr> Certificates(std::string_view pem_text, bool skip_headers) {
  std::vector<X509Ptr> out;
  for (const net::pem::Block& b : net::pem::DecodeAll(pem_text)) {
    if (b.type != "CERTIFICATE" || (skip_headers && !b.headers.empty())) continue;
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local copy of
    // the data pointer.
    const auto* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.bytes.size())));
    if (cert) out.push_back(std::move(cert));
  }
  // A block that fails to parse leaves entries in OpenSSL's per-thread error queue; cleared here
  // so that a later call does not pick them up as its own.
  ERR_clear_error();
  return out;
}

// A name longer than 255 bytes is cut to fit the buffer. The lookup returns a negative number when
// the subject has no common name.
std::string CommonName(X509* cert) {
  char buf[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf) < 0) {
    ERR_clear_error();
    return "(no common name)";
  }
  return buf;
}

// The date is in UTC. struct tm counts years from 1900 and months from 0, so tm_year 125, tm_mon
// 0, tm_mday 9 prints as 2025-01-09.
std::string Date(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// How the certificate that expires first of `certs` stands today.
struct Validity {
  // kOk with an empty text is also what CheckValidity returns when it has nothing to judge: an
  // empty list, or no expiry time that could be compared.
  Level level = Level::kOk;
  std::string text;
};

// A certificate that is not valid yet ends the loop at once and so outranks an expired one
// elsewhere in the list. Otherwise the certificate with the fewest whole days left decides the
// result; on a tie the earlier one in the list stays.
Validity CheckValidity(const std::vector<X509Ptr>& certs) {
  Validity v;
  int soonest = 0;
  X509* first = nullptr;
  for (const X509Ptr& c : certs) {
    if (X509_cmp_current_time(X509_get0_notBefore(c.get())) > 0) {
      return {Level::kFail, fmt::format("CN={} is not valid before {}", CommonName(c.get()),
                                        Date(X509_get0_notBefore(c.get())))};
    }
    int days = 0, secs = 0;  // whole days left, and the seconds beyond them
    // The null start time means now. 36 hours left gives days 1 and secs 43200; for a time already
    // past both values are zero or negative.
    if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(c.get())) != 1) continue;
    if (first == nullptr || days < soonest) {
      soonest = days;
      first = c.get();
    }
  }
  if (first == nullptr) return v;
  const std::string date = Date(X509_get0_notAfter(first));
  // The day count cannot settle this: a certificate that expired an hour ago has 0 days, just like
  // one with an hour left. The full times are compared instead.
  if (X509_cmp_current_time(X509_get0_notAfter(first)) < 0) {
    return {Level::kFail, fmt::format("CN={} expired on {}", CommonName(first), date)};
  }
  // The comparison is strict: exactly kExpiryWarningDays days left is still kOk.
  v.level = soonest < kExpiryWarningDays ? Level::kWarn : Level::kOk;
  v.text = fmt::format("CN={} expires in {} days ({})", CommonName(first), soonest, date);
  return v;
}

// Recognises both PEM forms without trying to decrypt: PKCS#8 names the encryption in the block
// type, while the older form keeps a plain key type and adds a header such as "Proc-Type:
// 4,ENCRYPTED". The value is searched, not compared, because of the number in front.
bool IsEncrypted(const net::pem::Block& key) {
  if (key.type == "ENCRYPTED PRIVATE KEY") return true;
  for (const auto& [name, value] : key.headers) {
    if (name == "Proc-Type" && value.find("ENCRYPTED") != std::string::npos) return true;
  }
  return false;
}

// Judges the whole chain in the file, so an intermediate that expires before the leaf sets the
// level. CheckTLSFiles relies on the wording: validity findings start with "CN=", the one for a
// file without certificates starts with the path.
Check CertificateCheck(const std::string& path, const std::string& pem_text) {
  std::vector<X509Ptr> chain = Certificates(pem_text, false);
  if (chain.empty()) {
    return {"client certificate", Level::kFail, path + " holds no PEM certificate",
            "put the workstation's certificate (PEM) in tls.cert_file"};
  }
  Validity v = CheckValidity(chain);
  std::string fix;
  if (v.level == Level::kFail) fix = "issue a new certificate for this workstation";
  if (v.level == Level::kWarn) fix = "renew the certificate before it expires";
  return {"client certificate", v.level, v.text, fix};
}

// Looks at the first certificate alone, since that is the one presented as the client's. Without a
// certificate it returns a Check with an empty name, which CheckTLSFiles drops because
// CertificateCheck has already reported the problem.
Check UsageCheck(const std::string& pem_text) {
  std::vector<X509Ptr> chain = Certificates(pem_text, false);
  if (chain.empty()) return {};
  X509* leaf = chain.front().get();
  // The last argument 0 asks about an end-entity certificate, not a CA. A certificate without an
  // extendedKeyUsage extension passes this part, as the extension only restricts; one that lists
  // other usages but not clientAuth does not.
  const bool client_auth = X509_check_purpose(leaf, X509_PURPOSE_SSL_CLIENT, 0) == 1;
  ERR_clear_error();
  if (!client_auth) {
    return {"client cert usage", Level::kFail,
            fmt::format("CN={} does not allow TLS client authentication", CommonName(leaf)),
            "issue a certificate with extendedKeyUsage clientAuth"};
  }
  return {"client cert usage", Level::kOk, "allows TLS client authentication", ""};
}

// `cert_pem` is null when the certificate file could not be read: the key is then only looked
// at, not matched.
Check KeyCheck(const std::string& key_path, const std::string& key_pem,
               const std::string* cert_pem) {
  const char* name = "client key";
  std::optional<net::pem::Block> key;
  // The first private key block counts; blocks of other types before it, such as certificates, are
  // passed over. Moving from b is fine because the loop ends right after.
  for (net::pem::Block& b : net::pem::DecodeAll(key_pem)) {
    if (net::pem::IsPrivateKeyType(b.type)) {
      key = std::move(b);
      break;
    }
  }
  if (!key) {
    return {name, Level::kFail, key_path + " holds no PEM private key",
            "put the workstation's private key (PEM) in tls.key_file"};
  }
  // Tested before the pair is loaded below, so an encrypted key gets advice on the pass phrase and
  // not a load error that blames a mismatch.
  if (IsEncrypted(*key)) {
    return {name, Level::kFail, key_path + " is encrypted: the agent cannot ask for a pass phrase",
            "store it unencrypted, readable only by this user: openssl pkey -in " + key_path +
                " -out client-plain.key"};
  }
  if (cert_pem == nullptr) return {name, Level::kOk, "unencrypted", ""};
  auto tls = net::TLSConfig::NewClient();
  if (!tls) return {name, Level::kFail, tls.error().message(), ""};
  // The match is tested by loading the pair into a client configuration that is used for nothing
  // else and dropped on return.
  if (base::Status s = tls->UseCertificateChain(*cert_pem, key_pem); !s) {
    return {name, Level::kFail, s.error().message(),
            "tls.key_file must hold the key of the first certificate in tls.cert_file"};
  }
  return {name, Level::kOk, "unencrypted, matches the certificate", ""};
}

// The renewed certificate the agent uses: it renews itself between half and two thirds of its
// lifetime, so only one with less than a sixth of it left (renewal keeps failing) is a warning.
Check RenewedCheck(const client::Identity& id) {
  const char* name = "renewed certificate";
  std::vector<X509Ptr> chain = Certificates(id.cert_pem, false);
  if (chain.empty()) return {name, Level::kFail, "cannot be read", ""};
  X509* leaf = chain.front().get();
  const std::string what = fmt::format("{} certificate {}, CN={}", client::PairName(id.kind),
                                       id.info.serial, CommonName(leaf));
  const std::string date = Date(X509_get0_notAfter(leaf));
  const auto now = std::chrono::system_clock::now();
  if (now >= id.info.not_after) {
    return {name, Level::kFail, fmt::format("{} expired on {}", what, date),
            "install a new certificate in tls.cert_file; the agent uses it at its next connection"};
  }
  // Cut to whole hours and then to whole days for the text: 47 hours left prints as 1 day. The
  // warning below uses the uncut times.
  const auto left = std::chrono::duration_cast<std::chrono::hours>(id.info.not_after - now);
  const std::string found =
      fmt::format("{}, in use, expires in {} days ({})", what, left.count() / 24, date);
  // Multiplying the time left avoids dividing the lifetime. With a 90-day certificate, 14 days
  // left gives 84 < 90 and warns, while exactly 15 days gives 90 and does not.
  if ((id.info.not_after - now) * 6 < id.info.not_after - id.info.not_before) {
    return {name, Level::kWarn, found + ": past its renewal point",
            "renewal keeps failing: see the agent's log and the server's"};
  }
  return {name, Level::kOk, found + "; renews itself", ""};
}

Check CACheck(const std::string& path, const std::string& pem_text) {
  const char* name = "CA certificate";
  auto tls = net::TLSConfig::NewClient();
  if (!tls) return {name, Level::kFail, tls.error().message(), ""};
  const int added = tls->AddRootsFromPEM(pem_text);
  if (added == 0) {
    return {name, Level::kFail, "failed to parse CA cert from " + path,
            "put the CA certificate that signs the server's certificate (PEM) in tls.ca_file"};
  }
  // Blocks with PEM headers are left out here, unlike in the client certificate checks. The text
  // stays empty when no expiry time could be compared, and the finding is then just the count.
  Validity v = CheckValidity(Certificates(pem_text, true));
  std::string found =
      fmt::format("{} read", added == 1 ? "1 certificate" : fmt::format("{} certificates", added));
  if (!v.text.empty()) found += "; first to expire: " + v.text;
  std::string fix;
  if (v.level != Level::kOk) fix = "replace the CA certificate (and the certificates it signed)";
  return {name, v.level, found, fix};
}

// Sets a token when a time limit passes, unless stopped first.
class Watchdog {
 public:
  // The thread starts inside the constructor and keeps a reference to the token, so the token must
  // outlive this object.
  Watchdog(base::CancelToken& token, std::chrono::milliseconds limit)
      : thread_([this, &token, limit] {
          std::unique_lock lock(mu_);
          // wait_for returns the predicate's value, so the token is cancelled only if the limit
          // passed with stopped_ still false. A stop made before the wait began, or a spurious
          // wakeup, is handled by the same test.
          if (!cv_.wait_for(lock, limit, [this] { return stopped_; })) token.Cancel();
        }) {}
  ~Watchdog() {
    {
      // The flag is set under the mutex so that the change cannot fall between the thread's test
      // of it and its going to sleep, where the notification would be lost.
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    // Once the join returns, the thread can no longer touch the token or these members. The lock
    // must be released by then, or the thread could not wake from its wait.
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  // Declared last because members are initialised in declaration order: the mutex, the condition
  // variable and the flag must exist before the thread runs.
  std::thread thread_;
};

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// What to do about a failed connect or handshake, from the error's text.
std::string DialAdvice(const std::string& err) {
  // The first match wins and case matters. The specific causes stand before the general
  // verification failure: a text holding both "failed to verify certificate" and "expired" gets
  // the advice on expiry, not the one on tls.ca_file.
  if (Has(err, "expired")) return "the server's certificate has expired: renew it on the server";
  if (Has(err, "mismatch")) {
    return "the server's certificate is not for the host in server.address: use the name it "
           "was issued for";
  }
  if (Has(err, "failed to verify certificate")) {
    return "tls.ca_file must hold the CA that signed the server's certificate";
  }
  if (Has(err, "protocol version") || Has(err, "unsupported protocol")) {
    return "the server must offer TLS 1.3";
  }
  if (Has(err, "refused")) return "is the server running and listening at server.address?";
  if (Has(err, "lookup")) return "check the host name in server.address and DNS";
  return "check server.address, the network and the server's log";
}

}  // namespace

// Adds the path unless the message already has it, so that it is not printed twice.
std::string ReadError(const std::string& path, const base::Error& err) {
  if (err.message().find(path) != std::string::npos) return err.message();
  return fmt::format("{}: {}", path, err.message());
}

// Each file is read on its own, and one that fails adds its finding without stopping the others.
// The content checks then run on the files that were read, so read failures come first in the
// result.
std::vector<Check> CheckTLSFiles(const config::Config& cfg) {
  std::vector<Check> out;
  struct File {
    const char* label;
    const char* key;
    const std::string& path;
    std::string pem;
    bool ok = false;
  };
  // The order matters: cert, key and ca below are taken by index.
  File files[] = {{"client certificate", "tls.cert_file", cfg.TLS.CertFile, {}, false},
                  {"client key", "tls.key_file", cfg.TLS.KeyFile, {}, false},
                  {"CA certificate", "tls.ca_file", cfg.TLS.CAFile, {}, false}};
  for (File& f : files) {
    auto abs = client::requireFile(f.label, f.path);
    if (!abs) {
      out.push_back({f.label, Level::kFail, abs.error().message(),
                     fmt::format("set {} to an existing PEM file", f.key)});
      continue;
    }
    auto pem = base::files::ReadRegularFile(*abs, kMaxFileSize);
    if (!pem) {
      // A file that cannot be opened (its permissions), or one that is no PEM file at all.
      const int err = pem.error().sys_errno();
      out.push_back({f.label, Level::kFail, ReadError(*abs, pem.error()),
                     err != 0 && err != EISDIR
                         ? "the file must be readable by the user the agent runs as"
                         : fmt::format("set {} to a PEM file (a regular file of at most 1 MiB)",
                                       f.key)});
      continue;
    }
    f.pem = std::move(*pem);
    f.ok = true;
  }
  File& cert = files[0];
  File& key = files[1];
  File& ca = files[2];
  // The pair the agent would use, chosen as the agent chooses it.
  print::Dispatcher no_printers;
  client::AgentState fresh;  // the choice of a freshly started agent
  auto chosen = client::Client(cfg, no_printers, fresh).chooseTLS(kMaxFileSize);
  // Points into chosen, which must stay alive until RenewedCheck has run. Null both when the
  // configured pair is chosen and when the choice fails; such a failure adds no finding here, but
  // CheckServer reports it when the network is allowed.
  const client::Identity* renewed = chosen && chosen->id.renewed() ? &chosen->id : nullptr;
  if (cert.ok) {
    Check configured = CertificateCheck(cert.path, cert.pem);
    // The prefix limits this to validity failures. A file that holds no certificate stays a
    // failure even while a renewed pair is in use.
    if (renewed && configured.level == Level::kFail && configured.found.starts_with("CN=")) {
      // A bootstrap certificate that expired once the agent had its own is no fault.
      configured = {
          configured.name, Level::kOk,
          fmt::format("{}; not in use: the agent uses its {} certificate {}", configured.found,
                      client::PairName(renewed->kind), renewed->info.serial),
          ""};
    }
    out.push_back(configured);
    if (Check usage = UsageCheck(cert.pem); !usage.name.empty()) out.push_back(usage);
  }
  if (renewed) out.push_back(RenewedCheck(*renewed));
  // The key is matched against the configured certificate, not the renewed one, as the two
  // configured files belong together.
  if (key.ok) out.push_back(KeyCheck(key.path, key.pem, cert.ok ? &cert.pem : nullptr));
  if (ca.ok) out.push_back(CACheck(ca.path, ca.pem));
  return out;
}

// Gives exactly one Check on each path: skipped, TLS set-up failed, not connected, refused or
// accepted.
std::vector<Check> CheckServer(const config::Config& cfg, const Options& options) {
  const char* name = "server";
  if (!options.network) return {{name, Level::kOk, "not contacted (-no-network)", ""}};

  client::AgentState fresh;  // the choice of a freshly started agent
  print::Dispatcher no_printers;
  client::Client agent(cfg, no_printers, fresh);
  // The pair the agent would use: the renewed one, once it has one.
  auto chosen = agent.chooseTLS(kMaxFileSize);
  if (!chosen) {
    return {{name, Level::kFail, "not contacted: build TLS config: " + chosen.error().message(),
             "repair the TLS files first"}};
  }
  // Points into chosen, so chosen has to outlive the dial.
  const net::TLSConfig* tls = &chosen->tls;
  const std::string with =
      chosen->id.renewed() ? fmt::format(" with the {} certificate {}",
                                         client::PairName(chosen->id.kind), chosen->id.info.serial)
                           : "";
  const std::string& address = cfg.Server.Address;
  base::CancelToken token;
  // Declared outside the block below so that the connection outlives the watchdog; the error is a
  // placeholder that the dial replaces.
  base::Result<std::unique_ptr<net::Conn>> conn = base::Error("not dialed");
  {
    // The inner scope stops the watchdog as soon as the dial returns. Otherwise the limit could
    // still cancel the token while the refusal is awaited.
    Watchdog limit(token, options.dial_timeout);
    conn = net::DialTLS(address, *tls, token);
  }
  if (!conn) {
    // Tested before the error text is read: after a cancelled dial the time limit is the useful
    // finding, not the wording of the error it caused.
    if (token.Cancelled()) {
      return {{name, Level::kFail,
               fmt::format("no TLS connection to {} within {} s", address,
                           options.dial_timeout.count() / 1000.0),
               "check server.address, the network and firewalls"}};
    }
    const std::string err = conn.error().message();
    return {{name, Level::kFail, fmt::format("{}: {}", address, err), DialAdvice(err)}};
  }
  // A TLS 1.3 server checks our certificate after our side of the handshake is done, and says
  // so with an alert: wait a moment for one. Nothing is written, so no frame reaches it.
  (*conn)->SetReadDeadline(net::In(options.refusal_wait));
  std::byte probe[1];
  auto read = (*conn)->Read(probe);
  (*conn)->Close();
  // Running into the read deadline is the good case: no refusal came within refusal_wait. Data
  // from the server passes as well, and any other read error counts as a refusal.
  if (!read && !read.error().Is(base::ErrorKind::kTimeout)) {
    return {{name, Level::kFail,
             fmt::format("{} refused this workstation's certificate{}: {}", address, with,
                         read.error().message()),
             "the server must trust the CA that issued tls.cert_file"}};
  }
  return {{name, Level::kOk,
           fmt::format("TLS 1.3 handshake with {} completed both ways{} (no frame sent)", address,
                       with),
           ""}};
}

}  // namespace doctor
