/*
 * Runs the service clients against a loopback HTTP server and checks both directions: what they
 * send, and what they make of good, odd and failing answers. A test scripts a reply for a path on
 * the Rig's server, runs the coroutine to its end with block_on, then compares the result and the
 * recorded request. Captured log lines and spans are searched for the key and the address, and for
 * the right provider, outcome and parent. The last two tests need no server and cover vector
 * similarity and the ranking of duplicate candidates.
 */
#include "src/pipeline/resolution/clients.hpp"
#include "src/pipeline/resolution/resolution_tasks.hpp"

#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <functional>
#include <cmath>
#include <limits>

namespace zv::pipeline {
namespace {

using http_client::testing::LoopbackServer;
using http_client::testing::Reply;
using J = nlohmann::ordered_json;
// One distinctive value for all the services, so expect_no_secret can search for the same text
// whichever client failed.
constexpr const char* kKey = "sk-secret-7f3a";

// Turns a coroutine into a plain call by running it on an io_context of its own until no work is
// left. The result sits in an optional, so T needs no default constructor.
template <typename T>
T block_on(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  // `store` is a named local because the coroutine reaches `aw` and `out` through this closure
  // until run() returns.
  auto store = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); };
  // Rethrowing here lets an exception from the coroutine leave io.run() and reach the test.
  // Otherwise it would be lost, and the dereference at the end would read an empty optional.
  boost::asio::co_spawn(io, store(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// A fresh server and client for each test, so requests and scripted replies do not mix between
// tests. Members are destroyed in reverse order: the client goes before the server it talks to.
struct Rig {
  LoopbackServer stub;
  HttpClientPtr client = std::make_shared<const http_client::Client>(
      http_client::Client::Options{});
  // The verdict is placed in the envelope as a string, and dump() escapes its quotes. Text that is
  // not valid JSON can therefore be wrapped too, and only the client's second read will stumble
  // over it.
  std::string chat_answer(std::string_view content) {
    return J{{"choices", J::array({J{{"message", {{"content", content}}}}})}}.dump();
  }
  // Needs at least one recorded request, since back() on an empty list is undefined. The ordered
  // type keeps the keys as they were sent, so tests can check their order.
  J last_body() { return J::parse(stub.received().back().body); }
};

// Everything a failure leaves behind: its text, the log lines and the span fields.
void expect_no_secret(const std::string& error, log::CaptureSink& sink, const std::string& base_url) {
  // Log messages, the error text and the span values go into one list, so each check below covers
  // all three.
  std::vector<std::string> texts = sink.messages();
  texts.push_back(error);
  for (const auto& fields : sink.ended_span_fields())
    for (const auto& f : fields) texts.push_back(f.value);
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(kKey), std::string::npos) << t;
    EXPECT_EQ(t.find(base_url), std::string::npos) << t;
    // Searched apart from the base URL, because the bare host could appear in a message without
    // the scheme or port.
    EXPECT_EQ(t.find("127.0.0.1"), std::string::npos) << t;
  }
}

TEST(HobbyValidationService, SendsTheStrictSchemaRequestAndMapsEveryAnswer) {
  Rig rig;
  // The two extra slashes are deliberate: the request target checked below has a single leading
  // slash, so the client must have trimmed them. The unset timeout takes the default path.
  HobbyValidationService service({kKey, "gpt-test", rig.stub.base_url() + "//", std::nullopt}, rig.client);
  struct Case {
    std::string content;
    std::string expected;  // the verdict's JSON, or "fail"
  };
  // The expected 0.8999999761581421 is 0.9 held as a float and then widened to a double. An absent
  // reason reads as an empty string and an absent duplicate_name as no name, but an absent
  // confidence fails the read, as does text after the closing brace. 1e39 is above the largest
  // float, about 3.4e38, so it reads as infinity and ends at 1.0.
  const Case cases[] = {
      {R"({"is_valid": true, "is_duplicate": false, "duplicate_name": null, "confidence": 0.9, "reason": "ok"})",
       R"({"ValidNew":{"confidence":0.8999999761581421}})"},
      {R"({"is_valid": false, "is_duplicate": true, "duplicate_name": "Chess", "confidence": 0.5})",
       R"({"Duplicate":{"duplicate_name":"Chess","confidence":0.5}})"},
      {R"({"is_valid": false, "is_duplicate": true, "duplicate_name": null, "confidence": 0.5})",
       R"({"Invalid":{"reason":"","confidence":0.5}})"},
      {R"({"is_valid": false, "is_duplicate": false, "confidence": 0.25, "reason": "a service"})",
       R"({"Invalid":{"reason":"a service","confidence":0.25}})"},
      // Out of range or beyond a float: clamped, never stored as null.
      {R"({"is_valid": true, "is_duplicate": false, "confidence": 1e39, "reason": "sure"})",
       R"({"ValidNew":{"confidence":1.0}})"},
      {R"({"is_valid": false, "is_duplicate": true, "duplicate_name": "Chess", "confidence": -1e39})",
       R"({"Duplicate":{"duplicate_name":"Chess","confidence":0.0}})"},
      {R"({"is_valid": false, "is_duplicate": false, "confidence": 1.5, "reason": "a service"})",
       R"({"Invalid":{"reason":"a service","confidence":1.0}})"},
      {R"({"is_valid": true, "is_duplicate": false, "reason": "no confidence"})", "fail"},
      {R"({"is_valid": true, "is_duplicate": false, "confidence": 1} trailing)", "fail"},
  };
  for (const auto& c : cases) {
    rig.stub.script("/v1/chat/completions", {Reply::json(rig.chat_answer(c.content))});
    auto verdict = block_on(service.validate(nullptr, "Go", "en", {"Golf", "Goa"}, "Evening", "Stones"));
    if (c.expected == "fail") {
      EXPECT_FALSE(verdict) << c.content;
      continue;
    }
    // The streamed text is evaluated only when the check fails, so verdict.error() is not touched
    // while a verdict is present.
    ASSERT_TRUE(verdict) << c.content << " " << verdict.error().display();
    EXPECT_EQ(hobby_validation_result_to_json(*verdict), nlohmann::json::parse(c.expected));
  }
  // The arguments are the same in each round, so the last request stands for all of them, even
  // though its answer could not be read.
  const auto request = rig.stub.received().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const std::string body = request.body;
  // The closing brace is part of the search: it shows that temperature is the last key and that
  // the number stops at 0.1. A widened float would go on as 0.10000000149011612.
  EXPECT_NE(body.find(R"(,"temperature":0.1})"), std::string::npos) << body;
  J expected_format = J::parse(R"({"type":"json_schema","json_schema":{"name":"hobby_validation_response","strict":true,
    "schema":{"type":"object","properties":{"is_valid":{"type":"boolean"},"is_duplicate":{"type":"boolean"},
    "duplicate_name":{"type":"string","anyOf":[{"type":"string"},{"type":"null"}]},"confidence":{"type":"number"},
    "reason":{"type":"string"}},"required":["is_valid","is_duplicate","duplicate_name","confidence","reason"],
    "additionalProperties":false}}})");
  const J sent = rig.last_body();
  // Parsing drops the line breaks of the expected text but keeps its key order, so comparing the
  // dumps checks the order of the schema as well as its content.
  EXPECT_EQ(sent["response_format"].dump(), expected_format.dump());
  EXPECT_EQ(sent["model"], "gpt-test");
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_EQ(sent["messages"][0]["content"], hobby_validation_instruction("en"));
  EXPECT_EQ(sent["messages"][1]["content"],
            "New hobby: Go\n\nSimilar hobbies from DB (trigram matched):\nGolf, Goa\n\nOffer context:\nTitle: "
            "Evening\nDescription: Stones\n\nPlease validate and compare.");
}

