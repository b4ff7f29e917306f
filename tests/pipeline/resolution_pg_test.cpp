// The hobby-resolution tasks that ask outside services, against PostgreSQL (pg_trgm) and one
// loopback stub for the chat, embedding and translation services.

#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/hobby_tasks.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/resolution/resolution_tasks.hpp"
#include "tests/repositories/pg_fixture.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <mutex>

namespace zv::pipeline {
namespace {

using http_client::testing::LoopbackServer;
using http_client::testing::ReceivedRequest;
using http_client::testing::Reply;

constexpr const char* kChess = "9f08de4c-bcc5-5d77-9256-0a051cfb5f6e";  // seed: en Chess, es Ajedrez, ...
constexpr const char* kJob = "5a0c1b52-7d2e-4c36-9a5c-3d2b9e0f4a11";
// One stub plays all the services, so the path of a request tells which of them is meant.
constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kEmbeddings = "/embeddings";
constexpr const char* kTranslate = "/v1/nllb/translation";

FinalAddOfferMsg post(HobbyChoice hobby, TitleOrParentMsg title = Title{"Evening games"}) {
  FinalAddOfferMsg m;
  m.job_id = kJob;
  m.step_session.step1_data = std::move(hobby);
  m.step_session.step2_data = {std::move(title), "Weekly games", "offer", {}};
  m.step_session.step3_data = {{1, 2}, "de", std::nullopt, std::nullopt};
  m.user_id = *db::Uuid::parse("6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8");
  return m;
}

// The verdict is serialised twice: the chat reply carries it as text inside "content", not as
// nested JSON. The extra pair of braces makes "choices" an array with one object.
std::string chat_answer(const nlohmann::json& verdict) {
  return nlohmann::json{{"choices", {{{"message", {{"content", verdict.dump()}}}}}}}.dump();
}

// "continue: response", "reject: reason" or "fail: text".
std::string outcome(const TaskExpected<TaskResult>& result) {
  if (!result) return "fail: " + result.error().message();
  return (result->next_action == NextAction::End ? "reject: " : "continue: ") + result->response.value_or("");
}

// The stub answers through functions the test sets; the embedding of a name is chosen by its
// similarity to the query ([1, 0] for the query, [s, sqrt(1 - s^2)] for a name).
struct Services {
  Services() {
    // Each service gets its own key but the address of the same stub.
    config.hobby_validation_config = {"validation-key", "gpt-test", stub.base_url(), 5};
    config.borderline_duplicate_config = {"borderline-key", stub.base_url(), "gpt-4o", std::nullopt, 5};
    config.together_ai_config = {"together-key", stub.base_url(), "embed", 5};
    config.nlpcloud_config = {"nlp-key", stub.base_url(), "nllb", 5};
    // Translation goes through these languages in this order, leaving out those that already have
    // a name.
    config.available_languages_config = {"en", "es", "pt", "ru", "uk"};
  }
  OutsideServiceTasks tasks(db::PoolPtr pool) {
    OutsideServiceTasks outside;
    EXPECT_TRUE(add_resolution_tasks(outside, config, std::move(pool)));
    return outside;
  }
  // Called by the stub for each request. The lock keeps simultaneous requests from mixing up the
  // recorded lists; the tests set and read the fields between runs.
  Reply answer(const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    if (request.path() == kEmbeddings && embedding_status != 200) return Reply::json("down", embedding_status);
    if (request.path() == kEmbeddings) {
      std::vector<std::string> inputs = nlohmann::json::parse(request.body)["input"];
      // Noted before the answer is built, so a test can see how the names were split into
      // requests.
      batches.push_back(inputs.size());
      nlohmann::json data = nlohmann::json::array();
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The query is recognised by its "Instruct: " prefix and gets similarity 1; a name without
        // an entry gets 0. The vectors have length 1, so their cosine with the query is s itself:
        // 0.86 gives about [0.86, 0.51]. The max keeps a rounding error from putting a negative
        // number under the root.
        float s = inputs[i].starts_with("Instruct: ") ? 1.0f : similarity.contains(inputs[i]) ? similarity[inputs[i]] : 0.0f;
        data.push_back({{"embedding", {s, std::sqrt(std::max(0.0f, 1 - s * s))}}, {"index", i}});
      }
      return Reply::json(nlohmann::json{{"data", data}}.dump());
    }
    if (request.path() == kChat) {
      auto body = nlohmann::json::parse(request.body);
      // Hobby validation and the borderline check use the same chat path and differ by the name of
      // their response schema. The validation reply is passed on whole, so a test can also set an
      // error status with it.
      if (body["response_format"]["json_schema"]["name"] == "hobby_validation_response") return validation;
      const std::string user = body["messages"][1]["content"];
      // The label with its opening quote is 22 characters long, so at points to the first letter
      // of the name, and the name runs to the next quote.
      const auto at = user.find("Existing hobby name: \"") + 22;
      const std::string existing = user.substr(at, user.find('"', at) - at);
      // Recorded before the status is looked at, so a call that is answered with an error still
      // appears in the list.
      asked.push_back(existing);
      if (borderline_status != 200) return Reply::json("down", borderline_status);
      // Says yes to the one confirmed name. With confirmed empty, no candidate is accepted.
      return Reply::json(chat_answer({{"is_duplicate", existing == confirmed}, {"reason", "r"}, {"confidence", 0.9}}));
    }
    if (request.path() == kTranslate) {
      const std::string target = nlohmann::json::parse(request.body)["target"];
      targets.push_back(target);
      // A target without an entry is answered with an empty text and status 200, which the
      // translation task has to refuse by itself.
      auto found = translations.find(target);
      return Reply::json(nlohmann::json{{"translation_text", found == translations.end() ? "" : found->second}}.dump());
    }
    return Reply::json("not found", 404);
  }

