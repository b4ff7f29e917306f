// The screening clients against the loopback stub: the exact requests they send, how each
// answer becomes a verdict or an error text, and that no key or address leaks into a text.

#include "src/pipeline/resolution/resolution_tasks.hpp"
#include "src/pipeline/screening/gemini_relevance.hpp"
#include "src/pipeline/screening/lakera_detection.hpp"
#include "src/pipeline/screening/moderation_service.hpp"
#include "src/pipeline/screening/screening_tasks.hpp"

#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace zv::pipeline {
namespace {
namespace asio = boost::asio;
using config::LakeraConfidenceLevel;
using http_client::testing::LoopbackServer;
using http_client::testing::Reply;
using L = LakeraConfidenceLevel;

// Sent as the credential in each client test, then searched for in error texts, span fields and
// log messages.
constexpr std::string_view kKey = "screening-test-key-41c7";

// Runs one coroutine to its end on the calling thread. io.run() returns once no work is left, so
// the future is ready by then; get() rethrows an exception that left the coroutine.
template <typename T>
T await(asio::awaitable<T> call) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(call), asio::use_future);
  io.run();
  return future.get();
}

struct Rig {
  LoopbackServer stub;
  // The client is bound to no address, so a test can use the same one for the stub and for a
  // closed address.
  std::shared_ptr<const http_client::Client> client =
      std::make_shared<const http_client::Client>(http_client::Client::Options{});
};

// A stopped server's address: nothing answers there.
std::string closed_address() {
  LoopbackServer brief;
  // The returned string is built before brief is destroyed, so the address is read from a live
  // server and is dead by the time the caller has it.
  return brief.base_url();
}

// The address must not be empty: find would report an empty string at position 0 and the check
// would fail.
void expect_no_secret(const std::string& text, std::string_view address) {
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  EXPECT_EQ(text.find(address), std::string::npos) << text;
}

TEST(LakeraThresholds, ExactKeyElseLongestPatternElseNone) {
  // The patterns overlap on purpose: "abc_deg" fits abc_d*, abc* and *, so only the choice of the
  // longest one yields L3Likely.
  const std::map<std::string, L> thresholds{
      {"abc*", L::L5Unlikely}, {"abc_d*", L::L3Likely}, {"abc_def", L::L1Confident}, {"*", L::L2VeryLikely}};
  struct Case {
    std::string detector;
    std::optional<L> threshold;
  };
  const Case cases[] = {
      {"abc_def", L::L1Confident},  // the exact key beats every pattern
      {"abc_deg", L::L3Likely},     // abc_d* is longer than abc*
      {"abc_x", L::L5Unlikely},
      {"abc", L::L5Unlikely},       // an empty rest matches
      {"ab", L::L2VeryLikely},      // only "*" applies
      {"", L::L2VeryLikely},
  };
  for (const auto& c : cases) EXPECT_EQ(lakera_threshold(thresholds, c.detector), c.threshold) << c.detector;
  // Without the "*" entry nothing catches "ab", which is shorter than the prefix "abc", so the
  // result is no threshold instead of some default level.
  EXPECT_EQ(lakera_threshold({{"abc*", L::L5Unlikely}}, "ab"), std::nullopt);
  EXPECT_EQ(lakera_threshold({}, "abc"), std::nullopt);
}

