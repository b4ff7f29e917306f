// The whole road of a post through the full graph, every outside service stubbed on one
// loopback server: a listing for a catalogue hobby, a new hobby with its five names and a
// listing for a proposed one, and each screening or validation verdict that ends the flow with
// its exact reason and no listing.

#include "lib/http_client/loopback_server.hpp"
#include "src/pipeline/assembly.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/language_detection/language_detection.hpp"
#include "src/pipeline/resolution/resolution_tasks.hpp"
#include "src/pipeline/screening/screening_tasks.hpp"
#include "tests/pipeline/poller_fixture.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <map>
#include <set>

namespace zv::pipeline_test {
namespace {

using namespace pipeline;
using http_client::testing::LoopbackServer;
using http_client::testing::Reply;

// The chess id must exist in the seeded data, which is why the tests that post it open the
// database with seed = true.
constexpr const char* kChess = "9f08de4c-bcc5-5d77-9256-0a051cfb5f6e";
constexpr const char* kJob = "0b6e3c7a-91d2-4f5e-8a3b-6c7d8e9f0a1b";
constexpr const char* kDetect = "/detect";
constexpr const char* kGuard = "/v2/guard";
constexpr const char* kModerations = "/v1/moderations";
// The model name in this path must equal the one given to offer_hobby_relevance_config, just as
// nllb in the translation path must match nlpcloud_config; otherwise the call misses its scripted
// reply.
constexpr const char* kGenerate = "/models/gemini-test:generateContent";
constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kEmbeddings = "/embeddings";
constexpr const char* kTranslate = "/v1/nllb/translation";

// The verdict is JSON inside a JSON string: {"is_relevant": true} is dumped to text first and then
// placed as the text of the one part of the one candidate, so the reader has to parse twice.
std::string gemini_answer(const nlohmann::json& verdict) {
  return nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", verdict.dump()}}}}}}}}}}.dump();
}
std::string chat_answer(const nlohmann::json& verdict) {
  return nlohmann::json{{"choices", {{{"message", {{"content", verdict.dump()}}}}}}}.dump();
}

FinalAddOfferMsg post(HobbyChoice hobby) { return sample_post(kJob, std::move(hobby)); }

// Harness for one full-graph run after another on a single database. The constructor scripts
// approving answers and points the service configs at the stub; run_job then queues a post, lets
// the poller work on it, reads the outcome and clears the rows, so the next run starts with an
// empty queue.
struct Road : PollerFixture {
  explicit Road(const pg_test::TestDatabase& db) : PollerFixture(db) {
    insert_post_author(db);
    pass_everything();
    config.languagelayer_config = {stub.base_url(), "ll-key"};
    // This config takes the whole endpoint, path included, while the others get the bare base URL.
    // With the threshold at L2VeryLikely, the l1_confident answer in the verdict test has to count
    // as flagged.
    config.lakera_config = {stub.base_url() + kGuard, "lakera-key", 5, {{"prompt_attack", config::LakeraConfidenceLevel::L2VeryLikely}}};
    config.openai_config.api_key = "openai-key";
    config.openai_config.base_url = stub.base_url();
    config.s3_config.unverified_offer_images_bucket = "unverified";
    config.offer_hobby_relevance_config = {"gemini-key", stub.base_url(), "gemini-test", 5};
    config.hobby_validation_config = {"validation-key", "gpt-test", stub.base_url(), 5};
    config.borderline_duplicate_config = {"borderline-key", stub.base_url(), "gpt-4o", std::nullopt, 5};
    config.together_ai_config = {"together-key", stub.base_url(), "embed", 5};
    config.nlpcloud_config = {"nlp-key", stub.base_url(), "nllb", 5};
    // A hobby proposed in en leaves four languages to translate, and their order here decides
    // which scripted translation each one gets.
    config.available_languages_config = {"en", "es", "pt", "ru", "uk"};
    // The store is set to port 1 with a single attempt, so a request that finds nothing there
    // fails without retries.
    auto client = s3::Client::create({.endpoint = "http://127.0.0.1:1", .region = "us-east-1",
                                      .credentials = {.access_key_id = "S3RVER", .secret_access_key = "S3RVER"},
                                      .force_path_style = true},
                                     {.retry = s3::RetryPolicy{.max_attempts = 1}});
    store = std::make_shared<const s3::Client>(std::move(*client));
  }

