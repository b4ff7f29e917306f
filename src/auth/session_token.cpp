/*
 * Checks a signed token and returns its claims, or an error text. The key is parsed first, then
 * the token is cut at its two dots, the header is checked for the algorithm, the signature is
 * verified, and only then are the claims decoded and read. No claim is looked at until the
 * signature over it has held. Expiry and audience come last, so a malformed claim is reported
 * ahead of an expired token. Between calls each thread keeps the last key it parsed.
 */
#include "src/auth/session_token.hpp"

#include "lib/log/log.hpp"
#include "lib/base64url/base64url.hpp"
#include "src/auth/rsa_key.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <optional>

namespace zv::auth {
namespace {

constexpr std::string_view kLogTarget = "server::next::auth";
constexpr std::int64_t kLeewaySeconds = 60;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected(fmt::format("Invalid token: {}", why));
}

// With exceptions off, bad JSON comes back as a discarded value; it and valid JSON of another
// kind, such as [1,2], both give nullopt.
std::optional<nlohmann::json> parse_object(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool rs256_signature_verifies(EVP_PKEY* key, std::string_view signed_part, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative number for other errors, so
  // the test is for exactly 1. A plain truth test would take a negative result as success.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::expected<std::string, std::string> required_text(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::unexpected(fmt::format("missing required claim \"{}\"", name));
  if (!it->is_string()) return std::unexpected(fmt::format("claim \"{}\" must be a string", name));
  return it->get<std::string>();
}

// Absent and null both give an empty optional inside a successful result; a value of another type
// is an error, so false or 42 is not silently dropped.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(fmt::format("claim \"{}\" must be a string or null", name));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<UserClaims, std::string> read_claims(const nlohmann::json& claims) {
  UserClaims out;
  auto sub = required_text(claims, "sub");
  if (!sub) return std::unexpected(sub.error());
  out.sub = std::move(*sub);

  auto exp = claims.find("exp");
  if (exp == claims.end() || exp->is_null()) return std::unexpected(std::string("missing required claim \"exp\""));
  // Negative numbers parse as number_integer, fractions and out-of-range values as floats.
  if (!exp->is_number_unsigned()) return std::unexpected(std::string("claim \"exp\" must be a non-negative integer"));
  out.exp = exp->get<std::uint64_t>();

  for (auto [name, member] : {std::pair{"first_name", &UserClaims::first_name},
                              std::pair{"last_name", &UserClaims::last_name},
                              std::pair{"username", &UserClaims::username}, std::pair{"email", &UserClaims::email}}) {
    auto value = optional_text(claims, name);
    if (!value) return std::unexpected(value.error());
    out.*member = std::move(*value);
  }

  auto user_id = required_text(claims, "user_id");
  if (!user_id) return std::unexpected(user_id.error());
  out.user_id = std::move(*user_id);
  return out;
}

// What a key text gave when it was parsed. The configured key is the same text on every
// check, so each io thread parses it once and keeps the last one it saw.
struct ParsedKey {
  std::string pem;
  std::expected<EvpPkeyPtr, std::string> key;
};

// The reference points into the thread's single slot, so it holds until the next call on the same
// thread with a different text. A failed parse is kept as well, so an unusable key is not parsed
// again while its text stays the same.
const ParsedKey& parsed_key(std::string_view pem) {
  thread_local std::optional<ParsedKey> last;
  if (!last || last->pem != pem) last.emplace(ParsedKey{std::string(pem), load_rsa_public_key(pem)});
  return *last;
}

}  // namespace

std::expected<UserClaims, std::string> verify_session_token(std::string_view token, std::string_view public_key_pem) {
  return verify_session_token(token, public_key_pem, std::chrono::system_clock::now());
}

std::expected<UserClaims, std::string> verify_session_token(std::string_view token, std::string_view public_key_pem,
                                                            std::chrono::system_clock::time_point now) {
  const auto& key = parsed_key(public_key_pem).key;
  if (!key) {
    log::error(kLogTarget, "Invalid public key format: {}. Public key fingerprint: {}", key.error(),
               key_text_fingerprint(public_key_pem));
    return std::unexpected(std::string("Invalid public key format"));
  }

  const auto first_dot = token.find('.');
  // If the first dot is missing, npos is passed on and one test covers both. For "a.b.c" the dots
  // are at 1 and 3, and the search from 4 finds nothing, so the token has three parts.
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
    return invalid("a token has three parts separated by dots");
  }
  const std::string_view header_part = token.substr(0, first_dot);
  const std::string_view claims_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_part = token.substr(second_dot + 1);

  auto header_bytes = base64url::decode(header_part);
  if (!header_bytes) return invalid("the header is not base64url");
  auto header = parse_object(*header_bytes);
  if (!header) return invalid("the header is not a JSON object");
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return invalid("the header has no algorithm");
  // The algorithm is fixed here, never taken from the token: anything but RS256 is refused
  // before the key is used.
  if (alg->get_ref<const std::string&>() != "RS256") {
    return invalid(fmt::format("algorithm {} is not accepted", alg->dump()));
  }

  auto signature = base64url::decode(signature_part);
  if (!signature) return invalid("the signature is not base64url");
  // The signature covers the encoded text up to the second dot, so the bytes are taken from the
  // token as received, not rebuilt from decoded parts.
  if (!rs256_signature_verifies(key->get(), token.substr(0, second_dot), *signature)) {
    return invalid("the signature does not verify");
  }

  auto claims_bytes = base64url::decode(claims_part);
  if (!claims_bytes) return invalid("the claims are not base64url");
  auto claims_json = parse_object(*claims_bytes);
  if (!claims_json) return invalid("the claims are not a JSON object");
  auto claims = read_claims(*claims_json);
  if (!claims) return invalid(claims.error());

  const std::int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // exp can be as large as 2^64 - 1, which does not fit a signed 64-bit number, so both sides are
  // widened first. With now at 1000 the limit is 940: exp 940 passes and 939 has expired.
  if (static_cast<__int128>(claims->exp) < static_cast<__int128>(now_seconds) - kLeewaySeconds) {
    return std::unexpected(std::string("Token has expired"));
  }
  // Presence alone is enough, so an aud of null is refused too.
  if (claims_json->contains("aud")) return invalid("no audience is accepted");
  return claims;
}

}  // namespace zv::auth
