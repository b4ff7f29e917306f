/*
 * Tests token verification with RSA keys made at run time and a fixed clock, so the results do not
 * depend on the day they run. The table's tokens are put together by hand from a header, claims
 * and a signature, using direct OpenSSL calls, so an error in the production helpers can't cancel
 * itself out. Two RSA keys are shared by the tests: one signs and verifies, the other supplies
 * wrong signatures and wrong keys. The tests cover claims and algorithms, broken token texts,
 * accepted key forms, and the logging of unusable keys.
 */
#include "src/auth/session_token.hpp"

#include "lib/log/log.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>
#include <variant>

namespace zv::auth {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

// Expiry limits are written as offsets from this value, so kNow - 61 sits exactly one second past
// the leeway.
constexpr std::int64_t kNow = 1'800'000'000;
const system_clock::time_point kNowPoint{seconds(kNow)};

// Encoded with OpenSSL's base64, not ours, so the decoder is checked against another writer.
std::string b64url(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a zero
  // byte. Four input bytes give 4 * ((4 + 2) / 3) + 1 = 9: eight characters and the zero, which
  // the resize below drops again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string sign_with(std::string_view pem, const EVP_MD* md, std::string_view input) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get());
  std::size_t size = 0;
  // The call with a null buffer only reports the largest size the signature can have; the second
  // call signs and sets the real size, hence the final resize.
  EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(size, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(size);
  return sig;
}

// HMAC uses the same secret to sign and to check, so the table can use the public key text as that
// secret and expect the verifier to refuse the result on its algorithm name.
std::string hmac_sha256(std::string_view secret, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Computed apart from key_text_fingerprint, so the log test compares two separate implementations
// of the digest text.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Generating RSA keys is slow, so both are made once for the suite. Tests must only read them,
// since a change would reach the tests that run later.
class SessionTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new testing::RsaTestKey(testing::make_rsa_test_key());
    other_ = new testing::RsaTestKey(testing::make_rsa_test_key());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static inline testing::RsaTestKey* key_ = nullptr;
  static inline testing::RsaTestKey* other_ = nullptr;
};

// Holds more claims than UserClaims has fields: iat, azp, sid and metadata show that unknown ones
// are ignored.
json all_claims() {
  return {{"sub", "user_2abc"},     {"exp", kNow + 300},        {"first_name", "Ana"},
          {"last_name", "Sousa"},   {"username", "ana.s"},       {"email", "ana@example.org"},
          {"user_id", "user_2abc"}, {"iat", kNow - 10},          {"azp", "http://localhost:8080"},
          {"sid", "sess_1"},        {"metadata", {{"k", "v"}}}};
}

// Takes the claims by value, so each case edits its own copy and calls can be nested. Passing
// nullptr stores a JSON null and leaves the name in place, which is a different input from
// without, where the name is gone.
json with(json claims, const std::string& name, json value) {
  claims[name] = std::move(value);
  return claims;
}
json without(json claims, const std::string& name) {
  claims.erase(name);
  return claims;
}

// Chosen apart from the header's alg, so a case can name one algorithm and be signed with another,
// such as alg none with a genuine RS256 signature.
enum class Signer { Rs256, Rs256OtherKey, Rs512, Hs256WithPublicPem, None };

struct TokenCase {
  std::string name;
  std::string header;  // JSON text
  json claims;
  Signer signer;
  std::variant<UserClaims, std::string> expected;  // claims, or the exact error / "Invalid token: " prefix
};

constexpr const char* kRs256 = R"({"alg":"RS256","typ":"JWT","kid":"ins_1"})";
// As an expected value this text means any error with this prefix and some reason after it, so the
// wording of reasons can change without touching the table.
const std::string kInvalid = "Invalid token: ";

UserClaims expected_all() {
  return UserClaims{"user_2abc", static_cast<std::uint64_t>(kNow + 300), "Ana", "Sousa", "ana.s", "ana@example.org",
                    "user_2abc"};
}
UserClaims expected_bare(std::int64_t exp = kNow + 300) {
  return UserClaims{"user_2abc", static_cast<std::uint64_t>(exp), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, "user_2abc"};
}
json bare_claims() {
  json c = all_claims();
  for (const char* n : {"first_name", "last_name", "username", "email"}) c.erase(n);
  return c;
}

// Runs each case through the same path: build the signing input, sign it as the case says, verify,
// compare. An exp of kNow - 60 still passes and kNow - 61 fails, which pins the comparison at the
// edge of the leeway. The case that is both expired and without user_id expects the invalid error,
// which pins the order of the checks.
TEST_F(SessionTokenTest, TokenTable) {
  const std::vector<TokenCase> cases = {
      {"valid with every claim", kRs256, all_claims(), Signer::Rs256, expected_all()},
      {"optional claims absent", kRs256, bare_claims(), Signer::Rs256, expected_bare()},
      {"optional claims null", kRs256,
       with(with(with(with(all_claims(), "first_name", nullptr), "last_name", nullptr), "username", nullptr), "email",
            nullptr),
       Signer::Rs256, expected_bare()},
      {"expired 30 s ago, inside the leeway", kRs256, with(bare_claims(), "exp", kNow - 30), Signer::Rs256,
       expected_bare(kNow - 30)},
      {"expired exactly 60 s ago", kRs256, with(bare_claims(), "exp", kNow - 60), Signer::Rs256,
       expected_bare(kNow - 60)},
      {"expired 61 s ago", kRs256, with(bare_claims(), "exp", kNow - 61), Signer::Rs256,
       std::string("Token has expired")},
      {"exp of zero", kRs256, with(bare_claims(), "exp", 0), Signer::Rs256, std::string("Token has expired")},
      {"no exp", kRs256, without(bare_claims(), "exp"), Signer::Rs256, kInvalid},
      {"exp as a string", kRs256, with(bare_claims(), "exp", std::to_string(kNow + 300)), Signer::Rs256, kInvalid},
      {"exp as a fraction", kRs256, with(bare_claims(), "exp", kNow + 300.5), Signer::Rs256, kInvalid},
      {"exp negative", kRs256, with(bare_claims(), "exp", -1), Signer::Rs256, kInvalid},
      {"exp null", kRs256, with(bare_claims(), "exp", nullptr), Signer::Rs256, kInvalid},
      {"nbf in the future", kRs256, with(bare_claims(), "nbf", kNow + 3600), Signer::Rs256, expected_bare()},
      {"aud as a string", kRs256, with(bare_claims(), "aud", "zelvora"), Signer::Rs256, kInvalid},
      {"aud as an array", kRs256, with(bare_claims(), "aud", json::array({"a", "b"})), Signer::Rs256, kInvalid},
      {"missing sub", kRs256, without(bare_claims(), "sub"), Signer::Rs256, kInvalid},
      {"missing user_id", kRs256, without(bare_claims(), "user_id"), Signer::Rs256, kInvalid},
      {"user_id null", kRs256, with(bare_claims(), "user_id", nullptr), Signer::Rs256, kInvalid},
      {"sub as a number", kRs256, with(bare_claims(), "sub", 42), Signer::Rs256, kInvalid},
      {"optional claim of another type", kRs256, with(bare_claims(), "email", true), Signer::Rs256, kInvalid},
      {"expired and missing user_id", kRs256, without(with(bare_claims(), "exp", kNow - 3600), "user_id"),
       Signer::Rs256, kInvalid},
      {"HS256 with the public key text as secret", R"({"alg":"HS256","typ":"JWT"})", bare_claims(),
       Signer::Hs256WithPublicPem, kInvalid},
      {"alg none without signature", R"({"alg":"none","typ":"JWT"})", bare_claims(), Signer::None, kInvalid},
      {"alg none with a valid RS256 signature", R"({"alg":"none"})", bare_claims(), Signer::Rs256, kInvalid},
      {"RS512 signed with the right key", R"({"alg":"RS512","typ":"JWT"})", bare_claims(), Signer::Rs512, kInvalid},
      {"alg in lower case", R"({"alg":"rs256"})", bare_claims(), Signer::Rs256, kInvalid},
      {"alg missing", R"({"typ":"JWT"})", bare_claims(), Signer::Rs256, kInvalid},
      {"RS256 signed with another key", kRs256, bare_claims(), Signer::Rs256OtherKey, kInvalid},
      {"header is not an object", R"(["RS256"])", bare_claims(), Signer::Rs256, kInvalid},
      {"claims are not an object", kRs256, json::array({1, 2}), Signer::Rs256, kInvalid},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signing_input = b64url(c.header) + "." + b64url(c.claims.dump());
    std::string signature;
    switch (c.signer) {
      case Signer::Rs256: signature = sign_with(key_->private_pkcs8, EVP_sha256(), signing_input); break;
      case Signer::Rs256OtherKey: signature = sign_with(other_->private_pkcs8, EVP_sha256(), signing_input); break;
      case Signer::Rs512: signature = sign_with(key_->private_pkcs8, EVP_sha512(), signing_input); break;
      case Signer::Hs256WithPublicPem: signature = hmac_sha256(key_->public_spki, signing_input); break;
      // The signature stays empty, so the token ends in its second dot and still has three parts;
      // it is refused for its algorithm and not for its shape.
      case Signer::None: break;
    }
    const std::string token = signing_input + "." + b64url(signature);
    const auto result = verify_session_token(token, key_->public_spki, kNowPoint);
    if (const auto* claims = std::get_if<UserClaims>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *claims);
    } else {
      const auto& text = std::get<std::string>(c.expected);
      ASSERT_FALSE(result.has_value());
      if (text == kInvalid) {
        EXPECT_TRUE(result.error().starts_with(kInvalid) && result.error().size() > kInvalid.size()) << result.error();
      } else {
        EXPECT_EQ(result.error(), text);
      }
    }
  }
}

TEST_F(SessionTokenTest, MalformedTokenTexts) {
  const std::string good = *sign_rs256_token(key_->private_pkcs8, bare_claims());
  // The unaltered token must pass first; otherwise the failures below could come from the token
  // itself and not from the edits.
  ASSERT_TRUE(verify_session_token(good, key_->public_spki, kNowPoint).has_value());
  const auto dot1 = good.find('.');
  const auto dot2 = good.rfind('.');
  std::string flipped_claims = good;
  // A becomes B and anything else becomes A, so the text surely differs yet stays in the base64url
  // alphabet. The failure then comes from the signature.
  flipped_claims[dot1 + 5] = flipped_claims[dot1 + 5] == 'A' ? 'B' : 'A';
  // The standard-alphabet case overwrites the first four signature characters, so the length is
  // unchanged and only the alphabet is wrong.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"two parts", good.substr(0, dot2)},
      {"four parts", good + ".AAAA"},
      {"padded signature", good + "=="},
      {"standard alphabet in signature", good.substr(0, dot2 + 1) + "a+b/" + good.substr(dot2 + 5)},
      {"white space", " " + good},
      {"altered claims", flipped_claims},
      {"empty signature", good.substr(0, dot2 + 1)},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    const auto result = verify_session_token(token, key_->public_spki, kNowPoint);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(kInvalid)) << result.error();
  }
}

