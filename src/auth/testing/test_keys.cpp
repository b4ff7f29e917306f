/*
 * Makes fresh keys in memory and writes them out as PEM text, so no key material has to be stored
 * with the tests. One RSA key pair is written in four forms, which lets a test sign with one and
 * verify with another; the EC key serves as a key of the wrong type. A failed key generation or
 * PEM write throws std::runtime_error.
 */
#include "src/auth/testing/test_keys.hpp"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace zv::auth::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Runs the writer against an in-memory BIO and copies the result out, since data points into
// memory that the BIO frees on return.
template <typename Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()), "PEM write failed");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

RsaTestKey make_rsa_test_key() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
  check(key != nullptr, "RSA generation failed");
  RsaTestKey out;
  out.private_pkcs8 = to_pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  out.public_spki = to_pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()) == 1; });
  // The type-specific structure for an RSA public key is PKCS #1, which gives the label RSA PUBLIC
  // KEY.
  out.public_pkcs1 = to_pem([&](BIO* b) {
    std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
    return ctx && OSSL_ENCODER_to_bio(ctx.get(), b) == 1;
  });
  out.certificate = to_pem([&](BIO* b) {
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert) return false;
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelvora test"), -1,
                               -1, 0);
    // Issuer and subject are the same, and the key signs its own certificate.
    X509_set_issuer_name(cert.get(), name);
    // X509_sign returns the signature's length, not 1, so success is anything above zero.
    return X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 && PEM_write_bio_X509(b, cert.get()) == 1;
  });
  return out;
}

std::string make_ec_public_spki() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC generation failed");
  return to_pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()) == 1; });
}

}  // namespace zv::auth::testing
