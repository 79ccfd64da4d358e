/*
 * Builds X.509 keys and certificates in memory with OpenSSL, turns them into PEM text and writes
 * the files a TLS test needs. A CertAuthority holds a key, its certificate and that certificate's
 * PEM; Issue and Intermediate create a new key and have MakeCert sign for it, while SignRequest
 * certifies the key found in a request. GenerateCerts uses two separate authorities to write good
 * pairs and pairs with one deliberate defect, and SharedCerts runs it once per process. Failed key
 * generation, signing or file writing aborts through Die, whereas unusable PEM from a caller comes
 * back as an empty result.
 */
#include "testkit/certs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/openssl_ptr.h"

namespace testing_util {
namespace {

// Prints OpenSSL's queued errors before aborting, since the label alone does not give the reason.
// Failures of file and folder calls come here too, and then the queue may have nothing to add.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "certs: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

using KeyPtr = net::PkeyPtr;
using CertPtr = net::X509Ptr;
using net::BioPtr;

// The returned pointer owns the key. The switch has no default, so a KeyKind without a case leaves
// the key null and ends in Die.
KeyPtr NewKey(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::kEcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::kRsa2048:
      // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int literal
      // here would have the wrong type.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case KeyKind::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (!key) Die("key generation");
  return KeyPtr(key);
}

// The pointer from BIO_get_mem_data refers to the BIO's own buffer, so the text is copied before
// the caller frees the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) Die("PEM_write_bio_X509");
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key, KeyEncoding encoding) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and null callback leave the key unencrypted in both encodings, so whoever
  // loads it needs no passphrase.
  int ok = encoding == KeyEncoding::kTraditional
               ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0,
                                                      nullptr, nullptr)
               : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (!ok) Die("PEM_write_bio_PrivateKey");
  return BioText(bio.get());
}

// The value uses OpenSSL's configuration syntax. The context gives access to both certificates:
// "hash" is computed from the subject's public key and "keyid" is copied from the issuer, so both
// must be in place before the call.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Die("X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy at the end of the list, so the original still belongs to this
  // function and is freed next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds and signs a certificate for `key`. A null issuer makes it self-signed.