TEST(HobbyValidationService, InstructionAndOfferContextTexts) {
  const std::string instruction = hobby_validation_instruction("uk");
  // The instruction is glued together from many literals. Counting the line breaks notices a "\n"
  // lost or added between two of them without repeating the whole text here.
  EXPECT_EQ(std::count(instruction.begin(), instruction.end(), '\n'), 25);
  EXPECT_TRUE(instruction.ends_with("\n\nLanguage: uk"));
  // The arrow and the dash are not ASCII; these two searches show that they come through
  // formatting intact.
  EXPECT_NE(instruction.find("service to others \u2192 INVALID"), std::string::npos);
  EXPECT_NE(instruction.find("is_duplicate=false \u2014 it is always"), std::string::npos);
  struct Case {
    std::optional<std::string> title, description;
    std::string tail;
  };
  // Covers the four combinations of present and absent. The first row has an empty but present
  // description, which still selects the form with both parts.
  const Case cases[] = {{"T", "", "\n\nOffer context:\nTitle: T\nDescription: "},
                        {std::nullopt, "D", "\n\nOffer description: D"},
                        {"T", std::nullopt, "\n\nOffer title: T"},
                        {std::nullopt, std::nullopt, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(hobby_validation_user_text("X", {}, c.title, c.description),
              "New hobby: X\n\nSimilar hobbies from DB (trigram matched):\n(none found)" + c.tail +
                  "\n\nPlease validate and compare.");
  }
}

TEST(HobbyValidationService, AnErrorStatusIsTheErrorVerdictAndFailuresCarryNoSecret) {
  Rig rig;
  log::ScopedCapture capture("trace");
  // The limit is one second, so the reply that hangs further down ends soon instead of after the
  // default 30 seconds.
  HobbyValidationService service({kKey, "m", rig.stub.base_url(), 1}, rig.client);
  rig.stub.script("/v1/chat/completions", {Reply::json("slow down", 429)});
  auto verdict = block_on(service.validate(nullptr, "Go", "en", {}, std::nullopt, "d"));
  // A 429 still yields a value: the verdict holds the error text, with the reason phrase added to
  // the status.
  ASSERT_TRUE(verdict);
  EXPECT_EQ(hobby_validation_result_to_json(*verdict).dump(),
            R"({"Error":{"message":"OpenAI API error: status=429 Too Many Requests body=slow down"}})");

  // Valid JSON with an empty list gets past the envelope read, so only the separate check for
  // missing choices can refuse it.
  rig.stub.script("/v1/chat/completions", {Reply::json(R"({"choices": []})")});
  auto empty = block_on(service.validate(nullptr, "Go", "en", {}, std::nullopt, "d"));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().display().ends_with("OpenAI hobby validation response has no choices"));

  // This reply keeps the connection waiting, so the client's own time limit has to end the call.
  // It stands for a transport failure, where no status arrives at all.
  Reply hang;
  hang.hang = true;
  rig.stub.script("/v1/chat/completions", {hang});
  auto timed_out = block_on(service.validate(nullptr, "Go", "en", {}, std::nullopt, "d"));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().display().starts_with("Unexpected error at ")) << timed_out.error().display();
  expect_no_secret(timed_out.error().display(), capture.sink(), rig.stub.base_url());
  std::vector<std::string> outcomes;
  // The `else` belongs to the test of f.key: gtest's macros are built so that an `else` after them
  // is not taken by the `if` inside.
  for (const auto& fields : capture.sink().ended_span_fields())
    for (const auto& f : fields)
      if (f.key == "provider") EXPECT_EQ(f.value, "hobby_validation");
      else if (f.key == "outcome") outcomes.push_back(f.value);
  // One entry per call, in order. The 429 counts as a success because the coroutine returned a
  // value; the empty choices and the timeout returned errors.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"success", "failure", "failure"}));
}

