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

constexpr auto kMaxAhead = std::chrono::minutes(5);

using ReqPtr = std::unique_ptr<X509_REQ, OpenSSLFree<X509_REQ_free>>;

base::Error SslError(std::string_view what) {
  std::string text = TakeSslErrorText();
  return base::Error(text.empty() ? std::string(what) : fmt::format("{}: {}", what, text));
}

X509Ptr FirstCertificate(std::string_view pem_text) {
  std::string_view rest = pem_text;
  while (auto block = pem::Next(rest)) {
    if (block->type != "CERTIFICATE") continue;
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
    ERR_clear_error();
    return key;
  }
  return nullptr;
}

std::optional<SysTime> ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

base::Result<CertificateInfo> Info(X509* cert) {
  CertificateInfo info;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  std::unique_ptr<BIGNUM, OpenSSLFree<BN_free>> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return SslError("read serial number");
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  info.serial_bytes = bytes;
  for (unsigned char c : bytes) info.serial += fmt::format("{:02X}", c);
  if (info.serial.empty()) info.serial = "00";
  auto nb = ToTime(X509_get0_notBefore(cert));
  auto na = ToTime(X509_get0_notAfter(cert));
  if (!nb || !na) return base::Error("cannot read the certificate's validity");
  info.not_before = *nb;
  info.not_after = *na;
  return info;
}

std::string RequestPem(X509_REQ* req) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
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
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(EVP_PKEY_get_bits(old)));
      break;
    case EVP_PKEY_EC: {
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

}  // namespace

base::Result<CertificateInfo> ReadCertificateInfo(std::string_view cert_pem) {
  X509Ptr cert = FirstCertificate(cert_pem);
  if (!cert) return base::Error("no certificate");
  return Info(cert.get());
}

base::Result<RenewalRequest> MakeRenewalRequest(std::string_view cert_pem,
                                                std::string_view key_pem) {
  X509Ptr cert = FirstCertificate(cert_pem);
  if (!cert) return base::Error("no certificate");
  PkeyPtr old = FirstPrivateKey(key_pem);
  if (!old) return base::Error("no private key");
  auto key = NewKeyLike(old.get());
  if (!key) return key.error();

  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), X509_get_subject_name(cert.get())) != 1 ||
      X509_REQ_set_pubkey(req.get(), key->get()) != 1) {
    return SslError("make the certificate request");
  }
  int crit = 0;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &crit, nullptr));
  if (names != nullptr) {
    STACK_OF(X509_EXTENSION)* exts = nullptr;
    const bool ok =
        X509V3_add1_i2d(&exts, NID_subject_alt_name, names, crit == 1, X509V3_ADD_DEFAULT) == 1 &&
        X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(names);
    if (!ok) return SslError("add the subject alternative names");
  }
  ERR_clear_error();  // a certificate without the extension leaves a note behind
  if (X509_REQ_sign(req.get(), key->get(), DigestFor(key->get())) <= 0) {
    return SslError("sign the certificate request");
  }
  RenewalRequest out;
  out.csr_pem = RequestPem(req.get());
  out.key_pem = KeyPem(key->get());
  if (out.csr_pem.empty() || out.key_pem.empty()) return SslError("write the request");
  return out;
}

base::Result<CertificateInfo> CheckIssued(std::string_view chain_pem, std::string_view key_pem,
                                          SysTime current_not_after, SysTime now) {
  auto tls = TLSConfig::NewClient();
  if (!tls) return tls.error();
  // The same reading as at every connection: every certificate must parse, the key must match.
  if (auto st = tls->UseCertificateChain(chain_pem, key_pem); !st) {
    if (st.error().message() == "private key does not match public key") {
      return base::Error("the certificate is not for the new key");
    }
    return st.error();
  }
  X509Ptr cert = FirstCertificate(chain_pem);
  if (!cert) return base::Error("no certificate");
  auto info = Info(cert.get());
  if (!info) return info.error();
  if (info->not_before > now + kMaxAhead) {
    return base::Error(fmt::format("its notBefore {} is more than 5 minutes ahead",
                                   base::text::UtcTime(info->not_before)));
  }
  if (info->not_after <= current_not_after) {
    return base::Error(fmt::format("its notAfter {} is not later than the current one's {}",
                                   base::text::UtcTime(info->not_after),
                                   base::text::UtcTime(current_not_after)));
  }
  return info;
}

}  // namespace net
