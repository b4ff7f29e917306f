/*
 * Tests the two sign-in layers alone, without a router: a layer is put in front of a small handler
 * that records whether it ran and which claims it found. Tokens are really signed with a test key
 * whose public half sits in the settings, so verification runs for real. The cases cover absent,
 * expired, malformed and repeated cookies, and the different answers for htmx and other requests.
 */
#include "src/auth/layers.hpp"

#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "src/core/localization/fluent_translator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace zv::auth {
namespace {

namespace asio = boost::asio;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class AuthLayersTest : public ::testing::Test {
 protected:
  // Generating an RSA key is slow, so one pair serves the whole suite; SetUp hands its public half
  // to the layers.
  static void SetUpTestSuite() { key_ = new testing::RsaTestKey(testing::make_rsa_test_key()); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    auto config = std::make_shared<config::AppConfig>();
    config->clerk_config.token_cookie = "__session";
    config->clerk_config.public_key = key_->public_spki;
    config_ = config;
  }

  // The offset counts from now: the default of 300 gives a token valid for five minutes, and -120
  // one that ran out two minutes ago.
  static std::string token_for(std::string user_id, std::int64_t exp_offset = 300) {
    return *sign_rs256_token(key_->private_pkcs8,
                             {{"sub", user_id}, {"user_id", user_id}, {"exp", now_seconds() + exp_offset}});
  }

  static http::Request request(std::vector<std::pair<std::string, std::string>> headers, bool with_translator = true) {
    http::Request req(http::Method::put, "/es/logged_in.html");
    // Inserting keeps repeated names as separate fields. Setting them would leave only the last
    // Cookie header and defeat the case that sends two.
    for (auto& [name, value] : headers) req.head().insert(name, value);
    // Stands in for the language layer, which is not part of the chain here. The "es" code is what
    // the redirect to "/es/auth.html" is built from.
    if (with_translator) {
      req.extensions().insert(localization::FluentTranslatorPtr(
          std::make_shared<const localization::FluentTranslator>("es", langid::LanguageIdentifier{"es", "", "", {}})));
    }
    return req;
  }

  // Runs the layer in front of a handler that records what it saw.
  http::Response run(const http::Layer& layer, http::Request& req) {
    const http::Handler inner = [this](http::Request& r) -> asio::awaitable<http::Response> {
      inner_ran_ = true;
      // Copies the extension out, because the request belongs to the test and the checks happen
      // after the handler has finished.
      if (auto* optional = r.extensions().get<OptionalUserClaims>()) seen_optional_ = *optional;
      if (auto* claims = r.extensions().get<UserClaims>()) seen_claims_ = *claims;
      co_return http::text_response(http::Status::accepted, "inner");
    };
    // A fresh context per run needs no restart. The handler, the layer and the request all outlive
    // run(), which blocks until the coroutine is done.
    asio::io_context io;
    auto result = asio::co_spawn(io, layer(req, http::Next(inner)), asio::use_future);
    io.run();
    return result.get();
  }