  // Scripts an approving answer for each path. The verdict test calls this before every case to
  // undo the override of the previous one. The two embeddings, [1, 0] and [0, 1], have a dot
  // product of 0, so the proposed name resembles no stored one and counts as new.
  void pass_everything() {
    stub.script(kDetect, {Reply::json(R"({"success": true, "results": [{"language_code": "en", "probability": 0.98}]})")});
    stub.script(kGuard, {Reply::json(R"({"results": []})")});
    stub.script(kModerations, {Reply::json(R"({"results": [{"flagged": false, "categories": {}}]})")});
    stub.script(kGenerate, {Reply::json(gemini_answer({{"is_relevant", true}}))});
    // One reply has to serve as both a validity and a duplicate verdict, because both chat configs
    // share this base URL.
    stub.script(kChat, {Reply::json(chat_answer(
                           {{"is_valid", true}, {"is_duplicate", false}, {"duplicate_name", nullptr}, {"confidence", 0.9}}))});
    // The proposed name first, then stored names that are nothing like it.
    stub.script(kEmbeddings, {Reply::json(R"({"data": [{"embedding": [1, 0], "index": 0}]})"),
                              Reply::json(R"({"data": [{"embedding": [0, 1], "index": 0}]})")});
    // Replies are handed out in call order, so these follow the configured languages after en: es,
    // pt, ru, uk.
    stub.script(kTranslate, {Reply::json(R"({"translation_text": "Cometas"})"), Reply::json(R"({"translation_text": "Pipas"})"),
                             Reply::json(R"({"translation_text": "Воздушные змеи"})"),
                             Reply::json(R"({"translation_text": "Повітряні змії"})")});
  }

  // Both registration calls must fill the same object before the graph is built from it. A failed
  // registration is reported as a test failure, but the build still goes ahead.
  task_graph::GraphPtr graph() {
    OutsideServiceTasks outside;
    EXPECT_TRUE(add_screening_tasks(outside, config, {pg.pool, store}));
    EXPECT_TRUE(add_resolution_tasks(outside, config, pg.pool));
    return build_full_graph(CommonTasks::create(pg.pool), outside);
  }

  // Runs one job until it is gone from the queue or has failed; the outcome is the stored
  // rejection reason, or "listing" when a listing was published.
  std::string run_job(const FinalAddOfferMsg& m, const std::string& trace_context = "{}") {
    enqueue(final_add_offer_msg_to_value(m));
    // There is no WHERE clause because the job just queued is the only one: each run deletes its
    // jobs at the end. The carrier has to be in place before the poller starts and picks the job
    // up.
    db.exec(fmt::format("UPDATE jobs SET trace_context = '{}'::jsonb", escape(trace_context)));
    auto queue = test_queue_config();
    // With a single attempt a failed job is not picked up again, so a stored last_error is a final
    // state the wait below can stop on.
    queue.max_attempts = 1;
    auto s = setup(graph(), queue);
    s.read_payload = final_add_offer_msg_reader();
    // Sessions in the poller tests, where this flag is true, begin with the language and the
    // screening results already set. Here the steps have to ask the stub themselves.
    s.local_dev_mode = false;
    EXPECT_TRUE(run_until(std::move(s), [&] {
      return count("jobs") == "0" || count("jobs WHERE last_error IS NOT NULL") == "1";
    }));
    // The outcome must be read before the cleanup below removes it.
    const auto reasons = db.query("SELECT reason FROM moderation_failed_offers");
    const std::string listings = count("noncommercial_listing");
    // Tag rows go before the listings they belong to. Rows in hobby_translation are left alone,
    // since the tests look at them after the run.
    db.exec("DELETE FROM jobs; DELETE FROM graph_flow_sessions; DELETE FROM moderation_failed_offers; "
            "DELETE FROM noncommercial_listing_u_hobby_tag; DELETE FROM noncommercial_listing");
    // A rejection that also published gives "listing and " plus the reason, so it can't pass for a
    // clean rejection. "nothing" covers a job that failed without a stored reason as well as any
    // listing count other than one.
    if (!reasons.empty()) return (listings == "0" ? "" : "listing and ") + reasons[0][0].value_or("");
    return listings == "1" ? "listing" : "nothing";
  }

  LoopbackServer stub;
  config::AppConfig config;
  std::shared_ptr<const s3::Client> store;
};

TEST(FullGraphPg, ACatalogueHobbyAndANewHobbyEachBecomeAListing) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  ::unsetenv(kLanguagelayerMockModeVariable.data());
  Road road(db);
  EXPECT_EQ(road.run_job(post(HobbyId{kChess})), "listing");

