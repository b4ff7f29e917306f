/*
 * Checks language detection in two layers: the address builder and the answer reader as plain
 * functions, then the whole detector against a loopback server that plays the service. Rig joins
 * server, client and detector and runs one detection to its end; MockVariable sets the environment
 * variable that selects the mode; outcome folds code and error into one string, so that a table
 * row can state either. The environment belongs to the whole process, so these tests must not run
 * concurrently in one process.
 */
#include "src/pipeline/language_detection/language_detection.hpp"

#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::pipeline {
namespace {
namespace asio = boost::asio;
using http_client::testing::LoopbackServer;
using http_client::testing::Reply;

constexpr std::string_view kKey = "test-access-key-5e1f";

// "api: message" or "none: message", the two ways detection fails, or the code.
std::string outcome(const std::expected<std::string, AppError>& r) {
  // Codes come back bare and errors with a prefix, so a code cannot be confused with an error in
  // the comparisons below.
  if (r) return *r;
  if (auto* e = std::get_if<app_error::LanguagelayerApiError>(&r.error().value())) return "api: " + e->message;
  if (auto* e = std::get_if<app_error::LanguagelayerNoLanguageDetected>(&r.error().value())) return "none: " + e->message;
  return "other: " + r.error().display();
}

// Sets the mode for one scope; null removes the variable. The destructor removes it too and does
// not restore an earlier value, so scopes must not be nested.
class MockVariable {
 public:
  explicit MockVariable(const char* value) {
    if (value) ::setenv(kLanguagelayerMockModeVariable.data(), value, 1);
    else ::unsetenv(kLanguagelayerMockModeVariable.data());
  }
  ~MockVariable() { ::unsetenv(kLanguagelayerMockModeVariable.data()); }
};

// Each Rig has its own server, so the requests it has received are those of one test or table row.
struct Rig {
  LoopbackServer stub;
  std::shared_ptr<http_client::Client> client =
      std::make_shared<http_client::Client>(http_client::Client::Options{});