  std::mutex mutex;
  Reply validation;
  std::map<std::string, float> similarity;
  std::string confirmed;
  int borderline_status = 200, embedding_status = 200;
  std::map<std::string, std::string> translations;
  std::vector<std::size_t> batches;
  std::vector<std::string> asked, targets;
  // Declared after the fields that its handler uses, so they exist before the first request can
  // arrive and are destroyed after the server.
  LoopbackServer stub{[this](const ReceivedRequest& r) { return answer(r); }};
  config::AppConfig config;
};

// Members are initialised in the order of their declaration, so outside has to come after f and
// services, which it is built from.
struct Rig {
  explicit Rig(const pg_test::TestDatabase& db) : db(db), f(db), outside(services.tasks(f.pool)) {}
  std::string run(const task_graph::TaskPtr& task, FlowContextPtr context) {
    // The lambda has a name so that its captures stay alive while f.run drives the coroutine.
    auto go = [&]() -> boost::asio::awaitable<TaskExpected<TaskResult>> { co_return co_await task->run(context); };
    return outcome(f.run(go()));
  }
  // Reads the reason and empties the table, so the next case starts without rows. An empty string
  // means that nothing was rejected.
  std::string rejection() {
    auto rows = db.query("SELECT reason FROM moderation_failed_offers");
    db.exec("DELETE FROM moderation_failed_offers");
    return rows.empty() ? "" : rows[0][0].value_or("");
  }
  const pg_test::TestDatabase& db;
  repo_test::PgFixture f;
  Services services;
  OutsideServiceTasks outside;
};

// Stands in for the earlier steps of the graph by storing the post and the detected language,
// which the resolution tasks read.
FlowContextPtr context_for(const FinalAddOfferMsg& m, std::string language = "en") {
  auto context = std::make_shared<FlowContext>();
  context->set(std::string(keys::kFinalAddOfferMsg), m);
  context->set(std::string(keys::kDetectedLanguage), std::move(language));
  return context;
}

TEST(ResolutionPg, ValidationVerdictsThroughPrepareValidateAndAddHobby) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  Rig rig(db);
  PrepareHobbyTask prepare(rig.f.pool);
  AddHobbyTask add(rig.f.pool);
  struct Case {
    std::string typed;
    nlohmann::json answer;
    std::string add_outcome;
    std::string rejection;
  };
  const std::string chess_mapped = fmt::format("continue: Duplicate detected: 'Chesss' -> {}", kChess);
  // validate_hobby continues whatever the model says and leaves the verdict in the context.
  // add_hobby then acts on it: it attaches the typed name to the existing hobby, adds it as new,
  // or rejects the post with the model's reason.
  const Case cases[] = {
      {"Chesss", {{"is_valid", true}, {"is_duplicate", true}, {"duplicate_name", "Chess"}, {"confidence", 0.9}}, chess_mapped, ""},
      {"Chezz", {{"is_valid", true}, {"is_duplicate", false}, {"duplicate_name", nullptr}, {"confidence", 0.9}},
       "continue: New valid hobby: 'Chezz'", ""},
      {"Lawyering", {{"is_valid", false}, {"is_duplicate", false}, {"confidence", 0.8}, {"reason", "A professional service"}},
       "reject: A professional service", "A professional service"},
      // Not among the similar names the model was shown: the name goes on as new.
      {"Chesz", {{"is_valid", true}, {"is_duplicate", true}, {"duplicate_name", "Football"}, {"confidence", 0.9}},
       "continue: New valid hobby: 'Chesz'", ""},
  };
  for (const auto& c : cases) {
    rig.services.validation = Reply::json(chat_answer(c.answer));
    // One context passes through all three tasks, because each reads what the one before it
    // stored.
    auto context = context_for(post(OwnHobby{c.typed, "en"}));
    EXPECT_EQ(rig.run(std::make_shared<PrepareHobbyTask>(rig.f.pool), context),
              fmt::format("continue: Prepared hobby validation for '{}'", c.typed));
    EXPECT_EQ(rig.run(rig.outside.validate_hobby, context), fmt::format("continue: Validated hobby '{}'", c.typed));
    EXPECT_EQ(rig.run(std::make_shared<AddHobbyTask>(rig.f.pool), context), c.add_outcome) << c.typed;
    EXPECT_EQ(rig.rejection(), c.rejection);
  }
  // The misspelt name became another name of the chess hobby, with this post as its first use.
  EXPECT_EQ(db.scalar("SELECT hobby_id::text || ' ' || usage_count FROM hobby_translation WHERE name = 'Chesss'"),
            fmt::format("{} 1", kChess));
  // The first request belongs to the "Chesss" case. Its prompt must list "Chess" among the similar
  // names, since a duplicate is accepted only from that list.
  const std::string user_text = nlohmann::json::parse(rig.services.stub.received()[0].body)["messages"][1]["content"];
  EXPECT_NE(user_text.find("(trigram matched):\nChess"), std::string::npos) << user_text;