TEST(BorderlineDuplicateService, RequestFieldsTemperatureAndAnswers) {
  Rig rig;
  log::ScopedCapture capture("trace");
  // The order of the fields differs from the validation config: here the base URL comes before the
  // model. Both are strings, so a swap would compile and show up only as a failing request.
  config::BorderlineDuplicateConfig config{kKey, rig.stub.base_url() + "/", "gpt-4o", std::nullopt, std::nullopt};
  BorderlineDuplicateValidationService plain(config, rig.client);
  rig.stub.script("/v1/chat/completions",
                  {Reply::json(rig.chat_answer(R"({"is_duplicate": true, "reason": "same", "confidence": 0.9})"))});
  auto yes = block_on(plain.validate_borderline_duplicate(nullptr, "Jogging", "Running", "", "Mornings", "en"));
  ASSERT_TRUE(yes);
  EXPECT_TRUE(yes->is_duplicate);
  J sent = rig.last_body();
  std::vector<std::string> fields;
  // Lists the top-level keys in the order sent. With no temperature configured the key must be
  // absent, not null, so exactly three remain.
  for (const auto& [k, v] : sent.items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"model", "messages", "response_format"}));
  EXPECT_EQ(sent["model"], "gpt-4o");
  EXPECT_EQ(rig.stub.received().back().target, "/v1/chat/completions");
  EXPECT_EQ(sent["messages"][0]["content"], borderline_instruction());
  EXPECT_EQ(sent["messages"][1]["content"],
            "Evaluate if these are the same hobby considering the context. Respond strictly in JSON.\n\nNew hobby name: "
            "\"Jogging\"\nExisting hobby name: \"Running\"\n\nContext from the user's offer:\nTitle: \"\"\nDescription: "
            "\"Mornings\"\n\nLanguage: en");
  EXPECT_EQ(sent["response_format"].dump(),
            R"({"type":"json_schema","json_schema":{"name":"borderline_duplicate_validation","strict":true,"schema":{"type":"object","properties":{"is_duplicate":{"type":"boolean"},"reason":{"type":"string"},"confidence":{"type":"number"}},"required":["is_duplicate","reason","confidence"],"additionalProperties":false}}})");

  // The service keeps its own copy of the config, so this change does not reach `plain`; a second
  // service is needed to send a temperature.
  config.temperature = 0.2f;
  BorderlineDuplicateValidationService warm(config, rig.client);
  // Nothing new is scripted before this call: the server goes on giving the last reply for the
  // path. The test is about the request, so the repeated answer is enough.
  ASSERT_TRUE(block_on(warm.validate_borderline_duplicate(nullptr, "a", "b", "t", "d", "en")));
  EXPECT_TRUE(rig.stub.received().back().body.ends_with(R"(,"temperature":0.2})")) << rig.stub.received().back().body;

  // Beyond the range of a float, so it is read as infinity and clamped to 1, as in hobby
  // validation.
  rig.stub.script("/v1/chat/completions",
                  {Reply::json(rig.chat_answer(R"({"is_duplicate": false, "reason": "x", "confidence": 1e39})"))});
  auto clamped = block_on(plain.validate_borderline_duplicate(nullptr, "a", "b", "t", "d", "en"));
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->confidence, 1.0f);

  // A missing confidence is refused rather than taken as 0, which would look like a real answer.
  rig.stub.script("/v1/chat/completions", {Reply::json(rig.chat_answer(R"({"is_duplicate": true, "reason": "x"})"))});
  EXPECT_FALSE(block_on(plain.validate_borderline_duplicate(nullptr, "a", "b", "t", "d", "en")));
  rig.stub.script("/v1/chat/completions", {Reply::json("secret-body-text", 500)});
  auto failed = block_on(plain.validate_borderline_duplicate(nullptr, "a", "b", "t", "d", "en"));
  ASSERT_FALSE(failed);
  // The two sides of one rule: the service's body must not be in the error given to the caller,
  // but must be in the log for whoever looks into it.
  EXPECT_EQ(failed.error().display().find("secret-body-text"), std::string::npos);
  EXPECT_TRUE(capture.sink().contains("OpenAI API error: status=500 Internal Server Error body=secret-body-text"));
  expect_no_secret(failed.error().display(), capture.sink(), rig.stub.base_url());
}