// Severity falls from L1 to L5, with NoLevel below them. A detector is flagged when its level is
// at least as severe as the threshold: against L2VeryLikely, L1Confident is flagged and L3Likely
// is not.
TEST(LakeraThresholds, TheMostSevereLevelOfADetectorMeetsItsThreshold) {
  using Items = std::vector<LakeraResultsItem>;
  struct Case {
    Items results;
    std::map<std::string, L> thresholds;
    bool flagged;
  };
  // The two rows that hold "x" twice differ only in order, so code that looked at just the first
  // or just the last result of a detector would fail one of them.
  const Case cases[] = {
      {{{"prompt_attack", L::L3Likely}}, {{"prompt_attack", L::L2VeryLikely}}, false},  // below
      {{{"prompt_attack", L::L2VeryLikely}}, {{"prompt_attack", L::L2VeryLikely}}, true},  // at
      {{{"prompt_attack", L::L1Confident}}, {{"prompt_attack", L::L2VeryLikely}}, true},  // above
      {{{"pii/email", L::L1Confident}}, {{"pii*", L::L2VeryLikely}}, true},
      {{{"pii/email", L::L3Likely}}, {{"pii*", L::L2VeryLikely}}, false},
      {{{"moderated", L::L4LessLikely}}, {{"*", L::L4LessLikely}}, true},
      {{{"moderated", L::L1Confident}}, {}, false},                                    // not configured
      {{{"x", L::NoLevel}}, {{"x", L::NoLevel}}, true},                                 // present is enough
      {{{"x", L::NoLevel}}, {{"x", L::L5Unlikely}}, false},
      {{{"x", L::L5Unlikely}}, {{"x", L::L5Unlikely}}, true},
      {{{"x", L::L2VeryLikely}}, {{"x", L::L1Confident}}, false},
      {{{"x", L::L3Likely}, {"x", L::L1Confident}}, {{"x", L::L1Confident}}, true},     // worst of a detector
      {{{"x", L::L1Confident}, {"x", L::L3Likely}}, {{"x", L::L1Confident}}, true},
      {{}, {{"*", L::NoLevel}}, false},
  };
  for (const auto& c : cases) {
    // The label names the first detector of a failing row. One row has no results, and front() on
    // an empty vector is undefined, hence the test for empty.
    EXPECT_EQ(lakera_flagged(c.results, c.thresholds), c.flagged)
        << (c.results.empty() ? "" : c.results.front().detector_type);
  }
}

TEST(LakeraScreener, PostsTheTextWithTheKeyAndReadsEveryAnswer) {
  Rig rig;
  const std::string endpoint = rig.stub.base_url() + "/v2/guard";
  // The endpoint is given whole, path included. With prompt_attack set to L3Likely, an answer of
  // l2_very_likely is flagged and l4_less_likely passes.
  LakeraScreener screener({endpoint, std::string(kKey), 5, {{"prompt_attack", L::L3Likely}}}, rig.client);
  struct Case {
    Reply reply;
    std::string outcome;  // "flagged", "passed" or the error text
  };
  // Missing and empty results both pass, but an unknown level is an error, not a pass. Column 63
  // in that error is the brace right after "l9", whose closing quote is character 62 of the body.
  const Case cases[] = {
      {Reply::json(R"({"results": [{"detector_type": "prompt_attack", "result": "l2_very_likely"}]})"), "flagged"},
      {Reply::json(R"({"results": [{"detector_type": "prompt_attack", "result": "l4_less_likely"}], "x": 1})"), "passed"},
      {Reply::json("{}"), "passed"},
      {Reply::json(R"({"results": []})"), "passed"},
      {Reply::json(R"({"results": [{"detector_type": "prompt_attack", "result": "l9"}]})"),
       "ParseError(Error(\"unknown variant `l9`, expected one of `l1_confident`, `l2_very_likely`, `l3_likely`, "
       "`l4_less_likely`, `l5_unlikely`, `no_level`\", line: 1, column: 63))"},
      {Reply::json(R"({"error": "bad key"})", 401), R"(ApiError { status: 401, message: "{\"error\": \"bad key\"}" })"},
  };
  for (const auto& c : cases) {
    rig.stub.script("/v2/guard", {c.reply});
    auto flagged = await(screener.screen(nullptr, "Chess night", "Bring a board"));
    // Two questions in one expression: whether there is an answer at all, and only then whether it
    // is flagged. An error is compared by its display text.
    EXPECT_EQ(flagged ? (*flagged ? "flagged" : "passed") : flagged.error().display(), c.outcome);
  }
  auto seen = rig.stub.received();
  // One request per case shows that error answers such as the 401 are not retried. ASSERT stops
  // the test here, before seen[0] could be read from an empty list.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v2/guard");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Title and description are joined by one space into a single user message, and the key order is
  // part of the comparison.
  EXPECT_EQ(seen[0].body, R"({"messages":[{"role":"user","content":"Chess night Bring a board"}]})");

  // A series post has no title: the content begins with the space.
  EXPECT_EQ(lakera_request_body("", "Only \"text\""), R"({"messages":[{"role":"user","content":" Only \"text\""}]})");

  // The capture starts after the loop, so the spans it holds come from the unreachable call alone
  // and can be counted exactly.
  log::ScopedCapture capture;
  const std::string gone = closed_address();
  LakeraScreener unreachable({gone + "/v2/guard", std::string(kKey), 5, {}}, rig.client);
  auto failed = await(unreachable.screen(nullptr, "T", "x"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("RequestError(")) << failed.error().display();
  expect_no_secret(failed.error().display(), gone);
  // Span fields are searched as well as the error text, since a failed connection could put the
  // address into either.
  for (const auto& fields : capture.sink().ended_span_fields()) {
    for (const auto& field : fields) expect_no_secret(field.value, gone);
  }
  // A failed call still ends its span, and exactly one. The list must be known to be non-empty
  // before [0][0] is read.
  ASSERT_EQ(capture.sink().ended_spans(), std::vector<std::string>{"external.call"});
  // The service name is expected as the first field, so reordering the span's fields breaks this
  // line.
  EXPECT_EQ(capture.sink().ended_span_fields()[0][0].value, "lakera");
}

