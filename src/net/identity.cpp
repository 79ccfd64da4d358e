/*
 * Prepares the renewal of a client certificate and judges the chain that comes back.
 * MakeRenewalRequest makes a new key and a signing request that repeats the current certificate's
 * subject and alternative names, and returns both as PEM. CheckIssued later takes that key with
 * the issued chain and reports the first check that fails, with its reason. OpenSSL keeps its
 * errors in a per-thread queue, so the code clears it after calls whose failure is handled or
 * expected; otherwise an old entry could turn up in a later error's text.
 */
#include "net/identity.h"

#include <time.h>

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/text.h"
#include "net/openssl_ptr.h"
#include "net/pem.h"
#include "net/tls.h"

namespace net {
namespace {

// Limits for CheckIssued, measured from checks.now. Both comparisons are strict, so a certificate
// exactly at a limit passes.
constexpr auto kMaxAhead = std::chrono::minutes(5);
constexpr auto kMinLife = std::chrono::hours(1);

using ReqPtr = std::unique_ptr<X509_REQ, OpenSSLFree<X509_REQ_free>>;

base::Error SslError(std::string_view what) {
  std::string text = TakeSslErrorText();
  return base::Error(text.empty() ? std::string(what) : fmt::format("{}: {}", what, text));
}

// The first CERTIFICATE block decides: if it does not parse the result is null, and later blocks
// are not tried. Blocks of other types are skipped.
X509Ptr FirstCertificate(std::string_view pem_text) {
  std::string_view rest = pem_text;
  while (auto block = pem::Next(rest)) {
    if (block->type != "CERTIFICATE") continue;
    // d2i_X509 moves the pointer it is given, so it gets a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
    if (!cert) ERR_clear_error();
    return cert;
  }
  return nullptr;
}

PkeyPtr FirstPrivateKey(std::string_view pem_text) {
  std::string_view rest = pem_text;
  while (auto block = pem::Next(rest)) {
    if (!pem::IsPrivateKeyType(block->type)) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block->bytes.size())));
    // Cleared even on success, because d2i_AutoPrivateKey can leave errors from formats it tried
    // before the right one.
    ERR_clear_error();
    return key;
  }
  return nullptr;
}

std::optional<SysTime> ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test matters: ASN1_TIME_to_tm reads a null time as the current time and succeeds.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The fields are in UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Reads the serial number and the validity. The serial is kept both as raw big-endian bytes and as
// upper-case hex: the bytes 0A 1B give "0A1B".
base::Result<CertificateInfo> Info(X509* cert) {
  CertificateInfo info;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  std::unique_ptr<BIGNUM, OpenSSLFree<BN_free>> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return SslError("read serial number");
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  info.serial_bytes = bytes;
  for (unsigned char c : bytes) info.serial += fmt::format("{:02X}", c);
  // The number zero takes no bytes in a BIGNUM, so serial_bytes stays empty while the text becomes
  // "00".
  if (info.serial.empty()) info.serial = "00";
  auto nb = ToTime(X509_get0_notBefore(cert));
  auto na = ToTime(X509_get0_notAfter(cert));
  if (!nb || !na) return base::Error("cannot read the certificate's validity");
  info.not_before = *nb;
  info.not_after = *na;
  return info;
}

// Returns an empty string on failure, which MakeRenewalRequest checks for.
std::string RequestPem(X509_REQ* req) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and goes away with it, so it is copied before the return.
  return std::string(data, static_cast<size_t>(len));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted, the form FirstPrivateKey can read back.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A key of the same kind and size as `old`.
base::Result<PkeyPtr> NewKeyLike(EVP_PKEY* old) {
  EVP_PKEY* key = nullptr;
  switch (EVP_PKEY_get_base_id(old)) {
    case EVP_PKEY_RSA:
      // The size follows the old key: 2048 bits give a new key of 2048 bits.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(EVP_PKEY_get_bits(old)));
      break;
    case EVP_PKEY_EC: {
      // The curve is carried over by name; a name that does not fit the buffer makes the call
      // fail.
      char group[80] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(old, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &len) != 1) {
        return SslError("read the key's curve");
      }
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
      break;
    }
    case EVP_PKEY_ED25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case EVP_PKEY_ED448:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
      break;
    // RSA-PSS keys have an id of their own, so they end here too, not in the RSA case.
    default:
      return base::Error(
          fmt::format("a key of type {} cannot be renewed", EVP_PKEY_get0_type_name(old)));
  }
  if (key == nullptr) return SslError("make a key");
  return PkeyPtr(key);
}