TEST(EmbeddingService, OrdersByIndexAndRefusesMalformedAnswers) {
  Rig rig;
  log::ScopedCapture capture("trace");
  EmbeddingService service({kKey, rig.stub.base_url() + "///", "embed-m", std::nullopt}, rig.client);
  // An empty input gives a value holding an empty list. The next two checks show that neither a
  // request nor a span came of it.
  EXPECT_TRUE(block_on(service.embed_batch(nullptr, {}))->empty());
  EXPECT_TRUE(rig.stub.received().empty());
  EXPECT_TRUE(capture.sink().ended_spans().empty());

  // Indices 2, 0, 1, 0 arrive out of order and with a repeat. Sorting puts both zeros first, [0]
  // before [0.5] as they came, so four vectors return for three texts.
  rig.stub.script("/embeddings", {Reply::json(R"({"data": [{"embedding": [2], "index": 2}, {"embedding": [0], "index": 0},
      {"embedding": [1], "index": 1}, {"embedding": [0.5], "index": 0}], "usage": {"total_tokens": 3}})")});
  auto vectors = block_on(service.embed_batch(nullptr, {"a", "b", "c"}));
  ASSERT_TRUE(vectors);
  EXPECT_EQ(*vectors, (std::vector<std::vector<float>>{{0}, {0.5}, {1}, {2}}));
  const auto request = rig.stub.received().back();
  EXPECT_EQ(request.target, "/embeddings");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(request.body, R"({"model":"embed-m","input":["a","b","c"]})");

  ASSERT_TRUE(block_on(service.embed_query(nullptr, "Find it", "Chess")));
  // Inside the raw string \n is a backslash and an n, which is how JSON writes the line break
  // between instruction and query. The single text still travels as an array.
  EXPECT_EQ(rig.stub.received().back().body, R"({"model":"embed-m","input":["Instruct: Find it\nQuery: Chess"]})");

  // In turn: no `data`, an entry without `index`, `index` given twice, and a negative index. Each
  // must fail the read as a whole; an entry without a usable index could not be put in order.
  const char* malformed[] = {R"({"usage": {}})", R"({"data": [{"embedding": [1]}]})",
                             R"({"data": [{"embedding": [1], "index": 0, "index": 1}]})",
                             R"({"data": [{"embedding": [1], "index": -1}]})"};
  for (const char* body : malformed) {
    rig.stub.script("/embeddings", {Reply::json(body)});
    EXPECT_FALSE(block_on(service.embed_batch(nullptr, {"a"}))) << body;
  }
  EXPECT_TRUE(capture.sink().contains("Failed to parse embedding response: duplicate field `index`"));
  // The answer is well formed, so embed_batch accepts it as an empty list. It is embed_query that
  // fails, because it has no first vector to return.
  rig.stub.script("/embeddings", {Reply::json(R"({"data": []})")});
  EXPECT_FALSE(block_on(service.embed_query(nullptr, "i", "q")));
  rig.stub.script("/embeddings", {Reply::json("busy", 429)});
  auto failed = block_on(service.embed_batch(nullptr, {"a"}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(capture.sink().contains("Embedding API error: status=429 Too Many Requests, body=busy"));
  expect_no_secret(failed.error().display(), capture.sink(), rig.stub.base_url());
}

TEST(TranslationService, RequestAndEveryErrorText) {
  Rig rig;
  log::ScopedCapture capture("trace");
  // The model name is used in the path scripted below, so a wrong path would get no scripted
  // reply. The one-second limit is for the hanging case.
  TranslationService service({kKey, rig.stub.base_url() + "//", "nllb-200", 1}, rig.client);
  const std::string path = "/v1/nllb-200/translation";
  // The additional field shows that unknown keys in the answer are ignored.
  rig.stub.script(path, {Reply::json(R"({"translation_text": "Ajedrez", "other": 1})")});
  auto text = block_on(service.translate_text(nullptr, "Chess", "eng_Latn", "spa_Latn"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Ajedrez");
  const auto request = rig.stub.received().back();
  EXPECT_EQ(request.target, path);
  EXPECT_EQ(request.header("Authorization"), std::string("Token ") + kKey);
  EXPECT_EQ(request.body, R"({"text":"Chess","source":"eng_Latn","target":"spa_Latn"})");

  Reply hang;
  hang.hang = true;
  struct Case {
    Reply reply;
    std::string message_start;
  };
  // One case for each stage that can fail: the status, the reading of the body, and the sending.
  // The last compares only the fixed start, since the rest is the transport's own wording.
  const Case cases[] = {{Reply::json("bad key", 401), "External API 'NLP Cloud' error: API returned error status 401 Unauthorized: bad key"},
                        {Reply::json(R"({"text": "x"})"), "External API 'NLP Cloud' error: Failed to parse response: missing field `translation_text`"},
                        {hang, "External API 'NLP Cloud' error: Failed to send request: "}};
  for (const auto& c : cases) {
    rig.stub.script(path, {c.reply});
    auto failed = block_on(service.translate_text(nullptr, "Chess", "eng_Latn", "spa_Latn"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(c.message_start)) << failed.error().display();
    // The capture is not cleared between rounds, so each check also goes over the lines and spans
    // left by the earlier cases.
    expect_no_secret(failed.error().display(), capture.sink(), rig.stub.base_url());
  }
}

// Unscripted paths answer 404: whatever the outcome, the call's span sits under the given one.
TEST(ResolutionClients, EachCallOpensItsSpanUnderTheGivenParentOrStartsATraceWithoutOne) {
  Rig rig;
  log::ScopedCapture capture("trace");
  const std::string base = rig.stub.base_url();
  HobbyValidationService validation({kKey, "gpt-test", base, 5}, rig.client);
  BorderlineDuplicateValidationService borderline({kKey, base, "gpt-4o", std::nullopt, 5}, rig.client);
  EmbeddingService embeddings({kKey, base, "embed-m", 5}, rig.client);
  TranslationService translation({kKey, base, "nllb", 5}, rig.client);
  struct Case {
    std::string provider;
    std::function<void(log::SpanPtr)> call;
  };
  const Case cases[] = {
      {"hobby_validation", [&](log::SpanPtr p) { (void)block_on(validation.validate(p, "Go", "en", {}, std::nullopt, "d")); }},
      {"borderline_duplicate",
       [&](log::SpanPtr p) { (void)block_on(borderline.validate_borderline_duplicate(p, "a", "b", "t", "d", "en")); }},
      {"embedding", [&](log::SpanPtr p) { (void)block_on(embeddings.embed_query(p, "Find it", "Chess")); }},
      {"translation", [&](log::SpanPtr p) { (void)block_on(translation.translate_text(p, "Chess", "eng_Latn", "spa_Latn")); }},
  };
  for (const auto& c : cases) {
    for (bool with_parent : {true, false}) {
      // Clearing first means the lists read below hold the spans of this round only.
      capture.sink().clear();
      // `parent` is still held while the checks run, so its span has not ended and the list of
      // ended spans contains the client's span alone.
      auto parent = with_parent ? log::Span::start("graph_flow.task", "test", log::Level::info, nullptr) : nullptr;
      c.call(parent);
      // ASSERT rather than EXPECT, because front() below needs at least one ended span.
      ASSERT_EQ(capture.sink().ended_spans(), std::vector<std::string>{"external.call"}) << c.provider;
      const log::Fields fields = capture.sink().ended_span_fields().front();
      // The provider has to be the first field of the span, not merely one among them.
      EXPECT_EQ(fields.front().key + "=" + fields.front().value, "provider=" + c.provider);
      const auto ids = capture.sink().ended_span_ids().front();
      if (!parent) {
        // Without a parent the span must name none, which makes it the root of its own trace.
        EXPECT_FALSE(ids.parent_span_id) << c.provider;
        continue;
      }
      EXPECT_EQ(ids.parent_span_id, parent->span_id()) << c.provider;
      // The parent's id alone would not be enough: the span must also carry the same trace id to
      // appear in the parent's trace.
      EXPECT_EQ(ids.trace_id, parent->trace_id()) << c.provider;
    }
  }
}

TEST(CosineSimilarity, EdgeCasesAndTheSideBySideFormMatchBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Vectors of different length give 0 instead of being compared over their common part.
  EXPECT_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), 0.0f);
  EXPECT_EQ(cosine_similarity(std::vector<float>{}, std::vector<float>{}), 0.0f);
  // A zero vector has norm 0, and dividing by it would give NaN; the expected result is 0.
  EXPECT_EQ(cosine_similarity(std::vector<float>{0, 0}, std::vector<float>{1, 1}), 0.0f);
  // A NaN among the elements is not hidden behind a 0: it comes out as NaN, and ranking has to
  // deal with it.
  EXPECT_TRUE(std::isnan(cosine_similarity(std::vector<float>{nan, 1}, std::vector<float>{1, 1})));
  // The dot product is 18 + 32 = 50 and the norms are 5 and 10, so the result is 50 / 50 = 1
  // exactly.
  EXPECT_EQ(cosine_similarity(std::vector<float>{3, 4}, std::vector<float>{6, 8}), 1.0f);

  std::vector<float> query;
  std::vector<std::vector<float>> rows;
  // 37 elements and 21 rows are both odd, so a version that works in even-sized blocks is left
  // with a remainder in each direction.
  for (int i = 0; i < 37; ++i) query.push_back(std::sin(i * 0.7f));
  for (int r = 0; r < 21; ++r) {
    std::vector<float> row;
    // Row 5 is one element short and row 9 is all zeros; with the NaN put into row 13 below, the
    // special cases sit among ordinary rows and must not disturb their neighbours.
    for (int i = 0; i < (r == 5 ? 36 : 37); ++i) row.push_back(std::cos(i * 0.3f + r) * (r == 9 ? 0 : 1));
    if (r == 13) row[4] = nan;
    rows.push_back(std::move(row));
  }
  const auto batch = cosine_similarities(query, rows);
  ASSERT_EQ(batch.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const float one = cosine_similarity(query, rows[r]);
    // NaN is checked by kind, as its bit pattern may differ between two computations. Other
    // results are compared bit for bit, which is stricter than ==: it tells 0.0 from -0.0.
    if (std::isnan(one)) EXPECT_TRUE(std::isnan(batch[r])) << r;
    else EXPECT_EQ(std::bit_cast<std::uint32_t>(batch[r]), std::bit_cast<std::uint32_t>(one)) << r;
  }
}

TEST(RankCandidates, SameLanguageFirstThenSimilarityAtOrAboveTheThreshold) {
  auto c = [](std::string name, std::string language, float s) { return DuplicateCandidate{name, language, {}, s}; };
  // "a" has the highest similarity but another language, so it comes last. "b" and "e" tie at 0.86
  // and keep their input order. "c" lies exactly at 0.85 and stays, while "d" is the next float
  // below it and is dropped. "f" is dropped too, since NaN is not at or above anything.
  const auto ranked = rank_candidates({c("a", "es", 0.99f), c("b", "en", 0.86f), c("c", "en", 0.85f),
                                       c("d", "en", std::nextafter(0.85f, 0.0f)), c("e", "en", 0.86f),
                                       c("f", "en", std::numeric_limits<float>::quiet_NaN())},
                                      "en");
  std::vector<std::string> names;
  for (const auto& r : ranked) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "e", "c", "a"}));
}

}  // namespace
}  // namespace zv::pipeline