// Any configured limit gives a slow answer its time; a very large one used to overflow into a
// limit of one millisecond, which failed every call.
TEST(LakeraScreener, AnyConfiguredTimeLimitLetsASlowAnswerThrough) {
  auto client = std::make_shared<const http_client::Client>(http_client::Client::Options{});
  // An ordinary limit, then 2^53 s, which fits a signed 64-bit count of seconds but not of
  // nanoseconds, then 2^64 - 1, which does not fit the signed count of seconds either.
  for (std::uint64_t secs : {std::uint64_t{5}, std::uint64_t{1} << 53, std::numeric_limits<std::uint64_t>::max()}) {
    LoopbackServer slow([](const http_client::testing::ReceivedRequest&) {
      Reply reply = Reply::json(R"({"results": []})");
      // A held reply waits for release(), which lets the test decide how slow the answer is.
      reply.held = true;
      return reply;
    });
    LakeraScreener screener({slow.base_url() + "/v2/guard", std::string(kKey), secs, {}}, client);
    // await blocks this thread, so another one has to release the reply. It first waits for the
    // request to arrive, then 50 ms more, far beyond a limit of one millisecond, so a limit that
    // collapsed would expire first.
    std::thread releaser([&] {
      slow.wait_for_requests(1, std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      slow.release();
    });
    auto passed = await(screener.screen(nullptr, "T", "x"));
    // Joined before the end of the loop body: destroying a joinable std::thread terminates the
    // program, and the thread uses slow by reference.
    releaser.join();
    // Passing needs both an answer and the value false, meaning not flagged; a timeout would show
    // its error text here.
    EXPECT_TRUE(passed && !*passed) << secs << ": " << (passed ? "" : passed.error().display());
  }
  // Ordinary values pass through unchanged, while the largest is capped at 24 hours, which is
  // 86400 s and far from overflow.
  EXPECT_EQ(http_client::seconds_limit(7), std::chrono::seconds(7));
  EXPECT_EQ(http_client::seconds_limit(std::numeric_limits<std::uint64_t>::max()), std::chrono::hours(24));
}

// The categories arrive in an unordered_map, so the reason has a stable text only because the
// names are sorted. Here b and a are true and c is false, which gives "a, b".
TEST(ModerationReason, TrueCategoriesInByteOrder) {
  EXPECT_EQ(moderation_reason({{"b", true}, {"a", true}, {"c", false}}), "Flagged for: a, b");
  EXPECT_EQ(moderation_reason({{"violence", true}}), "Flagged for: violence");
  EXPECT_EQ(moderation_reason({{"c", false}}), "Content flagged by moderation");
  EXPECT_EQ(moderation_reason({}), "Content flagged by moderation");
}

struct ModerationRig : Rig {
  std::shared_ptr<const ModerationService> service(std::string base_url) {
    // The object store points at a loopback port where the tests expect no server, and a single
    // attempt keeps a failing download from being retried.
    auto store = s3::Client::create({.endpoint = "http://127.0.0.1:1", .region = "us-east-1",
                                     .credentials = {.access_key_id = "k", .secret_access_key = "s"},
                                     .force_path_style = true},
                                    {.retry = s3::RetryPolicy{.max_attempts = 1}});
    return std::make_shared<const ModerationService>(
        ModerationServiceSettings{std::move(base_url), "unverified-offer-images", std::string(kKey)}, client,
        std::make_shared<const s3::Client>(std::move(*store)));
  }
};

TEST(ModerationService, EveryAnswerBecomesAVerdict) {
  ModerationRig rig;
  // The doubled slash at the end of the base address must not reach the request: the target
  // checked below is still "/v1/moderations".
  auto service = rig.service(rig.stub.base_url() + "//");
  // The first result has a true category but is not flagged, so it is passed over. The second
  // decides, with its names sorted to "a, b". The third is flagged too, yet its z must not appear
  // in the reason.
  const std::string flagged =
      R"({"results": [{"flagged": false, "categories": {"x": true}}, {"flagged": true, "categories": {"b": true, "a": true, "c": false}},
                      {"flagged": true, "categories": {"z": true}}]})";
  // The expected text is a prefix, because the message of an unexpected error goes on after "at "
  // with a part the table leaves open.
  struct Case {
    Reply reply;
    std::string verdict;  // "approved", "rejected: ..", "error: .." or "failed: .."
  };
  // The last two rows show the two ways to fail: an HTTP error status becomes an Error verdict
  // with status and body, while a 200 answer without results comes back as an AppError in place of
  // a verdict.
  const Case cases[] = {
      {Reply::json(R"({"results": []})"), "approved"},
      {Reply::json(R"({"results": [{"flagged": false, "categories": {"hate": true}}], "id": "m"})"), "approved"},
      {Reply::json(flagged), "rejected: Flagged for: a, b"},
      {Reply::json(R"({"results": [{"flagged": true, "categories": {}}]})"), "rejected: Content flagged by moderation"},
      {Reply::json("slow down", 429), "error: OpenAI API error: status=429 Too Many Requests body=slow down"},
      {Reply::json(R"({"id": "m"})"), "failed: Unexpected error at "},
  };
  for (const auto& c : cases) {
    rig.stub.script("/v1/moderations", {c.reply});
    auto verdict = await(service->moderate(nullptr, to_json(ModerationTextPart{"hello"})));
    std::string got;
    // Separates the outer failure from the verdict kinds, so "failed: " and "error: " cannot be
    // mistaken for each other in the table.
    if (!verdict) got = "failed: " + verdict.error().display();
    else if (verdict->kind == ModerationVerdict::Kind::Approved) got = "approved";
    else got = (verdict->kind == ModerationVerdict::Kind::Rejected ? "rejected: " : "error: ") + verdict->text;
    EXPECT_TRUE(got.starts_with(c.verdict)) << got;
  }
  auto seen = rig.stub.received();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/moderations");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The part passed to moderate is wrapped in an array of one, even for a single text.
  EXPECT_EQ(seen[0].body, R"({"model":"omni-moderation-latest","input":[{"type":"text","text":"hello"}]})");
}

