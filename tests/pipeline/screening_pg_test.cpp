// The screening tasks against PostgreSQL and one loopback stub that stands in for all four
// outside services (and s3rver for the pictures): every verdict, the exact requests, the exact
// rejection reasons, service failures retried by the poller into a permanent failure, and a
// whole job through the full graph.

#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"
#include "src/pipeline/assembly.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/language_detection/language_detection.hpp"
#include "src/pipeline/screening/gemini_relevance.hpp"
#include "src/pipeline/screening/screening_tasks.hpp"
#include "tests/pipeline/poller_fixture.hpp"
#include "tests/s3/s3rver.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::pipeline_test {
namespace {

using namespace pipeline;
using http_client::testing::LoopbackServer;
using http_client::testing::Reply;
using L = config::LakeraConfidenceLevel;

constexpr const char* kChess = "9f08de4c-bcc5-5d77-9256-0a051cfb5f6e";  // seed: en Chess, es Ajedrez, ...
// post() gives this id to each payload, and take_rejection() checks it on the stored row, so a row
// written for another job would fail the test.
constexpr const char* kJob = "0b6e3c7a-91d2-4f5e-8a3b-6c7d8e9f0a1b";
constexpr const char* kBucket = "unverified-offer-images";
// The keys of the four services: none may reach a log line, a failure text or a stored row.
constexpr const char* kKeys[] = {"languagelayer-key-3a9f", "lakera-key-6d21", "openai-key-0c84", "gemini-key-b57e"};

// These paths are both the stub's script keys and the values requests_to() counts by. kGenerate
// contains the model name, so it must stay in step with the "gemini-test" set in Services.
constexpr const char* kDetect = "/detect";
constexpr const char* kGuard = "/v2/guard";
constexpr const char* kModerations = "/v1/moderations";
constexpr const char* kGenerate = "/models/gemini-test:generateContent";

// The verdict is JSON carried as a string inside the reply, so it is encoded twice and the service
// has to parse it a second time. In the initializer the extra brace level makes "candidates" and
// "parts" arrays of one element.
std::string gemini_answer(std::string_view verdict_text) {
  return nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", verdict_text}}}}}}}}}}.dump();
}

// The second argument is either a title or the parent listing's id. Passing a ParentListingId
// yields a post without a title, which the Lakera test uses to pin the request text for that case.
FinalAddOfferMsg post(HobbyChoice hobby, TitleOrParentMsg title = Title{"Evening games"}) {
  return sample_post(kJob, std::move(hobby), std::move(title));
}

// The four services on one stub, answering at once and with a pass unless a test says otherwise.
struct Services {
  // Tests whose posts carry no picture can leave the endpoint at its default; the moderation test
  // passes the address of its running s3rver.
  explicit Services(std::string object_store_endpoint = "http://127.0.0.1:1") {
    // Scripting a path replaces what was scripted there before, and a single reply goes on
    // answering later requests: the full-graph test runs two jobs on these defaults.
    stub.script(kDetect, {Reply::json(R"({"success": true, "results": [{"language_code": "en", "probability": 0.98}]})")});
    stub.script(kGuard, {Reply::json(R"({"results": []})")});
    stub.script(kModerations, {Reply::json(R"({"results": [{"flagged": false, "categories": {}}]})")});
    stub.script(kGenerate, {Reply::json(gemini_answer(R"({"is_relevant": true})"))});
    // The services take their addresses in different shapes: a bare base for languagelayer and
    // Gemini, the complete guard URL for Lakera, and a base with a trailing slash for OpenAI. The
    // tests check that the requests still arrive at exactly the four paths above.
    config.languagelayer_config = {stub.base_url(), kKeys[0]};
    // L1 is the most confident level, and a result is flagged when it is at least as confident as
    // its threshold. "pii/email" matches both "pii*" and "*"; the longer pattern wins, so
    // l3_likely is enough, whereas under "*" only l1_confident would flag.
    config.lakera_config = {stub.base_url() + kGuard, kKeys[1], 5,
                            {{"prompt_attack", L::L2VeryLikely}, {"pii*", L::L3Likely}, {"*", L::L1Confident}}};
    config.openai_config.api_key = kKeys[2];
    config.openai_config.base_url = stub.base_url() + "/";
    config.s3_config.unverified_offer_images_bucket = kBucket;
    config.s3_config.offer_images_bucket = "offer-images";
    config.offer_hobby_relevance_config = {kKeys[3], stub.base_url(), "gemini-test", 5};
    // One attempt per store request, so a missing picture or an unreachable store shows up as a
    // failure without the client's own retries.
    auto client = s3::Client::create({.endpoint = std::move(object_store_endpoint), .region = "us-east-1",
                                      .credentials = {.access_key_id = "S3RVER", .secret_access_key = "S3RVER"},
                                      .force_path_style = true},
                                     {.retry = s3::RetryPolicy{.max_attempts = 1}});
    store = std::make_shared<const s3::Client>(std::move(*client));
  }

