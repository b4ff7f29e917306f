/*
 * Checks the language detection task against a PostgreSQL test database, with a loopback stub
 * answering in place of the detection service. Each run builds a task whose detector points at the
 * stub, hands it a new flow context that may hold a payload, and returns the result together with
 * that context. A test can then compare the outcome, the stored language, the requests the stub
 * saw, the log and the moderation rows of the same run. Mock mode is switched by an environment
 * variable, so it has to be set before the task is built and cleared once the case ends.
 */
#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/language_detection/language_detection_task.hpp"
#include "tests/repositories/pg_fixture.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::pipeline {
namespace {

using http_client::testing::LoopbackServer;
using http_client::testing::Reply;

constexpr const char* kJobId = "7d3c1b1e-0c55-4d43-9a61-2c4f0b0f6a11";
constexpr const char* kKey = "languagelayer-test-key-77";

// The post is written as raw JSON rather than through the typed message, so a test can also damage
// a field and see how the task reads it. Both arguments are objects whose single key names the
// variant, such as HobbyId or OwnHobby for step 1 and Title or ParentListingId for the title.
Json payload(Json step1, Json title_or_parent) {
  return Json{{"job_id", kJobId},
              {"image_file_name", nullptr},
              {"image_content_type", nullptr},
              {"user_id", "5b0f4a3e-8d2c-4c4e-9f1e-6a7b8c9d0e1f"},
              {"step_session",
               {{"step1_data", std::move(step1)},
                {"step2_data", {{"title_or_parent", std::move(title_or_parent)}, {"offer", "Watercolour evenings"}, {"post_type_code", "offer"}, {"tags", Json::array()}}},
                {"step3_data", {{"coordinates", {{"latitude", 50.0}, {"longitude", 30.5}}}, {"country_code", "UA"}, {"region", nullptr}, {"city", nullptr}}}}}};
}

// The hobby is chosen by id, so the payload names no language of its own. In mock mode it yields
// "en", while an OwnHobby yields the language_code written beside its name.
const Json kExistingHobby = payload({{"HobbyId", "3f1d0c1a-1111-4c4e-9f1e-6a7b8c9d0e1f"}}, {{"Title", "Paint with us"}});

// Database fixture, stub and client live as long as the rig, so several runs on one rig share them
// and the stub's list of received requests keeps growing.
struct Rig {
  explicit Rig(const pg_test::TestDatabase& db) : f(db) {}
  repo_test::PgFixture f;
  LoopbackServer stub;
  std::shared_ptr<http_client::Client> client =
      std::make_shared<http_client::Client>(http_client::Client::Options{});