  static inline testing::RsaTestKey* key_ = nullptr;
  std::shared_ptr<const config::AppConfig> config_;
  bool inner_ran_ = false;
  std::optional<OptionalUserClaims> seen_optional_;
  std::optional<UserClaims> seen_claims_;
};

TEST_F(AuthLayersTest, OptionalClaimsAlwaysForwardWithWhatVerified) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> user_id;
  };
  // In the last case the valid token comes first and garbage second, and no claims are expected:
  // the last cookie decides, with no falling back to an earlier one that would verify.
  const std::vector<Case> cases = {
      {"no cookie", {}, std::nullopt},
      {"other cookies only", {{"Cookie", "a=1; b=2"}}, std::nullopt},
      {"valid token", {{"Cookie", "a=1; __session=" + token_for("user_a")}}, "user_a"},
      {"expired token", {{"Cookie", "__session=" + token_for("user_a", -120)}}, std::nullopt},
      {"garbage token", {{"Cookie", "__session=not.a.token"}}, std::nullopt},
      {"repeated name, last wins",
       {{"Cookie", "__session=" + token_for("user_a") + "; __session=" + token_for("user_b")}}, "user_b"},
      {"repeated across headers, last wins",
       {{"Cookie", "__session=" + token_for("user_a")}, {"Cookie", "__session=garbage"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorders belong to the fixture and would otherwise carry the previous case's result
    // into this one.
    inner_ran_ = false;
    seen_optional_.reset();
    auto req = request(c.headers);
    auto response = run(optional_user_claims(config_), req);
    EXPECT_TRUE(inner_ran_);
    EXPECT_EQ(response.result(), http::Status::accepted);
    // Keeps two outcomes apart: the extension must be attached even when the claims inside it are
    // empty.
    ASSERT_TRUE(seen_optional_.has_value());
    if (c.user_id) {
      ASSERT_TRUE(seen_optional_->claims.has_value());
      EXPECT_EQ(seen_optional_->claims->user_id, *c.user_id);
    } else {
      EXPECT_FALSE(seen_optional_->claims.has_value());
    }
  }
}

TEST_F(AuthLayersTest, RequireUserForwardsAValidTokenWithItsClaims) {
  // The htmx header is there to show that it has no effect once the token verifies.
  auto req = request({{"Cookie", "__session=" + token_for("user_a")}, {"HX-Request", "true"}});
  auto response = run(require_user(config_), req);
  EXPECT_TRUE(inner_ran_);
  EXPECT_EQ(response.result(), http::Status::accepted);
  ASSERT_TRUE(seen_claims_.has_value());
  EXPECT_EQ(seen_claims_->user_id, "user_a");
}

TEST_F(AuthLayersTest, RequireUserRedirectsOtherRequestsAndEmptiesTheCookie) {
  // No cookie at all, an expired token and a malformed one must be indistinguishable from the
  // answer.
  for (const auto& cookie : {std::string(), "__session=" + token_for("user_a", -120), std::string("__session=x")}) {
    SCOPED_TRACE(cookie);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    auto req = request(headers);
    auto response = run(require_user(config_), req);
    EXPECT_FALSE(inner_ran_);
    EXPECT_EQ(response.result(), http::Status::see_other);
    EXPECT_EQ(response[http::Field::location], "/es/auth.html");
    // Counts the fields instead of reading one, so a second Set-Cookie header would be noticed.
    auto [first, last] = response.equal_range(http::Field::set_cookie);
    ASSERT_EQ(std::distance(first, last), 1);
    EXPECT_EQ(first->value(), "__session=");
    EXPECT_TRUE(response.body().empty());
  }
}

TEST_F(AuthLayersTest, RequireUserAnswersHtmxWith401WhateverTheHeaderSays) {
  // The presence of the header decides, not its value, so even "false" counts as an htmx request.
  for (const char* value : {"true", "false", ""}) {
    SCOPED_TRACE(value);
    auto req = request({{"hx-request", value}, {"Cookie", "__session=bad"}});
    auto response = run(require_user(config_), req);
    EXPECT_FALSE(inner_ran_);
    EXPECT_EQ(response.result(), http::Status::unauthorized);
    EXPECT_TRUE(response.body().empty());
    // Unlike the redirect, the 401 leaves the cookie untouched.
    EXPECT_EQ(response.count(http::Field::set_cookie), 0u);
  }
}

TEST_F(AuthLayersTest, RequireUserWithoutTranslatorNamesTheMissingExtension) {
  // The token is valid, so the 500 can only come from the absent translator.
  auto req = request({{"Cookie", "__session=" + token_for("user_a")}}, /*with_translator=*/false);
  auto response = run(require_user(config_), req);
  EXPECT_FALSE(inner_ran_);
  EXPECT_EQ(response.result(), http::Status::internal_server_error);
  EXPECT_NE(response.body().find("FluentTranslator"), std::string::npos);
}

}  // namespace
}  // namespace zv::auth