TEST(ModerationService, TextFirstAndThePictureOnlyWhenThereIsOne) {
  ModerationRig rig;
  auto service = rig.service(rig.stub.base_url());
  // One scripted reply serves both of the calls that follow.
  rig.stub.script("/v1/moderations", {Reply::json(R"({"results": []})")});
  // No picture key, or a key without a content type: the text alone decides.
  EXPECT_EQ(await(service->moderate_offer(nullptr, "", "Lessons", std::nullopt, std::nullopt)), ModerationVerdict::approved());
  EXPECT_EQ(await(service->moderate_offer(nullptr, "T", "D", std::string("k.webp"), std::nullopt)), ModerationVerdict::approved());
  auto seen = rig.stub.received();
  // Two offers made two requests, so the picture key without a content type caused no second call.
  ASSERT_EQ(seen.size(), 2u);
  // An empty title keeps its label and line, and the description also ends in a newline.
  EXPECT_EQ(seen[0].body, R"({"model":"omni-moderation-latest","input":[{"type":"text","text":"Title: \nDescription: Lessons\n"}]})");

  // A rejected text never fetches the picture (the store here is unreachable).
  rig.stub.script("/v1/moderations", {Reply::json(R"({"results": [{"flagged": true, "categories": {"spam": true}}]})")});
  log::ScopedCapture capture;
  // Had the picture been fetched, the unreachable store would have turned this into an Error
  // verdict, so Rejected shows that the text ended the check.
  EXPECT_EQ(await(service->moderate_offer(nullptr, "T", "D", std::string("k.webp"), std::string("image/webp"))),
            ModerationVerdict::rejected("Flagged for: spam"));
  EXPECT_TRUE(capture.sink().contains("Content rejected by moderation: Flagged for: spam"));

  // A passing text with a picture that cannot be fetched is an error, logged with bucket and key.
  rig.stub.script("/v1/moderations", {Reply::json(R"({"results": []})")});
  auto verdict = await(service->moderate_offer(nullptr, "T", "D", std::string("k.webp"), std::string("image/webp")));
  EXPECT_EQ(verdict.kind, ModerationVerdict::Kind::Error);
  EXPECT_TRUE(verdict.text.starts_with("Unexpected error at ")) << verdict.text;
  // The stub counts from the start of the test: two approvals, one rejection and this passing text
  // make four. The picture adds none, because its download failed before there was anything to
  // send.
  EXPECT_EQ(rig.stub.received().size(), 4u);
  bool logged = false;
  // The loop goes on after the match, because each captured message is also searched for the key.
  for (const auto& m : capture.sink().messages()) {
    if (m.starts_with("Failed to download image from S3: DownloadFailed { bucket: \"unverified-offer-images\", key: \"k.webp\""))
      logged = true;
    EXPECT_EQ(m.find(kKey), std::string::npos) << m;
  }
  EXPECT_TRUE(logged);

  const std::string gone = closed_address();
  auto unreachable = rig.service(gone);
  // Without a picture the object store plays no part, so the error can only come from the
  // moderation request itself.
  auto failed = await(unreachable->moderate_offer(nullptr, "T", "D", std::nullopt, std::nullopt));
  EXPECT_EQ(failed.kind, ModerationVerdict::Kind::Error);
  EXPECT_TRUE(failed.text.starts_with("Unexpected error at ")) << failed.text;
  expect_no_secret(failed.text, gone);
}