  // An exact name attaches in prepare_hobby, without asking the model.
  const auto asked = rig.services.stub.received().size();
  auto exact = context_for(post(OwnHobby{"Chess", "en"}));
  EXPECT_EQ(rig.run(std::make_shared<PrepareHobbyTask>(rig.f.pool), exact),
            fmt::format("continue: Exact duplicate detected: 'Chess' -> {}", kChess));
  // An unchanged number of requests proves that the model was not asked.
  EXPECT_EQ(rig.services.stub.received().size(), asked);

  rig.services.validation = Reply::json("slow down", 429);
  auto context = context_for(post(OwnHobby{"Chezz", "en"}));
  // The two keys are set by hand in place of prepare_hobby. An empty list is valid input and means
  // that no similar name was found.
  context->set(std::string(keys::kSourceHobbyName), std::string("Chezz"));
  context->set(std::string(keys::kSimilarHobbyNames), std::vector<std::string>{});
  EXPECT_EQ(rig.run(rig.outside.validate_hobby, context),
            "fail: Hobby validation error: OpenAI API error: status=429 Too Many Requests body=slow down");
  // A failed call leaves no verdict behind that a later task could act on.
  EXPECT_FALSE(context->get_json(keys::kHobbyValidationResult));
  // A string in place of the list is treated like an absent key.
  context->set_json(std::string(keys::kSimilarHobbyNames), "Chess");
  EXPECT_EQ(rig.run(rig.outside.validate_hobby, context), "fail: Missing similar_hobby_names");
}

// 250 names in the proposed name's language and 30 in another, some of them close.
void seed_names(const pg_test::TestDatabase& db, Services& services) {
  // The number is padded to twelve digits, so hobby 7 gets the same id that hobby_of(7) builds.
  db.exec("INSERT INTO hobby SELECT ('00000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid FROM generate_series(1, 280) n");
  db.exec("INSERT INTO hobby_translation SELECT ('00000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, "
          "CASE WHEN n <= 250 THEN 'en' ELSE 'es' END, 'name ' || n, 0 FROM generate_series(1, 280) n");
  // The values sit around the limit of 0.85: "name 120" lies on it and counts, "name 200" at
  // 0.8499 does not. Names 260 and 270 are Spanish, the others English.
  services.similarity = {{"name 7", 0.86f}, {"name 120", 0.85f}, {"name 200", 0.8499f}, {"name 260", 0.99f},
                         {"name 270", 0.9f}};
}

