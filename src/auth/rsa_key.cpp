/*
 * Turns PEM text into an OpenSSL key handle, accepts RSA keys alone, and returns decoding failures
 * as text. Both loaders split the text into a label and DER bytes, let the label pick the decoder,
 * and pass the result through one shared check of the key type. OpenSSL keeps its errors in a
 * per-thread queue, so the queue is emptied before reading and after use; otherwise a stale entry
 * could be reported as the cause of a later failure.
 */
#include "src/auth/rsa_key.hpp"

#include "lib/text/text.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace zv::auth {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

struct PemBlock {
  std::string label;
  std::string der;
};

// Reads one block, then tries to read another from the same BIO and refuses the text if that
// works. The BIO reads straight from the caller's bytes, so pem must stay alive until the return.
std::expected<PemBlock, std::string> read_single_pem_block(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(take_openssl_error("cannot read the key text"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return std::unexpected(take_openssl_error("no PEM block found"));
  }
  // OpenSSL allocated these buffers, so they need OPENSSL_free; the owners release them on each
  // way out, once block holds its own copies.
  std::unique_ptr<char, OpensslFree> name_owner(name);
  std::unique_ptr<char, OpensslFree> header_owner(header);
  std::unique_ptr<unsigned char, OpensslFree> data_owner(data);
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};

  char* name2 = nullptr;
  char* header2 = nullptr;
  unsigned char* data2 = nullptr;
  long len2 = 0;
  // A failed read is the good outcome here and leaves an error in the queue, hence the clearing
  // below. OPENSSL_free accepts the null pointers that remain in that case.
  const int more = PEM_read_bio(bio.get(), &name2, &header2, &data2, &len2);
  OPENSSL_free(name2);
  OPENSSL_free(header2);
  OPENSSL_free(data2);
  ERR_clear_error();
  if (more == 1) return std::unexpected(std::string("more than one PEM block"));
  return block;
}

// Takes ownership, so a key of another type is freed on the error path.
std::expected<EvpPkeyPtr, std::string> require_rsa(EvpPkeyPtr key) {
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return std::unexpected(fmt::format("the key is not an RSA key but {}", type ? type : "of an unknown type"));
  }
  return key;
}

}  // namespace

std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return fmt::format("{}: {}", fallback, buffer);
}

std::expected<EvpPkeyPtr, std::string> load_rsa_public_key(std::string_view pem) {
  auto block = read_single_pem_block(pem);
  if (!block) return std::unexpected(block.error());
  const auto* begin = reinterpret_cast<const unsigned char*>(block->der.data());
  // The d2i functions move p past the bytes they consumed, so begin is kept for the comparison at
  // the end.
  const auto* p = begin;
  const long len = static_cast<long>(block->der.size());
  EvpPkeyPtr key;
  if (block->label == "RSA PUBLIC KEY") {
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (!key) return std::unexpected(take_openssl_error("cannot decode the PKCS #1 RSA public key"));
  } else if (block->label == "PUBLIC KEY") {
    key.reset(d2i_PUBKEY(nullptr, &p, len));
    if (!key) return std::unexpected(take_openssl_error("cannot decode the SubjectPublicKeyInfo"));
  } else if (block->label == "CERTIFICATE") {
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
    if (!cert) return std::unexpected(take_openssl_error("cannot decode the X.509 certificate"));
    key.reset(X509_get_pubkey(cert.get()));
    if (!key) return std::unexpected(take_openssl_error("cannot read the certificate's public key"));
  } else {
    return std::unexpected(fmt::format("unsupported PEM label \"{}\"", block->label));
  }
  ERR_clear_error();
  // With 294 bytes of DER and a structure of 290, p stops 4 bytes before the end and the text is
  // refused.
  if (p != begin + len) return std::unexpected(std::string("trailing data after the DER structure"));
  return require_rsa(std::move(key));
}

std::expected<EvpPkeyPtr, std::string> load_rsa_private_key(std::string_view pem) {
  auto block = read_single_pem_block(pem);
  if (!block) return std::unexpected(block.error());
  if (block->label != "PRIVATE KEY" && block->label != "RSA PRIVATE KEY") {
    return std::unexpected(fmt::format("unsupported PEM label \"{}\"", block->label));
  }
  const auto* begin = reinterpret_cast<const unsigned char*>(block->der.data());
  const auto* p = begin;
  const long len = static_cast<long>(block->der.size());
  // For PKCS #8 the key type comes from the DER itself, so an EC key can decode here and is then
  // turned away by require_rsa.
  EvpPkeyPtr key(block->label == "PRIVATE KEY" ? d2i_AutoPrivateKey(nullptr, &p, len)
                                                : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  if (!key) return std::unexpected(take_openssl_error("cannot decode the private key"));
  ERR_clear_error();
  return require_rsa(std::move(key));
}

std::string key_text_fingerprint(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "SHA256:" + text::hex(digest);
}

}  // namespace zv::auth