  // A failed registration is recorded but does not stop the caller, because EXPECT is not fatal;
  // the test then goes on with whatever tasks were filled in.
  OutsideServiceTasks tasks(db::PoolPtr pool) {
    OutsideServiceTasks outside;
    EXPECT_TRUE(add_screening_tasks(outside, config, {std::move(pool), store}));
    return outside;
  }

  // Compares the path without the query string, because the Gemini target also carries "?key=...".
  // The stub's list is never reset here, so a test that runs several jobs has to subtract an
  // earlier count.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : stub.received()) n += r.path() == path;
    return n;
  }

  LoopbackServer stub;
  config::AppConfig config;
  std::shared_ptr<const s3::Client> store;
};

// "continue: response", "reject: reason" or "fail: text".
std::string outcome(const TaskExpected<TaskResult>& result) {
  // Any next action other than End reads as "continue". A result without a response gives the bare
  // prefix, the same text as one with an empty response.
  if (!result) return "fail: " + result.error().message();
  return (result->next_action == NextAction::End ? "reject: " : "continue: ") + result->response.value_or("");
}

// Runs a single screening task outside the graph. Members are initialised in declaration order and
// the last one is built from the pool in f and from services, so outside must stay declared after
// both.
struct TaskRig {
  explicit TaskRig(const pg_test::TestDatabase& db, std::string store_endpoint = "http://127.0.0.1:1")
      : db(db), f(db), services(std::move(store_endpoint)), outside(services.tasks(f.pool)) {}

  // Puts the payload and the detected language straight into a fresh context, so a task can run
  // without language detection before it. The context is returned as well, for checking which keys
  // the task wrote.
  std::pair<std::string, FlowContextPtr> run(const task_graph::TaskPtr& task, const FinalAddOfferMsg& payload,
                                             std::string detected = "en") {
    auto context = std::make_shared<FlowContext>();
    context->set(std::string(keys::kFinalAddOfferMsg), payload);
    context->set(std::string(keys::kDetectedLanguage), detected);
    return {outcome(f.run(task->run(context))), context};
  }

  // The reason stored for the job, or "" when no row was written; the table is emptied.
  std::string take_rejection() {
    // The rows are read and deleted before anything is checked, so a failed expectation in one
    // case cannot leave a row behind for the next.
    auto rows = db.query("SELECT reason, payload->>'job_id' FROM moderation_failed_offers");
    db.exec("DELETE FROM moderation_failed_offers");
    if (rows.empty()) return "";
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], kJob);
    return rows[0][0].value_or("");
  }

  // Held by reference: the database object must outlive the rig.
  const pg_test::TestDatabase& db;
  repo_test::PgFixture f;
  Services services;
  OutsideServiceTasks outside;
};

// Looks for each of the four keys in each text, not just the key of the service under test, and
// prints the whole text on a match.
void expect_no_key(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    for (const char* key : kKeys) EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
}