std::string hobby_of(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// Follows one proposed name from the embedding requests through the ranking to the stored mapping,
// then repeats it, and finally tries a name that the model does not confirm.
TEST(ResolutionPg, DuplicateSearchBatchesRanksAndMapsTheFirstConfirmedCandidate) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  Rig rig(db);
  seed_names(db, rig.services);
  log::ScopedCapture capture("info");
  rig.services.confirmed = "name 260";
  auto context = context_for(post(OwnHobby{"Boardgames", "en"}));
  EXPECT_EQ(rig.run(rig.outside.advanced_duplicate_detection, context),
            fmt::format("continue: Semantic duplicate detected: 'Boardgames' -> {}", hobby_of(260)));
  // One request for the query, then the 250 names in the post's language as 100, 100 and 50, then
  // the 30 names in the other language.
  EXPECT_EQ(rig.services.batches, (std::vector<std::size_t>{1, 100, 100, 50, 30}));
  // Names in the post's language come first, ranked by similarity, and only then the others. That
  // is why "name 260" is asked last despite its 0.99. The search stops at the first yes, so "name
  // 270" is not asked.
  EXPECT_EQ(rig.services.asked, (std::vector<std::string>{"name 7", "name 120", "name 260"}));
  EXPECT_TRUE(capture.sink().contains(
      "Duplicate candidate job_id=5a0c1b52-7d2e-4c36-9a5c-3d2b9e0f4a11 new_hobby='Boardgames' candidate='name 7' "
      "lang='en' similarity=0.8600"));
  EXPECT_EQ(context->get<std::string>(keys::kHobbyId), hobby_of(260));
  // The hobby already exists, so the later translation step is told to do nothing.
  EXPECT_EQ(context->get<bool>(keys::kDoHobbyTranslation), false);
  // The typed name is stored under the language of the post, although the name that was confirmed
  // is Spanish.
  EXPECT_EQ(db.scalar("SELECT hobby_id::text || ' ' || language_code || ' ' || usage_count FROM hobby_translation "
                      "WHERE name = 'Boardgames'"),
            hobby_of(260) + " en 1");

  // The same again: the mapping exists, so its use is counted.
  rig.services.asked.clear();
  EXPECT_EQ(rig.run(rig.outside.advanced_duplicate_detection, context_for(post(OwnHobby{"Boardgames", "en"}))),
            fmt::format("continue: Semantic duplicate detected: 'Boardgames' -> {}", hobby_of(260)));
  EXPECT_EQ(db.scalar("SELECT usage_count FROM hobby_translation WHERE name = 'Boardgames'"), "2");

  // No yes: nothing written, the graph goes on to insertion.
  rig.services.confirmed = "";
  auto none = context_for(post(OwnHobby{"Dominoes", "en"}));
  EXPECT_EQ(rig.run(rig.outside.advanced_duplicate_detection, none), "continue: No semantic duplicate found for 'Dominoes'");
  // The missing hobby id is what tells the result apart from a match; the source language is still
  // stored for the steps that follow.
  EXPECT_FALSE(none->get_json(keys::kHobbyId));
  EXPECT_EQ(none->get<std::string>(keys::kSourceHobbyLanguage), "en");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM hobby_translation WHERE name = 'Dominoes'"), "0");
}