// Ed25519 and Ed448 sign the message itself; the others a SHA-256 digest of it.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  const int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

// "CN=renewal CA,O=Example" (RFC 2253), for the log.
std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The issuer of a new chain's first certificate: one the server accepted before. Without
// client CAs that is the issuer of the certificate in use, compared by name; with them, the
// chain must verify up to one of them (the dates and uses are checked on their own).
base::Status CheckIssuer(const std::vector<X509Ptr>& chain, const IssuedChecks& checks) {
  // The chain must have a first entry that parsed; CheckIssued calls this only after TLSConfig has
  // accepted the chain.
  X509* leaf = chain.front().get();
  if (checks.client_ca_pem.empty()) {
    X509Ptr current = FirstCertificate(checks.current_cert_pem);
    if (!current) return base::Error("the certificate in use cannot be read to compare issuers");
    // Only names are compared, so an issuer that keeps its name but changes its key still matches.
    if (X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_issuer_name(current.get())) != 0) {
      return base::Error(fmt::format("its issuer {} is not the current certificate's {}",
                                     NameText(X509_get_issuer_name(leaf)),
                                     NameText(X509_get_issuer_name(current.get()))));
    }
    return base::Ok();
  }
  std::unique_ptr<X509_STORE, OpenSSLFree<X509_STORE_free>> store(X509_STORE_new());
  // The stack only borrows the certificates, which chain owns; freeing them here as well would
  // free them twice.
  struct FreeStack {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // not the certificates
  };
  std::unique_ptr<STACK_OF(X509), FreeStack> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, OpenSSLFree<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return SslError("verify the issuer");
  int cas = 0;
  std::string_view rest = checks.client_ca_pem;
  while (auto block = pem::Next(rest)) {
    if (block->type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    X509Ptr ca(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
    // The store takes its own reference, so ca may be released at the end of each pass. Blocks
    // that do not parse or cannot be added are passed over; one usable CA is enough.
    if (ca && X509_STORE_add_cert(store.get(), ca.get()) == 1) ++cas;
  }
  ERR_clear_error();
  if (cas == 0) return base::Error("tls.client_ca_file holds no CA certificate");
  // Starts at 1 because the leaf is given to the context separately. The others may help to build
  // a path but are not trusted themselves.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  // PARTIAL_CHAIN lets the path end at an intermediate CA from the file, without its root.
  // NO_CHECK_TIME leaves the dates to CheckIssued, which compares the leaf's with checks.now
  // instead of the system clock.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return SslError("verify the issuer");
  }
  const int ok = X509_verify_cert(ctx.get());
  const int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok != 1) {
    return base::Error(fmt::format("it does not verify against tls.client_ca_file: {}",
                                   X509_verify_cert_error_string(err)));
  }
  return base::Ok();
}

}  // namespace

base::Result<CertificateInfo> ReadCertificateInfo(std::string_view cert_pem) {
  X509Ptr cert = FirstCertificate(cert_pem);
  if (!cert) return base::Error("no certificate");
  return Info(cert.get());
}

// The old key only sets the kind and size of the new one; it does not sign the request and is not
// compared with the certificate.
base::Result<RenewalRequest> MakeRenewalRequest(std::string_view cert_pem,
                                                std::string_view key_pem) {
  X509Ptr cert = FirstCertificate(cert_pem);
  if (!cert) return base::Error("no certificate");
  PkeyPtr old = FirstPrivateKey(key_pem);
  if (!old) return base::Error("no private key");
  auto key = NewKeyLike(old.get());
  if (!key) return key.error();

  ReqPtr req(X509_REQ_new());
  // The request stores its own copies of the subject and public key, so cert and key keep their
  // owners.
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), X509_get_subject_name(cert.get())) != 1 ||
      X509_REQ_set_pubkey(req.get(), key->get()) != 1) {
    return SslError("make the certificate request");
  }
  int crit = 0;
  // Null, as for a certificate without the extension, means that the request simply carries no
  // alternative names. Otherwise crit is 1 for a critical extension, and the request repeats that
  // mark.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &crit, nullptr));
  if (names != nullptr) {
    STACK_OF(X509_EXTENSION)* exts = nullptr;
    const bool ok =
        X509V3_add1_i2d(&exts, NID_subject_alt_name, names, crit == 1, X509V3_ADD_DEFAULT) == 1 &&
        X509_REQ_add_extensions(req.get(), exts) == 1;
    // The request holds its own encoding by now, so both lists are freed before ok is tested, on
    // success and failure alike.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(names);
    if (!ok) return SslError("add the subject alternative names");
  }
  ERR_clear_error();  // a certificate without the extension leaves a note behind
  // Must come last: the signature covers the subject, the key and the extensions, so a later
  // change would make it invalid. The call returns the signature's length, hence the test for a
  // positive value.
  if (X509_REQ_sign(req.get(), key->get(), DigestFor(key->get())) <= 0) {
    return SslError("sign the certificate request");
  }
  RenewalRequest out;
  out.csr_pem = RequestPem(req.get());
  out.key_pem = KeyPem(key->get());
  if (out.csr_pem.empty() || out.key_pem.empty()) return SslError("write the request");
  return out;
}