TEST(GeminiRelevance, AddressAndRequestAsTheServiceReadsThem) {
  // However many slashes end the base address, one is left before "models": "v1beta///" becomes
  // "v1beta/models".
  EXPECT_EQ(gemini_relevance_url({"k&1", "https://g.example/v1beta///", "gemini-x", std::nullopt}),
            "https://g.example/v1beta/models/gemini-x:generateContent?key=k&1");
  const std::string prompt = relevance_prompt("Chess", "", "Weekly games");
  // The first blank line marks the end of the fixed instructions. Its offset of 301 notices a
  // change in their length without repeating the text here.
  EXPECT_EQ(prompt.find("\n\n"), 301u);
  EXPECT_TRUE(prompt.ends_with("\n\nHobby: Chess\nOffer Title: \nOffer Description: Weekly games")) << prompt;
  // Only is_relevant is required by the schema; reason may be left out, and the answers tested
  // below include one without it.
  EXPECT_EQ(gemini_request_body("p"),
            R"({"contents":[{"role":"user","parts":[{"text":"p"}]}],"generationConfig":{"responseMimeType":"application/json",)"
            R"("responseSchema":{"type":"object","properties":{"is_relevant":{"type":"boolean"},"reason":{"type":"string"}},)"
            R"("required":["is_relevant"]}}})");
}

// Wraps a verdict the way the service sends it: as a string inside the answer. dump() escapes its
// quotes, so the client has to parse twice, first the envelope and then the text.
std::string gemini_answer(std::string_view verdict_text) {
  // nlohmann::json takes a braced list for an object when its elements are pairs that start with a
  // string, and otherwise for an array. The additional braces around "content" and "text"
  // therefore make candidates and parts arrays of one object.
  return nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", verdict_text}}}}}}}}}}.dump();
}