TEST_F(SessionTokenTest, AcceptedKeyForms) {
  const std::string token = *sign_rs256_token(key_->private_pkcs8, all_claims());
  // The three texts hold the same public key, so one token must give the same claims under each,
  // with nothing logged. The capture is made anew on each pass, so records can't carry over.
  for (const auto* pem : {&key_->public_spki, &key_->public_pkcs1, &key_->certificate}) {
    SCOPED_TRACE(pem->substr(0, 32));
    log::ScopedCapture capture;
    const auto result = verify_session_token(token, *pem, kNowPoint);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, expected_all());
    EXPECT_TRUE(capture.sink().records().empty());
  }
  // The certificate's key is the one used; another key's certificate does not verify.
  EXPECT_FALSE(verify_session_token(token, other_->certificate, kNowPoint).has_value());
}

TEST_F(SessionTokenTest, UnusableKeysAreLoggedWithoutTheirText) {
  const std::string token = *sign_rs256_token(key_->private_pkcs8, all_claims());
  // The line -----BEGIN PUBLIC KEY----- is 26 characters and its line break one more, so the body
  // starts at 27.
  const std::string spki_body = key_->public_spki.substr(27, 40);  // inside the base64 body
  std::string pkcs1_label_on_spki = key_->public_spki;
  pkcs1_label_on_spki.replace(pkcs1_label_on_spki.find("PUBLIC KEY"), 10, "RSA PUBLIC KEY");
  // The BEGIN line's new label still contains PUBLIC KEY, so this search runs from the back to
  // reach the END line instead. PEM needs the two labels to match, so both must change.
  pkcs1_label_on_spki.replace(pkcs1_label_on_spki.rfind("PUBLIC KEY"), 10, "RSA PUBLIC KEY");
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"EC public key", testing::make_ec_public_spki()},
      {"RSA private key, PKCS #8", key_->private_pkcs8},
      {"garbage", "not a key at all"},
      {"empty", ""},
      {"bare base64 without PEM armour", spki_body},
      {"SubjectPublicKeyInfo under the PKCS #1 label", pkcs1_label_on_spki},
      {"two PEM blocks", key_->public_spki + other_->public_spki},
  };
  // Between two good checks, so a key kept from an earlier call is never used for another text;
  // the second call with the same unusable text logs again.
  for (const auto& [name, pem] : keys) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(verify_session_token(token, key_->public_spki, kNowPoint).has_value());
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      log::ScopedCapture capture;
      const auto result = verify_session_token(token, pem, kNowPoint);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Invalid public key format");
      const auto records = capture.sink().records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::error);
      EXPECT_EQ(records[0].target, "server::next::auth");
      EXPECT_TRUE(records[0].message.starts_with("Invalid public key format: ")) << records[0].message;
      EXPECT_NE(records[0].message.find(sha256_hex(pem)), std::string::npos) << records[0].message;
      // Looks in the message for 16 characters from the middle of the key text. Shorter texts and
      // those of exactly 16, such as the garbage one, are left out; the piece cut from an empty
      // text would be found in any message.
      if (pem.size() > 16) {
        EXPECT_EQ(records[0].message.find(pem.substr(pem.size() / 2, 16)), std::string::npos) << records[0].message;
      }
    }
  }
}

}  // namespace
}  // namespace zv::auth