CertPtr MakeCert(const CertOptions& o, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER form within 16 bytes: a first byte of 0xff becomes 0x7f,
  // where 0xff would need an extra zero byte in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both limits are offsets in seconds from the current time; the default of minus one hour
  // becomes -3600, so the certificate is already valid when it is made.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(o.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(o.not_after.count()));
  // This name belongs to the certificate and is edited in place. The common name must be added
  // before the issuer is set, because a self-signed certificate copies this same name as its
  // issuer.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(o.common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();

  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // "always" makes a missing issuer key identifier an error instead of leaving it out. Authorities
  // made by MakeCert have one from the step above.
  if (issuer) AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (o.is_ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // Both flags give "serverAuth,clientAuth". With neither flag the extension is left out, since
    // an empty list is not a valid value.
    std::string eku;
    if (o.server_auth) eku = "serverAuth";
    if (o.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
    if (!eku.empty()) AddExt(cert.get(), signer, NID_ext_key_usage, eku);
  }
  std::string san;
  for (const auto& dns : o.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : o.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExt(cert.get(), signer, NID_subject_alt_name, san);

  EVP_PKEY* sign_key = issuer ? issuer_key : key;
  // Ed25519 does its own hashing and X509_sign requires a null digest for it. The signer's key
  // decides this, not the key being certified.
  const EVP_MD* md = EVP_PKEY_get_id(sign_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // The signature covers all the fields and extensions above, so nothing in the certificate may
  // change after this step.
  if (!X509_sign(cert.get(), sign_key, md)) Die("X509_sign");
  return cert;
}

}  // namespace

// Keeps the OpenSSL types out of the header. The PEM is stored so that cert_pem can return a
// reference. A moved-from authority has no State, so its methods must not be called.
struct CertAuthority::State {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
};

CertAuthority::CertAuthority(const std::string& common_name) : state_(std::make_unique<State>()) {
  CertOptions o;
  o.common_name = common_name;
  o.is_ca = true;
  o.not_after = std::chrono::hours(24 * 3650);
  state_->key = NewKey(KeyKind::kEcP256);
  state_->cert = MakeCert(o, state_->key.get(), nullptr, nullptr);
  state_->pem = CertPem(state_->cert.get());
}

CertAuthority::CertAuthority(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The parent's key and certificate are used just during the call, so the result may outlive its
// parent. Its cert_pem holds the intermediate alone; a caller that needs a chain must append the
// parent's PEM.
CertAuthority CertAuthority::Intermediate(const std::string& common_name) const {
  CertOptions o;
  o.common_name = common_name;
  o.is_ca = true;
  o.not_after = std::chrono::hours(24 * 3650);
  auto state = std::make_unique<State>();
  state->key = NewKey(KeyKind::kEcP256);
  state->cert = MakeCert(o, state->key.get(), state_->cert.get(), state_->key.get());
  state->pem = CertPem(state->cert.get());
  return CertAuthority(std::move(state));
}

// These are defaulted here because unique_ptr needs the complete State type to destroy it, and the
// header merely declares it.
CertAuthority::~CertAuthority() = default;
CertAuthority::CertAuthority(CertAuthority&&) noexcept = default;
CertAuthority& CertAuthority::operator=(CertAuthority&&) noexcept = default;

const std::string& CertAuthority::cert_pem() const { return state_->pem; }

std::string CertAuthority::key_pem() const {
  return KeyPem(state_->key.get(), KeyEncoding::kPkcs8);
}

std::optional<CertAuthority> CertAuthority::FromPem(const std::string& cert_pem,
                                                    const std::string& key_pem) {
  // The BIOs read the caller's strings in place without copying them, which is fine because both
  // are used up before this function returns.
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  auto state = std::make_unique<State>();
  state->cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  state->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!state->cert || !state->key ||
      X509_check_private_key(state->cert.get(), state->key.get()) != 1) {
    // Parse errors are expected here. Left in the thread's queue, they could be mistaken for the
    // cause of a later OpenSSL failure.
    ERR_clear_error();
    return std::nullopt;
  }
  // The PEM is written anew from the parsed certificate, so any other text or further certificates
  // in the input are not carried over.
  state->pem = CertPem(state->cert.get());
  return CertAuthority(std::move(state));
}

// Each call creates a new key and serial number, so two calls with equal options still give
// different pairs.
PemPair CertAuthority::Issue(const CertOptions& options) const {
  KeyPtr key = NewKey(options.key_kind);
  CertPtr cert = MakeCert(options, key.get(), state_->cert.get(), state_->key.get());
  return {CertPem(cert.get()), KeyPem(key.get(), options.key_encoding)};
}

std::string CertAuthority::SignRequest(const std::string& csr_pem,
                                       const CertOptions& options) const {
  BioPtr in(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  std::unique_ptr<X509_REQ, net::OpenSSLFree<X509_REQ_free>> req(
      PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!req) {
    ERR_clear_error();
    return "";
  }
  // The request keeps ownership of this key, so it must not be freed here. Verifying the request
  // with it shows that the requester holds the matching private key.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (!key || X509_REQ_verify(req.get(), key) != 1) {
    ERR_clear_error();
    return "";
  }
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Together with the next line this keeps the first byte between 0x10 and 0x7f: 0x83 becomes 0x03
  // and then 0x13. A BIGNUM drops leading zero bytes, so a zero there would shorten the serial.
  serial[0] &= 0x7f;
  serial[0] |= 0x10;  // sixteen bytes, every time
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.not_after.count()));
  if (options.request_common_name.empty()) {
    X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get()));
  } else {
    // The replacement subject starts empty, so the common name is its sole entry and the other
    // fields of the request's subject are dropped.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>(options.request_common_name.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(state_->cert.get()));
  X509_set_pubkey(cert.get(), key);
  AddExt(cert.get(), state_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), state_->cert.get(), NID_key_usage,
         "critical,digitalSignature,keyEncipherment");
  if (!options.request_eku.empty()) {
    AddExt(cert.get(), state_->cert.get(), NID_ext_key_usage, options.request_eku);
  }
  // X509_add_ext copies each extension, so the stack and its elements are still owned here and are
  // freed together after the loop.
  if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get())) {
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_add_ext(cert.get(), sk_X509_EXTENSION_value(exts, i), -1);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  if (!X509_sign(cert.get(), state_->key.get(), EVP_sha256())) Die("X509_sign");
  return CertPem(cert.get());
}