TEST(GeminiRelevance, EveryAnswerBecomesAVerdictOrAMessage) {
  Rig rig;
  // The base address ends in a slash, and the target checked below still starts with a single one.
  GeminiRelevanceService gemini({std::string(kKey), rig.stub.base_url() + "/", "gemini-test", 7}, rig.client);
  struct Case {
    Reply reply;
    std::string outcome;
  };
  // Unknown fields are ignored, and a null reason reads like a missing one. No candidates and no
  // parts share one message, while a candidate without content counts as a parse failure.
  const Case cases[] = {
      {Reply::json(gemini_answer(R"({"is_relevant": true})")), "true -"},
      {Reply::json(gemini_answer(R"({"is_relevant": false, "reason": "Cooking", "extra": 1})")), "false Cooking"},
      {Reply::json(gemini_answer(R"({"is_relevant": false, "reason": null})")), "false -"},
      {Reply::json(gemini_answer(R"({"reason": "x"})")),
       "External API 'gemini_relevance' error: Failed to parse structured JSON: missing field `is_relevant`"},
      {Reply::json(R"({"candidates": []})"), "External API 'gemini_relevance' error: Empty response from Gemini"},
      {Reply::json(R"({"candidates": [{"content": {"parts": []}}]})"),
       "External API 'gemini_relevance' error: Empty response from Gemini"},
      {Reply::json(R"({"candidates": [{}]})"),
       "External API 'gemini_relevance' error: Failed to parse response: missing field `content`"},
      {Reply::json("quota", 500), "External API 'gemini_relevance' error: API error: status=500 Internal Server Error body=quota"},
  };
  for (const auto& c : cases) {
    // The reply is registered under the path alone; the query with the key is seen only in the
    // recorded target.
    rig.stub.script("/models/gemini-test:generateContent", {c.reply});
    auto answer = await(gemini.check("Chess", "Games", "Weekly"));
    // "-" stands for an absent reason, so "false -" and "false Cooking" tell the two apart.
    EXPECT_EQ(answer ? fmt::format("{} {}", answer->is_relevant, answer->reason.value_or("-")) : answer.error().display(),
              c.outcome);
  }
  auto seen = rig.stub.received();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "POST");
  // The key travels in the query here, not in an Authorization header, so an error that quoted the
  // request address would reveal it. That is why the display and debug texts are both searched
  // below.
  EXPECT_EQ(seen[0].target, "/models/gemini-test:generateContent?key=" + std::string(kKey));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[0].body, gemini_request_body(relevance_prompt("Chess", "Games", "Weekly")));

  const std::string gone = closed_address();
  GeminiRelevanceService unreachable({std::string(kKey), gone, "gemini-test", std::nullopt}, rig.client);
  auto failed = await(unreachable.check("Chess", "Games", "Weekly"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("External API 'gemini_relevance' error: Request failed: "));
  expect_no_secret(failed.error().display(), gone);
  expect_no_secret(failed.error().debug(), gone);
}

TEST(ScreeningAssembly, TheFullGraphHoldsTheScreeningTasksAndTheLocalGraphCreatesNoClient) {
  // Supplies the pool's executor and is not run in this test. Declared before the pool, it is
  // destroyed after it.
  asio::io_context io;
  config::DatabaseConfig database;
  database.host = "127.0.0.1";
  database.port = 1;
  auto pool = db::Pool::create(io.get_executor(), db::postgres_config(database), std::nullopt, 1);
  auto store = s3::Client::create({.endpoint = "http://127.0.0.1:1", .region = "us-east-1",
                                   .credentials = {.access_key_id = "k", .secret_access_key = "s"}},
                                  {});
  auto shared_store = std::make_shared<const s3::Client>(std::move(*store));
  config::AppConfig config;
  // A recognisable address that the log check below looks for; it appears there only when the
  // moderation service is created.
  config.openai_config.base_url = "http://moderation.test";
  // Counts calls of the factory below, which shows whether assembly asked for outside clients.
  int created = 0;
  auto outside = [&]() -> std::expected<OutsideServiceTasks, AppError> {
    ++created;
    OutsideServiceTasks tasks;
    auto added = add_screening_tasks(tasks, config, {pool, shared_store});
    if (!added) return std::unexpected(added.error());
    // The full graph starts only with every task of its edges.
    auto resolution = add_resolution_tasks(tasks, config, pool);
    if (!resolution) return std::unexpected(resolution.error());
    return tasks;
  };
  // The local round has to come first: the counter is not reset, so it must still be 0 there and
  // reach 1 in the full round.
  for (bool local : {true, false}) {
    // A new capture for each round keeps the start-up line of one graph out of the other's check.
    log::ScopedCapture capture;
    config.enable_local_dev_mode = local;
    auto assembled = assemble_pipeline(config, pool, outside);
    ASSERT_TRUE(assembled);
    EXPECT_EQ(created, local ? 0 : 1);
    EXPECT_EQ(capture.sink().contains("ModerationService initialized (base_url=http://moderation.test)"), !local);
    for (const char* id : {"language_detection", "lakera_detection", "prohibited_content", "offer_hobby_relevance"}) {
      // An unknown id gives a null task, which is what the local graph should return for these
      // four. The id is compared only when there is a task.
      auto task = assembled->graph->task(id);
      EXPECT_EQ(task != nullptr, !local) << id;
      if (task) EXPECT_EQ(task->id(), id);
    }
  }
}

}  // namespace
}  // namespace zv::pipeline