  EXPECT_EQ(road.run_job(post(OwnHobby{"Kite flying", "en"})), "listing");
  // The new hobby's id is not known beforehand, so it is looked up through the proposed name.
  const std::string hobby = db.scalar("SELECT hobby_id::text FROM hobby_translation WHERE name = 'Kite flying'");
  // Only the en name was used by the listing, so its usage count is 1 and the translated names
  // stay at 0. Ordering by language code keeps the joined string stable.
  EXPECT_EQ(db.scalar(fmt::format("SELECT string_agg(language_code || '=' || name || '/' || usage_count, ' ' ORDER BY "
                                  "language_code) FROM hobby_translation WHERE hobby_id = '{}'",
                                  hobby)),
            "en=Kite flying/1 es=Cometas/0 pt=Pipas/0 ru=Воздушные змеи/0 uk=Повітряні змії/0");
}

TEST(FullGraphPg, EachVerdictThatEndsTheFlowStoresItsReasonAndNoListing) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  ::unsetenv(kLanguagelayerMockModeVariable.data());
  Road road(db);
  // One verdict to override: the path it is served on, the reply body, the hobby that leads the
  // flow there and the exact reason expected.
  struct Case {
    const char* path;
    std::string answer;
    HobbyChoice hobby;
    std::string reason;
  };
  // The moderation reason names only categories that are true: violence appears, hate does not.
  // The relevance and validation reasons are the model's own words passed through. The last case
  // proposes a hobby, because a catalogue one would not need validating.
  const Case cases[] = {
      {kGuard, R"({"results": [{"detector_type": "prompt_attack", "result": "l1_confident"}]})", HobbyId{kChess},
       "Content flagged by Lakera"},
      {kModerations, R"({"results": [{"flagged": true, "categories": {"violence": true, "hate": false}}]})",
       HobbyId{kChess}, "Content rejected by moderation: Flagged for: violence"},
      {kGenerate, gemini_answer({{"is_relevant", false}, {"reason", "Not about chess"}}), HobbyId{kChess},
       "Not about chess"},
      {kChat, chat_answer({{"is_valid", false}, {"is_duplicate", false}, {"confidence", 0.8}, {"reason", "A delivery service"}}),
       OwnHobby{"Parcel delivery", "en"}, "A delivery service"},
  };
  for (const auto& c : cases) {
    road.pass_everything();
    // Scripted after the approving answers so that this one reply replaces its path's default and
    // every other service still approves.
    road.stub.script(c.path, {Reply::json(c.answer)});
    EXPECT_EQ(road.run_job(post(c.hobby)), c.reason) << c.path;
  }
  // A rejected proposal must not leave its name behind as a hobby.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM hobby_translation WHERE name = 'Parcel delivery'"), "0");
}

// Two lowercase digits per byte, zero padded, so 0x0a gives "0a" and the result compares directly
// with the ids in a traceparent.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Each outside call of a job sits under the span of the step whose task made it, and every
// span of the job is in the trace its carrier names.
TEST(FullGraphPg, EveryOutsideCallOfAJobSitsUnderItsStepInTheJobsTrace) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  ::unsetenv(kLanguagelayerMockModeVariable.data());
  Road road(db);
  log::ScopedCapture capture("info");
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string enqueuer = "00f067aa0ba902b7";
  // The header joins version 00, the trace id, the enqueuer's span id and the sampled flag 01 with
  // dashes.
  EXPECT_EQ(road.run_job(post(OwnHobby{"Kite flying", "en"}),
                         nlohmann::json{{"traceparent", "00-" + trace + "-" + enqueuer + "-01"}}.dump()),
            "listing");

  // The three lists run in parallel: index i is the same span in each.
  const auto names = capture.sink().ended_spans();
  const auto fields = capture.sink().ended_span_fields();
  const auto ids = capture.sink().ended_span_ids();
  auto field = [&](std::size_t i, std::string_view key) {
    for (const auto& f : fields[i])
      if (f.key == key) return f.value;
    return std::string("(none)");
  };
  // Steps are gathered in a pass of their own because a call ends before the step around it, so
  // its parent may come later in the list.
  std::map<std::string, std::string> step_of_span;  // span id -> task of the step
  std::string job_span;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "job") {
      EXPECT_TRUE(job_span.empty());
      job_span = hex(ids[i].span_id);
      // A job span without a parent becomes sixteen zeros and fails the comparison instead of
      // throwing.
      EXPECT_EQ(hex(ids[i].parent_span_id.value_or(std::array<std::uint8_t, 8>{})), enqueuer);
    }
    if (names[i] == "graph_flow.task") step_of_span[hex(ids[i].span_id)] = field(i, "task");
  }
  ASSERT_FALSE(job_span.empty());
  std::set<std::string> calls;  // "task: provider"
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The poller's pickups run before any job has a trace.
    if (field(i, "operation") == "jobs.pickup") continue;
    EXPECT_EQ(hex(ids[i].trace_id), trace) << names[i];
    const std::string parent = ids[i].parent_span_id ? hex(*ids[i].parent_span_id) : "(none)";
    if (names[i] == "graph_flow.task") {
      EXPECT_EQ(parent, job_span);
    }
    if (names[i] != "external.call") continue;
    auto step = step_of_span.find(parent);
    // A call outside any step is kept under "(not a step)", which makes the set comparison fail
    // and shows the provider.
    calls.insert((step == step_of_span.end() ? "(not a step)" : step->second) + ": " + field(i, "provider"));
  }
  // A set drops repeats, so the four translation calls count as one entry.
  EXPECT_EQ(calls, (std::set<std::string>{"language_detection: languagelayer", "lakera_detection: lakera",
                                          "prohibited_content: moderation", "offer_hobby_relevance: gemini",
                                          "validate_hobby: hobby_validation", "advanced_duplicate_detection: embedding",
                                          "hobby_translation_and_add_offer: translation"}));
}

}  // namespace
}  // namespace zv::pipeline_test