// Checks run from size and key through readability, usage and issuer to dates, and the first
// failure is returned. Certificate details are filled in once the chain has been read, so refusals
// for usage, issuer or dates carry them too.
IssuedCheck CheckIssued(std::string_view chain_pem, std::string_view key_pem,
                        const IssuedChecks& checks) {
  IssuedCheck out;
  auto refuse = [&out](IssuedFault fault, std::string reason) {
    out.fault = fault;
    out.reason = std::move(reason);
    return out;
  };
  // Tested on the raw text, before any parsing is spent on it.
  if (chain_pem.size() > kMaxIssuedBytes) {
    return refuse(IssuedFault::kSize, fmt::format("the chain is larger than {} KiB ({} bytes)",
                                                  kMaxIssuedBytes / 1024, chain_pem.size()));
  }
  std::vector<X509Ptr> chain;
  std::string_view rest = chain_pem;
  while (auto block = pem::Next(rest)) {
    if (block->type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    // A block that does not parse still takes its place as a null entry, so it counts towards the
    // limit and front() remains the first block.
    chain.emplace_back(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  }
  ERR_clear_error();
  if (chain.size() > static_cast<size_t>(kMaxIssuedCertificates)) {
    return refuse(IssuedFault::kSize, fmt::format("the chain holds {} certificates, more than {}",
                                                  chain.size(), kMaxIssuedCertificates));
  }
  // The key first: a certificate for another key is the likeliest mistake, and says so.
  PkeyPtr key = FirstPrivateKey(key_pem);
  // An empty chain, an unreadable first certificate or a missing key skips this test and is left
  // to the full reading below.
  if (!chain.empty() && chain.front() && key &&
      X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return refuse(IssuedFault::kKey, "the certificate is not for the new key");
  }
  // The same reading as at every connection: every certificate must parse, the key must match.
  auto tls = TLSConfig::NewClient();
  if (!tls) return refuse(IssuedFault::kUnreadable, tls.error().message());
  if (auto st = tls->UseCertificateChain(chain_pem, key_pem); !st) {
    return refuse(IssuedFault::kUnreadable, st.error().message());
  }
  // Relies on the reading above having refused an empty chain or an unreadable first certificate.
  X509* leaf = chain.front().get();
  auto info = Info(leaf);
  if (!info) return refuse(IssuedFault::kUnreadable, info.error().message());
  out.info = *info;

  // The usage list is optional: without the extension the certificate is not limited and passes.
  // With it, client authentication must be listed, so a certificate for servers only is refused.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(leaf) & XKU_SSL_CLIENT) == 0) {
    return refuse(IssuedFault::kUsage, "it does not allow TLS client authentication");
  }
  if (auto st = CheckIssuer(chain, checks); !st) {
    return refuse(IssuedFault::kIssuer, st.error().message());
  }
  // With now at 12:00:00, a start at 12:05:00 passes and 12:05:01 is refused.
  if (info->not_before > checks.now + kMaxAhead) {
    return refuse(IssuedFault::kDates, fmt::format("its notBefore {} is more than 5 minutes ahead",
                                                   base::text::UtcTime(info->not_before)));
  }
  // With now at 12:00:00, an end at 13:00:00 passes and 12:59:59 is refused; a certificate that
  // has already expired is caught here too.
  if (info->not_after < checks.now + kMinLife) {
    return refuse(IssuedFault::kDates, fmt::format("its notAfter {} is less than an hour away",
                                                   base::text::UtcTime(info->not_after)));
  }
  return out;
}

}  // namespace net