void WritePem(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered text, so checking the stream afterwards also catches errors that
  // appear at that point, such as a full disk.
  f.close();
  if (!f) Die(("writing " + path).c_str());
  ::chmod(path.c_str(), 0600);
}

TestCerts GenerateCerts(const std::string& dir) {
  TestCerts t;
  t.dir = dir;
  // A stem of "server" gives server.pem and server.key inside the folder.
  auto write_pair = [&](const std::string& stem, const PemPair& pair) {
    CertFiles files{dir + "/" + stem + ".pem", dir + "/" + stem + ".key"};
    WritePem(files.cert, pair.cert);
    WritePem(files.key, pair.key);
    return files;
  };

  CertAuthority ca("print-agent test CA");
  CertAuthority other("untrusted test CA");
  t.ca_cert = dir + "/ca.pem";
  WritePem(t.ca_cert, ca.cert_pem());
  t.other_ca_cert = dir + "/other-ca.pem";
  WritePem(t.other_ca_cert, other.cert_pem());

  CertOptions server;
  server.common_name = "test server";
  server.dns_names = {"localhost"};
  server.ip_addresses = {"127.0.0.1", "::1"};
  t.server = write_pair("server", ca.Issue(server));
  t.server_other_ca = write_pair("server-other-ca", other.Issue(server));

  // Copied from the good server options so that the validity is the single difference: it ran from
  // 48 to 24 hours ago while the names still match.
  CertOptions expired = server;
  expired.not_before = -std::chrono::hours(48);
  expired.not_after = -std::chrono::hours(24);
  t.server_expired = write_pair("server-expired", ca.Issue(expired));

  CertOptions wrong_host = server;
  // Both lists are replaced, because a loopback entry left in either would let a host check
  // succeed.
  wrong_host.dns_names = {"other.example"};
  wrong_host.ip_addresses = {"192.0.2.1"};
  t.server_wrong_host = write_pair("server-wrong-host", ca.Issue(wrong_host));

  CertOptions client;
  client.common_name = "test agent";
  // server_auth is true by default and must be cleared, or the client certificate would carry both
  // usages.
  client.server_auth = false;
  client.client_auth = true;
  t.client = write_pair("client", ca.Issue(client));
  t.client_other_ca = write_pair("client-other-ca", other.Issue(client));
  return t;
}

// call_once makes concurrent first callers wait until the whole set is written; later calls return
// the same object.
const TestCerts& SharedCerts() {
  static std::once_flag once;
  static std::optional<TestCerts> certs;
  static std::string dir;
  std::call_once(once, [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pa-certs-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) Die("mkdtemp");
    // Resolved as the agent resolves the paths it is given (macOS's TMPDIR is a link, ending
    // in "/"), so that tests can compare them.
    char* resolved = ::realpath(buf.data(), nullptr);
    if (!resolved) Die("realpath");
    dir = resolved;
    std::free(resolved);
    certs = GenerateCerts(dir);
    // The handler can use dir without a capture because dir is static. It is registered after dir
    // was constructed, so it runs before dir is destroyed. The error_code overload reports a
    // failed removal without throwing during exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  });
  return *certs;
}

}  // namespace testing_util