TEST(ResolutionPg, DuplicateSearchConflictSkipsAndFailures) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  Rig rig(db);
  seed_names(db, rig.services);
  // "name 1" is already a name of hobby 1; the model confirms hobby 7 for it.
  rig.services.confirmed = "name 7";
  // A name already mapped to another hobby in the same language is not moved. The post is rejected
  // with both ids, and the old mapping stays as the single row.
  EXPECT_EQ(rig.run(rig.outside.advanced_duplicate_detection, context_for(post(OwnHobby{"name 1", "en"}))),
            fmt::format("reject: HOBBY_NAME_MAPPING_CONFLICT name=name 1 language_code=en intended_hobby_id={} "
                        "existing_hobby_id={}",
                        hobby_of(7), hobby_of(1)));
  EXPECT_TRUE(rig.rejection().starts_with("HOBBY_NAME_MAPPING_CONFLICT name=name 1 "));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM hobby_translation WHERE name = 'name 1'"), "1");

  // Both skips below must leave this number unchanged, as they may not ask any service.
  const auto requests = rig.services.stub.received().size();
  auto resolved = context_for(post(OwnHobby{"x", "en"}));
  // The value is not a UUID: the presence of an id is enough to skip the search.
  resolved->set(std::string(keys::kHobbyId), std::string("any"));
  EXPECT_EQ(rig.run(rig.outside.advanced_duplicate_detection, resolved),
            "continue: Hobby already resolved; skipping advanced duplicate detection");
  auto existing = context_for(post(HobbyId{kChess}));
  EXPECT_EQ(rig.run(rig.outside.advanced_duplicate_detection, existing),
            "continue: Received HobbyId; skipping advanced duplicate detection");
  // The chosen id is copied into the context, where later tasks look for it whichever way the
  // hobby was found.
  EXPECT_EQ(existing->get<std::string>(keys::kHobbyId), kChess);
  EXPECT_EQ(rig.services.stub.received().size(), requests);

  rig.services.borderline_status = 503;
  const std::string failed = rig.run(rig.outside.advanced_duplicate_detection, context_for(post(OwnHobby{"Kites", "en"})));
  EXPECT_TRUE(failed.starts_with("fail: Borderline validation failed: Unexpected error at ")) << failed;
  // The first entry comes from the conflict run above, the second from this one. "name 120" would
  // be next, but the error ends the search.
  EXPECT_EQ(rig.services.asked, (std::vector<std::string>{"name 7", "name 7"})) << "later candidates are not tried";
  // The borderline check is still set to fail, yet the message names the candidate search, because
  // the embeddings are fetched first.
  rig.services.embedding_status = 500;
  const std::string search = rig.run(rig.outside.advanced_duplicate_detection, context_for(post(OwnHobby{"Kites", "en"})));
  EXPECT_TRUE(search.starts_with("fail: Duplicate candidate search failed: Unexpected error at ")) << search;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM hobby_translation WHERE name = 'Kites'"), "0");
}

// Starts with a hobby that has just its English name. The stub's translations are keyed by the
// provider's language codes, such as spa_Latn for "es".
struct TranslationRig : Rig {
  explicit TranslationRig(const pg_test::TestDatabase& db) : Rig(db) {
    db.exec(fmt::format("INSERT INTO hobby VALUES ('{}'); INSERT INTO hobby_translation VALUES ('{}', 'en', 'Kite flying', 1)",
                        kHobby, kHobby));
    services.translations = {{"spa_Latn", "Cometas"}, {"por_Latn", "Pipas"}, {"rus_Cyrl", "Воздушные змеи"},
                             {"ukr_Cyrl", "Повітряні змії"}};
  }
  // Describes a newly added hobby that still needs its translations. Each call returns a separate
  // context, so a test can spoil one key without touching the next run.
  FlowContextPtr context() {
    auto c = std::make_shared<FlowContext>();
    c->set(std::string(keys::kHobbyId), std::string(kHobby));
    c->set(std::string(keys::kSourceHobbyLanguage), std::string("en"));
    c->set(std::string(keys::kSourceHobbyName), std::string("Kite flying"));
    c->set(std::string(keys::kDoHobbyTranslation), true);
    return c;
  }
  // Puts the names of the hobby into one string ordered by language, for example "en=Kite flying/1
  // pt=Papagaios/0", where the number is the usage count.
  std::string rows() {
    return db.scalar(fmt::format("SELECT string_agg(language_code || '=' || name || '/' || usage_count, ' ' ORDER BY "
                                 "language_code) FROM hobby_translation WHERE hobby_id = '{}'",
                                 kHobby));
  }
  static constexpr const char* kHobby = "7d1f3c2a-5b6e-4f70-8a9b-0c1d2e3f4a5b";
};