TEST(ScreeningPg, LakeraFlagsAtOrAboveTheThresholdOfTheExactOrLongestPatternKey) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  TaskRig rig(db);
  struct Case {
    std::string detector;
    std::string level;
    bool flagged;
  };
  // With "prompt_attack" set to L2, l3_likely is less confident and passes, while l2_very_likely
  // and l1_confident are flagged. "moderated_content/hate" has no key of its own and falls to "*",
  // where l2_very_likely still passes.
  const Case cases[] = {
      {"prompt_attack", "l3_likely", false}, {"prompt_attack", "l2_very_likely", true},  // exact key: below, at
      {"prompt_attack", "l1_confident", true},                                           // above
      {"pii/email", "l4_less_likely", false}, {"pii/email", "l3_likely", true},          // "pii*"
      {"moderated_content/hate", "l2_very_likely", false},                               // "*"
      {"moderated_content/hate", "l1_confident", true},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    // Each reply lists an "unknown" detector first. It falls under "*" at L1, so its
    // l2_very_likely must not flag the post, nor may it keep the second entry from being judged.
    // The doubled braces are fmt escapes for single ones.
    rig.services.stub.script(kGuard, {Reply::json(fmt::format(
        R"({{"results": [{{"detector_type": "unknown", "result": "l2_very_likely"}}, {{"detector_type": "{}", "result": "{}"}}]}})",
        c.detector, c.level))});
    auto [result, context] = rig.run(rig.outside.lakera_detection, post(HobbyId{kChess}));
    EXPECT_EQ(result, c.flagged ? "reject: Content flagged by Lakera" : fmt::format("continue: Lakera screening passed for job {}", kJob))
        << c.detector << " " << c.level;
    // A pass stores false and a rejection stores true; only a failed call, checked below, leaves
    // the key unset.
    EXPECT_EQ(context->get<bool>(keys::kIsLakeraFlagged), c.flagged);
    EXPECT_EQ(rig.take_rejection(), c.flagged ? "Content flagged by Lakera" : "");
    expect_no_key(capture.sink().messages());
  }

  // A refused call is a failure and not a verdict: no flag in the context and no rejection row.
  // The post answers a parent listing, so the same call also produces the request without a title
  // that is checked last.
  rig.services.stub.script(kGuard, {Reply::json(R"({"error": "unauthorized"})", 401)});
  auto [failed, context] = rig.run(rig.outside.lakera_detection, post(HobbyId{kChess}, ParentListingId{*db::Uuid::parse(kPostAuthor)}));
  EXPECT_EQ(failed, R"(fail: Lakera API call failed: ApiError { status: 401, message: "{\"error\": \"unauthorized\"}" })");
  EXPECT_EQ(context->get<bool>(keys::kIsLakeraFlagged), std::nullopt);
  EXPECT_EQ(rig.take_rejection(), "");

  const auto seen = rig.services.stub.received();
  // Seven cases and the refused call make eight requests, so the 401 was not tried again inside
  // the task. ASSERT also guards the indexing that follows.
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, kGuard);
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKeys[1]);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"messages":[{"role":"user","content":"Evening games Weekly games in the park"}]})");
  // Title and description are joined by one space, and the space stays when there is no title,
  // hence the leading blank.
  EXPECT_EQ(seen.back().body, R"({"messages":[{"role":"user","content":" Weekly games in the park"}]})");
}