  std::expected<std::string, AppError> detect(const LanguageDetectionPost& post, std::string base_url = {}) {
    // An empty base_url means the rig's own server; a test passes another address to reach a port
    // where nothing listens.
    LanguageDetector detector({base_url.empty() ? stub.base_url() : base_url, std::string(kKey)}, client);
    asio::io_context io;
    // The coroutine refers to detector and post. Both outlive it because io.run() returns only
    // once the spawned work is done, and get() then hands over the result or rethrows an
    // exception.
    auto future = asio::co_spawn(io, detector.detect(nullptr, post), asio::use_future);
    io.run();
    return future.get();
  }
};

TEST(LanguageDetection, AddressHoldsKeyAndEncodedText) {
  config::LanguagelayerConfig config{"https://api.example/", "K&1"};
  // Only the text is percent-encoded; base URL and key go in as configured, hence the double slash
  // and the bare "&". The é is two UTF-8 bytes and becomes two escapes, %C3%A9, while "~" stays
  // and "/" becomes %2F.
  EXPECT_EQ(languagelayer_detect_url(config, "Café night", "a b~/"),
            "https://api.example//detect?access_key=K&1&query=Caf%C3%A9%20night.%20a%20b~%2F");
  EXPECT_EQ(languagelayer_detect_url({"http://h", "k"}, "", "Just text"), "http://h/detect?access_key=k&query=.%20Just%20text");
}

TEST(LanguageDetection, AnswersGiveTheMostLikelyLanguageOrTheReason) {
  struct Case {
    long status;
    std::string body;
    std::string outcome;
  };
  // The first two rows hold the same results in both orders, so taking simply the first or the
  // last element would fail one of them. The rows with nested arrays show that a result may also
  // be given by position: language code, then probability, and nothing after that.
  const Case cases[] = {
      {200, R"({"success": true, "results": [{"language_code": "en", "probability": 0.9}, {"language_code": "de", "probability": 0.1}]})", "en"},
      {200, R"({"success": true, "results": [{"language_code": "de", "probability": 0.1}, {"language_code": "en", "probability": 0.9}]})", "en"},
      {200, R"({"success": true, "results": [{"language_code": "fr", "probability": 5}, {"language_code": "es", "probability": 5}]})", "fr"},
      {200, R"({"success": true, "results": [["EN", 1, "ignored"]]})", "api: Failed to deserialize response: trailing characters at line 1 column 41"},
      {200, R"({"success": true, "results": [["EN", 1]]})", "EN"},
      {200, R"({"success": true, "results": []})", "none: Languagelayer API returned no detected language"},
      {200, R"({"success": true})", "none: Languagelayer API returned no detected language"},
      {200, R"({"results": [{"language_code": "en", "probability": 1}]})", "api: Missing 'success' field or ambiguous response"},
      {200, R"({"success": false, "error": {"code": 101, "type": "invalid_access_key"}})",
       "api: API reported an error: LanguagelayerResponse { success: Some(false), results: None }"},
      {200, R"({"success": true, "success": true})", "api: Failed to deserialize response: duplicate field `success`"},
      {200, R"({"success": true, "results": [{"language_code": "en"}]})", "api: Failed to deserialize response: missing field `probability`"},
      {200, "", "api: Failed to deserialize response: EOF while parsing a value at line 1 column 0"},
      {401, "", "api: API returned non-success status: 401 Unauthorized. Body: "},
      {503, "busy \xff", "api: API returned non-success status: 503 Service Unavailable. Body: busy \xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(language_from_answer(c.status, c.body)), c.outcome) << c.body;
}

TEST(LanguageDetection, AsksTheServiceWithTheTextAndNoSecretInLogsOrErrors) {
  // "1" is not "true", so this detection goes to the server.
  MockVariable mock("1");
  log::ScopedCapture capture;
  Rig rig;
  rig.stub.script("/detect", {Reply::json(R"({"success": true, "results": [{"language_code": "uk", "probability": 0.7}]})")});
  EXPECT_EQ(outcome(rig.detect({"job-1", std::nullopt, "", "Привіт"})), "uk");
  auto seen = rig.stub.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path(), "/detect");
  // The title is empty, so the text starts with the encoded ". "; each Cyrillic letter takes two
  // escapes.
  EXPECT_EQ(seen[0].query(), "access_key=" + std::string(kKey) + "&query=.%20%D0%9F%D1%80%D0%B8%D0%B2%D1%96%D1%82");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("Authorization"));

  // A service that is gone: the error names the failure, not the address or the key.
  const std::string gone = rig.stub.base_url();
  // The inner server is destroyed at the end of the block and leaves an address that was valid but
  // no longer answers.
  std::string closed;
  {
    LoopbackServer brief;
    closed = brief.base_url();
  }
  auto failed = rig.detect({"job-2", std::nullopt, "T", "x"}, closed);
  // Only the prefix is compared, since the rest is the client's own text for the failure.
  EXPECT_EQ(outcome(failed).rfind("api: API request failed: ", 0), 0u) << outcome(failed);
  EXPECT_EQ(failed.error().display().rfind("Languagelayer API error: API request failed: ", 0), 0u);
  for (const std::string& text : {failed.error().display(), failed.error().debug()}) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  }
  for (const auto& message : capture.sink().messages()) {
    EXPECT_EQ(message.find(kKey), std::string::npos) << message;
    EXPECT_EQ(message.find(gone), std::string::npos) << message;
  }
  EXPECT_TRUE(capture.sink().contains("Calling languagelayer API"));
}

TEST(LanguageDetection, MockModeAnswersFromTheHobbyLanguageWithoutACall) {
  struct Case {
    const char* variable;
    std::optional<std::string> own_language;
    std::string outcome;
  };
  const Case cases[] = {
      {"true", std::nullopt, "en"},
      {"TRUE", std::string("uk"), "uk"},
      {"True", std::string("es"), "none: Unsupported language detected: es"},
      {"true", std::string("EN"), "none: Unsupported language detected: EN"},
      {"1", std::string("es"), "de"},
      {"yes", std::nullopt, "de"},
      {nullptr, std::nullopt, "de"},
  };
  for (const auto& c : cases) {
    MockVariable mock(c.variable);
    log::ScopedCapture capture;
    Rig rig;
    // The server is scripted even for the mock rows and answers "de", a code that no mock row
    // expects. An unwanted call would therefore show in the outcome as well as in the list of
    // requests.
    rig.stub.script("/detect", {Reply::json(R"({"success": true, "results": [{"language_code": "de", "probability": 1}]})")});
    EXPECT_EQ(outcome(rig.detect({"job-7", c.own_language, "T", "x"})), c.outcome) << (c.variable ? c.variable : "unset");
    // "de" can come only from the server, so this tells which path the row must take.
    const bool mocked = c.outcome != "de";
    EXPECT_EQ(rig.stub.received().empty(), mocked);
    if (mocked) {
      EXPECT_TRUE(capture.sink().contains("Using mock language detection"));
      EXPECT_TRUE(capture.sink().contains(
          "Mock language detection: inferred language '" + c.own_language.value_or("en") + "' for job_id job-7"));
    }
  }
}

}  // namespace
}  // namespace zv::pipeline
