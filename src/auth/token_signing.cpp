/*
 * Builds a compact signed token. The header and claims are dumped as JSON, base64url-encoded and
 * joined by a dot, and the RSA-SHA256 signature over exactly that text becomes the third part. A
 * key that does not load or an OpenSSL call that fails ends the work early with an error text
 * instead of a token.
 */
#include "src/auth/token_signing.hpp"

#include "lib/base64url/base64url.hpp"
#include "src/auth/rsa_key.hpp"

#include <openssl/evp.h>

#include <memory>

namespace zv::auth {
namespace {
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
}  // namespace

std::expected<std::string, std::string> sign_rs256_token(std::string_view private_key_pem,
                                                         const nlohmann::json& claims) {
  auto key = load_rsa_private_key(private_key_pem);
  if (!key) return std::unexpected(key.error());
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  std::string token = base64url::encode(header.dump()) + "." + base64url::encode(claims.dump());

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  // With a null output buffer the sign call only reports the largest signature length, which sizes
  // the string below.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1) {
    return std::unexpected(take_openssl_error("cannot sign"));
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1) {
    return std::unexpected(take_openssl_error("cannot sign"));
  }
  // The second call puts the length really written into size, so the string is cut to it before
  // encoding.
  signature.resize(size);
  return token + "." + base64url::encode(signature);
}

}  // namespace zv::auth