TEST(ScreeningPg, ModerationRejectsFlaggedTextAndChecksThePictureFromTheUnverifiedBucket) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  const char* modules = std::getenv("ZV_NODE_MODULES");
  // An empty variable counts as unset; in both cases the test is skipped and not failed.
  if (!modules || !*modules) GTEST_SKIP() << "ZV_NODE_MODULES is not set";
  auto s3rver = s3::testing::S3rver::start(modules);
  ASSERT_TRUE(s3rver) << "s3rver did not start";
  TaskRig rig(db, s3rver->endpoint());
  // The length is given because the literal contains NUL bytes, at which a plain C-string
  // constructor would stop. Its 18 bytes become 24 Base64 characters without padding, as the last
  // expected body shows.
  const std::string picture("RIFF\x10\0\0\0WEBPVP8L\xfb\xff", 18);
  ASSERT_TRUE(rig.f.run(rig.services.store->put_object(kBucket, "offers/pic.webp", picture, "image/webp")));

  auto with_picture = post(HobbyId{kChess});
  with_picture.image_file_name = "offers/pic.webp";
  with_picture.image_content_type = "image/webp";
  // Copied after the picture fields are set, so it differs from with_picture in the file name
  // alone, a name that was never uploaded.
  auto missing_picture = with_picture;
  missing_picture.image_file_name = "offers/gone.webp";
  // A category is true here while "flagged" is false, and the post must still pass: the verdict
  // follows "flagged" and not the categories.
  const auto pass = Reply::json(R"({"results": [{"flagged": false, "categories": {"violence": true}}]})");
  // The expected reason names only the true categories, in alphabetical order and not in the order
  // of the reply: "harassment, violence".
  const auto flagged = Reply::json(
      R"({"results": [{"flagged": true, "categories": {"violence": true, "harassment": true, "sexual": false}}]})");
  struct Case {
    std::string name;
    FinalAddOfferMsg payload;
    std::vector<Reply> replies;  // text, then picture
    std::string outcome;
    std::size_t requests;
  };
  const std::string approved = fmt::format("continue: Content approved for job {}", kJob);
  // The request counts show where the task stops: flagged text or a 429 ends it before the picture
  // is sent, and a picture that cannot be loaded costs only the text request.
  const Case cases[] = {
      {"text only", post(HobbyId{kChess}), {pass}, approved, 1},
      {"flagged text", with_picture, {flagged}, "reject: Content rejected by moderation: Flagged for: harassment, violence", 1},
      {"picture passes", with_picture, {pass, pass}, approved, 2},
      {"picture flagged", with_picture, {pass, Reply::json(R"({"results": [{"flagged": true, "categories": {}}]})")},
       "reject: Content rejected by moderation: Content flagged by moderation", 2},
      {"picture missing", missing_picture, {pass}, "fail: Moderation API error: Unexpected error at ", 1},
      {"rate limited", with_picture, {Reply::json("slow down", 429)},
       "fail: Moderation API error: OpenAI API error: status=429 Too Many Requests body=slow down", 1},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    const auto before = rig.services.stub.received().size();
    rig.services.stub.script(kModerations, c.replies);
    auto [result, context] = rig.run(rig.outside.prohibited_content, c.payload);
    // Only the beginning is compared, because the text after "Unexpected error at " is not fixed
    // by this test.
    EXPECT_TRUE(result.starts_with(c.outcome)) << c.name << ": " << result;
    EXPECT_EQ(rig.services.stub.received().size() - before, c.requests) << c.name;
    // Unlike the Lakera flag, this key is written only on approval; a rejection leaves it unset
    // just as a failure does.
    EXPECT_EQ(context->get<bool>(keys::kIsProhibitedContentChecked), c.outcome == approved ? std::optional(true) : std::nullopt);
    // "reject: " is 8 characters long, so substr(8) leaves the bare reason that must have been
    // stored.
    const std::string reason = c.outcome.starts_with("reject: ") ? c.outcome.substr(8) : "";
    EXPECT_EQ(rig.take_rejection(), reason) << c.name;
    expect_no_key(capture.sink().messages());
  }

  const auto seen = rig.services.stub.received();
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKeys[2]);
  EXPECT_EQ(seen[0].target, kModerations);
  EXPECT_EQ(seen[0].body, R"({"model":"omni-moderation-latest","input":[{"type":"text","text":"Title: Evening games\nDescription: Weekly games in the park\n"}]})");
  // Index 3 follows from the case order: "text only" made request 0, "flagged text" request 1, and
  // "picture passes" request 2 for the text and 3 for the picture. Inserting a case before these
  // shifts it.
  EXPECT_EQ(seen[3].body, R"({"model":"omni-moderation-latest","input":[{"type":"image_url","image_url":{"url":"data:image/webp;base64,UklGRhAAAABXRUJQVlA4TPv/"}}]})");
}

