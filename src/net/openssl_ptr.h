// Owning pointers for the OpenSSL objects that the agent, the doctor and the test kit hold.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace net {

// Frees with OpenSSL's own function for the type.
template <auto Free>
struct OpenSSLFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSSLFree<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLFree<BIO_free>>;

}  // namespace net
