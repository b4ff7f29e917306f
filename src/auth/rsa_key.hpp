#pragma once
// PEM text to an RSA key for RS256: the one place that decides which key texts are usable.

#include <openssl/evp.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zv::auth {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// One PEM block: "RSA PUBLIC KEY" (PKCS #1), "PUBLIC KEY" (SubjectPublicKeyInfo) or
// "CERTIFICATE" (X.509, its subject key), holding an RSA key. The error is a description
// of why the text is unusable; it never quotes the text.
std::expected<EvpPkeyPtr, std::string> load_rsa_public_key(std::string_view pem);

// One PEM block "PRIVATE KEY" (PKCS #8) or "RSA PRIVATE KEY" (PKCS #1) holding an RSA key.
std::expected<EvpPkeyPtr, std::string> load_rsa_private_key(std::string_view pem);

// "SHA256:" and the lowercase hex digest of the text, for log lines that must identify a
// configured key without showing it.
std::string key_text_fingerprint(std::string_view text);

// The text of the oldest queued OpenSSL error (or the fallback), clearing the queue.
std::string take_openssl_error(std::string_view fallback);

}  // namespace zv::auth