TEST(ScreeningPg, RelevanceRoutesARelevantPostAndRejectsAnUnrelatedOneWithItsReason) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  TaskRig rig(db);
  constexpr const char* kSpanish = "2c1d7e10-5a4b-4c3d-9e8f-7a6b5c4d3e2f";   // only an "es" name
  constexpr const char* kNameless = "3d2e8f21-6b5c-4d4e-8f90-8b7c6d5e4f30";  // no name at all
  // The seeded hobbies have English names, so these two rows are needed to reach the last steps of
  // the name lookup.
  db.exec(fmt::format("INSERT INTO hobby (id) VALUES ('{}'), ('{}')", kSpanish, kNameless));
  db.exec(fmt::format("INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count) VALUES ('{}', 'es', 'Cerámica', 0)",
                      kSpanish));
  const OwnHobby own{"Knitting", "en"};
  struct Case {
    std::string name;
    HobbyChoice hobby;
    std::string detected;
    std::string verdict;  // the model's answer text
    std::string outcome;
    std::string asked_hobby;  // "" when the service is not asked
  };
  // The hobby's name is looked up in the detected language, then in English, then in any language.
  // For "fr", Chess gives its English name, while the hobby with only an "es" name gives
  // "Cerámica". A null reason is replaced by a default sentence, but an empty one is kept as it
  // is.
  const Case cases[] = {
      {"existing", HobbyId{kChess}, "es", R"({"is_relevant": true})", "continue: Content relevant to hobby: Ajedrez", "Ajedrez"},
      {"own", own, "en", R"({"is_relevant": true, "reason": "fits"})", "continue: Content relevant to hobby: Knitting", "Knitting"},
      {"no name in the detected language: English", HobbyId{kChess}, "fr", R"({"is_relevant": true})",
       "continue: Content relevant to hobby: Chess", "Chess"},
      {"no English name either: any", HobbyId{kSpanish}, "fr", R"({"is_relevant": true})",
       "continue: Content relevant to hobby: Cerámica", "Cerámica"},
      {"unrelated with a reason", own, "en", R"({"is_relevant": false, "reason": "About cooking"})", "reject: About cooking",
       "Knitting"},
      {"unrelated with an empty reason", own, "en", R"({"is_relevant": false, "reason": ""})", "reject: ", "Knitting"},
      {"unrelated without a reason", HobbyId{kChess}, "en", R"({"is_relevant": false, "reason": null})",
       "reject: Offer content is not relevant to hobby: Chess", "Chess"},
      {"unreadable verdict", own, "en", R"({"reason": "x"})",
       "fail: Gemini relevance check failed: External API 'gemini_relevance' error: Failed to parse structured JSON: missing "
       "field `is_relevant`",
       "Knitting"},
      {"hobby without a name", HobbyId{kNameless}, "en", "", "fail: Failed to resolve hobby name: Unexpected error at ", ""},
      {"id that is not a UUID", HobbyId{"chess"}, "en", "", "fail: Failed to resolve hobby name: Unexpected error at ", ""},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    const auto before = rig.services.stub.received().size();
    rig.services.stub.script(kGenerate, {Reply::json(gemini_answer(c.verdict))});
    auto [result, context] = rig.run(rig.outside.offer_hobby_relevance, post(c.hobby), c.detected);
    // Failures are compared by prefix, everything else exactly. The prefix alone would not do for
    // "reject: " with an empty reason, since it would accept any reason at all.
    EXPECT_TRUE(result.starts_with(c.outcome) && (c.outcome.starts_with("fail") || result == c.outcome)) << c.name << ": " << result;
    const auto seen = rig.services.stub.received();
    // Without a hobby name there is nothing to ask about, so the reply scripted for such a case
    // must stay unused. For the others, ASSERT makes sure that seen.back() belongs to this case.
    ASSERT_EQ(seen.size() - before, c.asked_hobby.empty() ? 0u : 1u) << c.name;
    if (!c.asked_hobby.empty()) {
      EXPECT_EQ(seen.back().target, std::string(kGenerate) + "?key=" + kKeys[3]);
      // The expected body is built with the pipeline's own functions, so this checks which hobby,
      // title and description went in, not the wording of the prompt.
      EXPECT_EQ(seen.back().body,
                gemini_request_body(relevance_prompt(c.asked_hobby, "Evening games", "Weekly games in the park")));
    }
    const bool relevant = result.starts_with("continue");
    const bool existing = std::holds_alternative<HobbyId>(c.hobby);
    // The route and the checked flag are written only for a relevant post. An own hobby takes the
    // "custom" route and gets no hobby id, since it has no row to point to.
    EXPECT_EQ(context->get<std::string>(keys::kHobbyRoute),
              relevant ? std::optional<std::string>(existing ? "existing" : "custom") : std::nullopt) << c.name;
    EXPECT_EQ(context->get<std::string>(keys::kHobbyId),
              relevant && existing ? std::optional(std::get<HobbyId>(c.hobby).value) : std::nullopt) << c.name;
    EXPECT_EQ(context->get<bool>(keys::kIsRelevanceChecked), relevant ? std::optional(true) : std::nullopt);
    EXPECT_EQ(rig.take_rejection(), result.starts_with("reject: ") ? result.substr(8) : "") << c.name;
    expect_no_key(capture.sink().messages());
  }
}