  // Without a document the payload key stays unset, which is a different case from a key holding
  // JSON of the wrong shape. The context is returned too because the task leaves the detected
  // language there.
  std::pair<TaskExpected<TaskResult>, FlowContextPtr> run(std::optional<Json> document) {
    LanguageDetectionTask task(LanguageDetector({stub.base_url(), kKey}, client), f.pool);
    auto context = std::make_shared<FlowContext>();
    if (document) context->set_json(std::string(keys::kFinalAddOfferMsg), *document);
    auto result = f.run(task.run(context));
    return {std::move(result), context};
  }
};

// Holds the mock setting for one scope. The off case unsets the variable instead of leaving it
// alone, so a value inherited from the shell cannot turn mock mode on. The environment belongs to
// the whole process, so two cases with different settings cannot overlap.
struct MockMode {
  explicit MockMode(bool on) {
    if (on) ::setenv(kLanguagelayerMockModeVariable.data(), "true", 1);
    else ::unsetenv(kLanguagelayerMockModeVariable.data());
  }
  ~MockMode() { ::unsetenv(kLanguagelayerMockModeVariable.data()); }
};

// The prefix of the expected outcome decides what else must hold. A plain response means Continue
// and no moderation row, "reject" means End and one row, and "fail" means an error and no row.
TEST(LanguageDetectionTaskPg, EveryVerdictOfTheServiceAndOfMockMode) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  struct Case {
    bool mock;
    Json document;
    Reply answer;
    std::string outcome;  // the response, "reject: reason" or "fail: text"
    std::optional<std::string> detected;
  };
  // The first result is also the most probable one, so "en" is expected by either measure.
  const std::string two = R"({"success": true, "results": [{"language_code": "en", "probability": 0.9}, {"language_code": "de", "probability": 0.1}]})";
  // An empty result list is a verdict on the post and rejects it, whereas a body without "success"
  // or a 503 is trouble with the service and fails the task. The mock cases script a reply that
  // says "en", yet expect "uk" from the payload, which shows that the reply goes unused.
  const Case cases[] = {
      {false, kExistingHobby, Reply::json(two), "Language detected: en", "en"},
      {false, kExistingHobby, Reply::json(R"({"success": true, "results": [{"language_code": "fr", "probability": 1}]})"),
       "Language detected: fr", "fr"},
      {false, kExistingHobby, Reply::json(R"({"success": true, "results": []})"),
       "reject: Languagelayer API returned no detected language", std::nullopt},
      {false, kExistingHobby, Reply::json(R"({"results": []})"),
       "fail: Language detection error: Languagelayer API error: Missing 'success' field or ambiguous response", std::nullopt},
      {false, kExistingHobby, Reply::json("busy", 503),
       "fail: Language detection error: Languagelayer API error: API returned non-success status: 503 Service Unavailable. Body: busy",
       std::nullopt},
      {true, kExistingHobby, Reply::json(two), "Language detected: en", "en"},
      {true, payload({{"OwnHobby", {{"hobby", "Писанкарство"}, {"language_code", "uk"}}}}, {{"ParentListingId", kJobId}}),
       Reply::json(two), "Language detected: uk", "uk"},
      {true, payload({{"OwnHobby", {{"hobby", "Pintura"}, {"language_code", "es"}}}}, {{"Title", "T"}}), Reply::json(two),
       "reject: Unsupported language detected: es", std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared ahead of the rig, so the variable is set before the task exists and is cleared
    // after the rig is gone.
    MockMode mode(c.mock);
    // A new capture for each case keeps the messages of an earlier case from satisfying the log
    // checks below.
    log::ScopedCapture capture;
    Rig rig(db);
    rig.stub.script("/detect", {c.answer});
    auto [result, context] = rig.run(c.document);
    std::string outcome;
    if (!result) outcome = "fail: " + result.error().message();
    else if (result->next_action == NextAction::End) outcome = "reject: " + result->response.value_or("");
    else outcome = result->response.value_or("");
    EXPECT_EQ(outcome, c.outcome);
    if (result) EXPECT_EQ(result->next_action, c.outcome.starts_with("reject") ? NextAction::End : NextAction::Continue);
    // Rejected and failed cases expect no value here; the unsupported "es" is not stored either.
    EXPECT_EQ(context->get<std::string>(keys::kDetectedLanguage), c.detected) << c.outcome;
    // Exactly one request outside mock mode also means that the 503 is not tried again.
    EXPECT_EQ(rig.stub.received().size(), c.mock ? 0u : 1u);

    // The prefix "reject: " is 8 characters long, so "reject: Unsupported language detected: es"
    // leaves "Unsupported language detected: es". An empty reason stands for a case that expects
    // no row.
    const std::string reason = c.outcome.starts_with("reject: ") ? c.outcome.substr(8) : "";
    EXPECT_EQ(db.scalar("SELECT count(*) FROM moderation_failed_offers"), reason.empty() ? "0" : "1") << c.outcome;
    if (!reason.empty()) {
      EXPECT_EQ(db.scalar("SELECT reason FROM moderation_failed_offers"), reason);
      EXPECT_EQ(db.scalar("SELECT job_id::text FROM moderation_failed_offers"), kJobId);
      EXPECT_EQ(db.scalar("SELECT payload->'step_session'->'step2_data'->>'offer' FROM moderation_failed_offers"),
                "Watercolour evenings");
    }
    // Neither the key nor the service's address reaches the logs, the failure or the stored row.
    for (const auto& message : capture.sink().messages()) {
      EXPECT_EQ(message.find(kKey), std::string::npos) << message;
      EXPECT_EQ(message.find(rig.stub.base_url()), std::string::npos) << message;
    }
    if (!result) EXPECT_EQ(result.error().message().find(kKey), std::string::npos);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM moderation_failed_offers WHERE reason LIKE '%" + std::string(kKey) + "%'"), "0");
    EXPECT_TRUE(capture.sink().contains(std::string("Language detection task started for job ") + kJobId));
    if (c.detected) EXPECT_TRUE(capture.sink().contains("Detected language: " + *c.detected + " for job " + kJobId));
    if (!reason.empty()) {
      EXPECT_TRUE(capture.sink().contains(std::string("Language detection failed permanently for job ") + kJobId + ": " + reason));
    }
    // The database outlives the case, and a row left behind would be counted by the next one.
    db.exec("DELETE FROM moderation_failed_offers");
  }
}

TEST(LanguageDetectionTaskPg, SendsTitleAndOfferAndNeedsAReadablePayload) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  MockMode mode(false);
  Rig rig(db);
  // Both successful runs below rely on this one scripted reply.
  rig.stub.script("/detect", {Reply::json(R"({"success": true, "results": [{"language_code": "en", "probability": 1}]})")});
  ASSERT_TRUE(rig.run(kExistingHobby).first);
  ASSERT_TRUE(rig.run(payload({{"HobbyId", "x"}}, {{"ParentListingId", kJobId}})).first);
  auto seen = rig.stub.received();
  ASSERT_EQ(seen.size(), 2u);
  // Title and offer are joined with a full stop and a space, then percent-encoded, so a space
  // becomes %20 and not a plus sign.
  EXPECT_EQ(seen[0].target, std::string("/detect?access_key=") + kKey + "&query=Paint%20with%20us.%20Watercolour%20evenings");
  // A post that hangs on a parent listing has no title. The separator stays, so the query begins
  // with the full stop.
  EXPECT_EQ(seen[1].query(), std::string("access_key=") + kKey + "&query=.%20Watercolour%20evenings");

  // A bare string replaces the object that names the variant. The JSON is still valid, but it no
  // longer reads as a post.
  Json bare_title = kExistingHobby;
  bare_title["step_session"]["step2_data"]["title_or_parent"] = "Title";
  // An absent payload, a JSON string and a post with one malformed field end in the same context
  // error; the message says "Missing" even when the key is set.
  for (const std::optional<Json>& document : {std::optional<Json>(), std::optional<Json>(Json("text")), std::optional<Json>(bare_title)}) {
    auto [result, context] = rig.run(document);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), task_graph::Error::Kind::ContextError);
    EXPECT_EQ(result.error().message(), "Missing final_add_offer_msg");
  }
  // Still the two requests from above: an unreadable payload fails before the service is asked.
  EXPECT_EQ(rig.stub.received().size(), 2u);
}

}  // namespace
}  // namespace zv::pipeline