TEST(ResolutionPg, TranslationInsertsEachMissingLanguageInOneTransaction) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  TranslationRig rig(db);
  // Portuguese already has a name, so three languages remain to be translated: es, ru and uk.
  db.exec(fmt::format("INSERT INTO hobby_translation VALUES ('{}', 'pt', 'Papagaios', 0)", TranslationRig::kHobby));
  // The third call answers an empty text: nothing of the run remains.
  rig.services.translations["ukr_Cyrl"] = "";
  EXPECT_EQ(rig.run(rig.outside.hobby_translation, rig.context()), "fail: Empty translation received");
  // Spanish and Russian had been answered before the failure, yet neither is stored, since the
  // inserts share one transaction.
  EXPECT_EQ(rig.rows(), "en=Kite flying/1 pt=Papagaios/0");
  EXPECT_EQ(rig.services.targets, (std::vector<std::string>{"spa_Latn", "rus_Cyrl", "ukr_Cyrl"}));

  rig.services.translations["ukr_Cyrl"] = "Повітряні змії";
  // The list of targets grows across runs and is cleared so that the check below sees the second
  // run alone.
  rig.services.targets.clear();
  EXPECT_EQ(rig.run(rig.outside.hobby_translation, rig.context()), "continue: Hobby translation inserted 3 translation(s)");
  // Translated names start with a count of 0, as no post has used them yet, and the existing
  // Portuguese name is left as it was.
  EXPECT_EQ(rig.rows(), "en=Kite flying/1 es=Cometas/0 pt=Papagaios/0 ru=Воздушные змеи/0 uk=Повітряні змії/0");
  EXPECT_EQ(rig.services.targets, (std::vector<std::string>{"spa_Latn", "rus_Cyrl", "ukr_Cyrl"}));
  const auto request = rig.services.stub.received().back();
  EXPECT_EQ(request.header("Authorization"), "Token nlp-key");
  // The source language is sent as the provider's code too, so "en" becomes eng_Latn.
  EXPECT_EQ(request.body, R"({"text":"Kite flying","source":"eng_Latn","target":"ukr_Cyrl"})");

  // With a name present in each language there is nothing to ask for, so a repeated run makes no
  // calls.
  rig.services.targets.clear();
  EXPECT_EQ(rig.run(rig.outside.hobby_translation, rig.context()), "continue: Hobby translation inserted 0 translation(s)");
  EXPECT_TRUE(rig.services.targets.empty());
}

TEST(ResolutionPg, TranslationSkipsAndAMissingProviderMappingFails) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  TranslationRig rig(db);
  log::ScopedCapture capture("info");
  // Holds the flag and nothing else, so the skip has to happen before the other keys are read.
  auto skip = std::make_shared<FlowContext>();
  skip->set(std::string(keys::kDoHobbyTranslation), false);
  EXPECT_EQ(rig.run(rig.outside.hobby_translation, skip), "continue: Skipping hobby translation");
  auto bad = rig.context();
  bad->set(std::string(keys::kHobbyId), std::string("not-a-uuid"));
  EXPECT_EQ(rig.run(rig.outside.hobby_translation, bad), "continue: Invalid hobby_id; skipping translation");
  EXPECT_TRUE(capture.sink().contains("HOBBY_TRANSLATION_INVALID_HOBBY hobby_id=not-a-uuid error=invalid_uuid"));
  auto gone = rig.context();
  // Upper case and surrounding braces are accepted as a UUID. The log prints the id in its plain
  // lower-case form, which shows that it was parsed and then looked up.
  gone->set(std::string(keys::kHobbyId), std::string("{0B6E3C7A-91D2-4F5E-8A3B-6C7D8E9F0A1B}"));
  EXPECT_EQ(rig.run(rig.outside.hobby_translation, gone), "continue: Hobby not found; skipping translation");
  EXPECT_TRUE(capture.sink().contains("HOBBY_TRANSLATION_INVALID_HOBBY hobby_id=0b6e3c7a-91d2-4f5e-8a3b-6c7d8e9f0a1b "
                                      "source_lang=en error=hobby_not_found"));
  auto missing = rig.context();
  // A number in place of the name is reported as missing, and unlike the skips above it fails the
  // task.
  missing->set_json(std::string(keys::kSourceHobbyName), 3);
  EXPECT_EQ(rig.run(rig.outside.hobby_translation, missing), "fail: Missing source_hobby_name");

  // Takes away the provider's code for one language in the middle of the list, so the run breaks
  // after some translations have succeeded.
  db.exec("DELETE FROM translation_provider_language_code WHERE language_code = 'ru'");
  const std::string failed = rig.run(rig.outside.hobby_translation, rig.context());
  EXPECT_TRUE(failed.starts_with("fail: Failed to get provider language code: Unexpected error at ")) << failed;
  EXPECT_TRUE(capture.sink().contains(
      "HOBBY_TRANSLATION_CONFIG_ERROR provider_id=nlpcloud_nllb200 language_code=ru error=missing_language_mapping"));
  EXPECT_EQ(rig.rows(), "en=Kite flying/1");
  // The code for each language is looked up just before its call, so Spanish and Portuguese were
  // already sent when Russian failed. Neither was stored.
  EXPECT_EQ(rig.services.targets, (std::vector<std::string>{"spa_Latn", "por_Latn"}));
  // The total for the whole test: the skipped runs and the one with the unreadable name sent
  // nothing.
  EXPECT_EQ(rig.services.stub.received().size(), 2u);
}

}  // namespace
}  // namespace zv::pipeline