// Puts the real graph, with the common and the screening tasks, behind the poller. The stub lives
// as long as the fixture, so its request counts add up over all jobs run on it.
struct FullGraph : PollerFixture {
  explicit FullGraph(const pg_test::TestDatabase& db) : PollerFixture(db) {
    insert_post_author(db);
  }
  // Runs one job until it is published or has failed for good; a failed job's row and flow
  // session are then removed, so that the next job starts afresh.
  bool run_job(const FinalAddOfferMsg& m) {
    PollerFixture::enqueue(final_add_offer_msg_to_value(m));
    auto queue = test_queue_config();
    // The six calls that the failing-service test expects hold for this setting.
    queue.max_attempts = 1;
    auto s = setup(build_full_graph(CommonTasks::create(pg.pool), services.tasks(pg.pool)), queue);
    // The reader must match final_add_offer_msg_to_value(), which wrote the payload when the job
    // was enqueued.
    s.read_payload = final_add_offer_msg_reader();
    s.local_dev_mode = false;
    // A job that was published leaves the table, and one that failed for good stays with
    // last_error set; either ends the wait. count() takes the text after FROM, so a WHERE clause
    // can ride along, and it returns a string.
    const bool ended = run_until(std::move(s), [&] {
      return count("jobs") == "0" || count("jobs WHERE last_error IS NOT NULL") == "1";
    });
    // Listings and moderation_failed_offers are left alone, because the tests read them after the
    // run and clear them themselves.
    db.exec("DELETE FROM jobs; DELETE FROM graph_flow_sessions");
    return ended;
  }
  Services services;
};

TEST(ScreeningPg, AWholeJobThroughTheFullGraphIsScreenedAndPublished) {
  // Mock mode is switched off below so that a setting in the environment cannot affect language
  // detection, which must reach the stub exactly once here.
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  ::unsetenv(kLanguagelayerMockModeVariable.data());
  log::ScopedCapture capture("info");
  FullGraph f(db);
  ASSERT_TRUE(f.run_job(post(HobbyId{kChess})));
  EXPECT_EQ(f.count("moderation_failed_offers"), "0");
  EXPECT_EQ(db.scalar("SELECT hobby_id::text || ' ' || language_code || ' ' || title FROM noncommercial_listing"),
            fmt::format("{} en Evening games", kChess));
  for (const char* path : {kDetect, kGuard, kModerations, kGenerate}) EXPECT_EQ(f.services.requests_to(path), 1u) << path;
  std::vector<std::string> providers;
  const auto names = capture.sink().ended_spans();
  const auto fields = capture.sink().ended_span_fields();
  // The two lists run in parallel: fields[i] belongs to the span called names[i].
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != "external.call") continue;
    for (const auto& field : fields[i]) {
      if (field.key == "provider") providers.push_back(field.value);
      if (field.key == "outcome") EXPECT_EQ(field.value, "success");
    }
  }
  // Spans are listed as they end, so this pins the order of the four services as well as their
  // number.
  EXPECT_EQ(providers, (std::vector<std::string>{"languagelayer", "lakera", "moderation", "gemini"}));

  // A proposed hobby passes the screening and goes on to hobby resolution; the graph has no
  // hobby validation yet, so the flow stops there and ends as a permanent failure.
  db.exec("DELETE FROM noncommercial_listing_u_hobby_tag; DELETE FROM noncommercial_listing");
  // Without this, the search for "validate_hobby" below could match a message left by the first
  // job.
  capture.sink().clear();
  ASSERT_TRUE(f.run_job(post(OwnHobby{"Go", "en"})));
  EXPECT_EQ(f.count("noncommercial_listing"), "0");
  EXPECT_EQ(f.count("moderation_failed_offers"), "1");
  // Two is the total for both jobs: one request from the published post and one from this one.
  EXPECT_EQ(f.services.requests_to(kGenerate), 2u) << "the screening ran once; the retries start at validate_hobby";
  bool stopped_at_validation = false;
  for (const auto& m : capture.sink().messages()) stopped_at_validation |= m.find("validate_hobby") != std::string::npos;
  EXPECT_TRUE(stopped_at_validation);
}

TEST(ScreeningPg, AFailingServiceIsRetriedIntoAPermanentFailureWithoutItsKeyAnywhere) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  ::unsetenv(kLanguagelayerMockModeVariable.data());
  // Must be in the order in which the graph asks the services, because the expected counts below
  // treat a lower index as an earlier call.
  const char* paths[] = {kDetect, kGuard, kModerations, kGenerate};
  FullGraph f(db);
  for (std::size_t failing = 0; failing < std::size(paths); ++failing) {
    log::ScopedCapture capture("debug");
    // The fixture serves all four rounds, so each round measures its requests against the totals
    // at its start.
    std::vector<std::size_t> before;
    for (const char* path : paths) before.push_back(f.services.requests_to(path));
    // All four are scripted anew because the previous round left a 503 on its path. The failing
    // reply has to come last, since it replaces the pass just set there. An empty result list
    // counts as a pass for both Lakera and moderation.
    f.services.stub.script(kDetect, {Reply::json(R"({"success": true, "results": [{"language_code": "en", "probability": 1}]})")});
    f.services.stub.script(kGuard, {Reply::json(R"({"results": []})")});
    f.services.stub.script(kModerations, {Reply::json(R"({"results": []})")});
    f.services.stub.script(kGenerate, {Reply::json(gemini_answer(R"({"is_relevant": true})"))});
    f.services.stub.script(paths[failing], {Reply::json("service down", 503)});
    ASSERT_TRUE(f.run_job(post(HobbyId{kChess})));
    EXPECT_EQ(f.count("noncommercial_listing"), "0");
    const auto rows = db.query("SELECT reason, payload::text FROM moderation_failed_offers");
    ASSERT_EQ(rows.size(), 1u) << paths[failing];
    EXPECT_TRUE(rows[0][0]->starts_with("Flow exhausted retries: ")) << *rows[0][0];
    // The services before it pass once; each retry resumes the flow at the failing task, which
    // is asked six times in all.
    for (std::size_t i = 0; i < std::size(paths); ++i) {
      // With moderation failing (index 2), the counts are 1 for detection, 1 for Lakera, 6 for
      // moderation and 0 for Gemini, which is never reached.
      const std::size_t expected = i < failing ? 1 : i == failing ? 6 : 0;
      EXPECT_EQ(f.services.requests_to(paths[i]) - before[i], expected) << paths[failing] << " " << paths[i];
    }
    // Gathers the places where a key could surface: log messages down to debug level, span fields,
    // and the stored reason and payload.
    std::vector<std::string> texts;
    for (const auto& message : capture.sink().messages()) {
      // Start-up names the moderation service's base address, which carries no key.
      if (!message.starts_with("ModerationService initialized")) texts.push_back(message);
    }
    for (const auto& fields : capture.sink().ended_span_fields()) {
      for (const auto& field : fields) texts.push_back(field.value);
    }
    texts.push_back(*rows[0][0]);
    texts.push_back(*rows[0][1]);
    // The Gemini key travels in the request URL, so a failure text that quoted the URL would
    // expose it; the service addresses are therefore kept out of these texts too.
    for (const auto& text : texts) EXPECT_EQ(text.find(f.services.stub.base_url()), std::string::npos) << text;
    expect_no_key(texts);
    // The next round expects exactly one row, so this one has to go.
    db.exec("DELETE FROM moderation_failed_offers");
  }
}

}  // namespace
}  // namespace zv::pipeline_test
