// The server functions through the route table of "App server", with scripted services that
// record every call.

#include "src/app/servers/app_router.hpp"
#include "src/server_functions/add_offer_session.hpp"
#include "src/server_functions/functions.hpp"

#include "lib/http/testing.hpp"
#include "lib/log/log.hpp"
#include "lib/base64url/base64url.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace zv::server_functions {
namespace {

// Has to stay a well-formed UUID: the tests dereference the result of parsing it without a check.
// It serves as user, listing, tag and session id alike.
const std::string kUuid = "0b7e2a4c-35d4-4f8e-9a51-2c6f1d0e9b3a";

// One object shared by the test and all its scripted services. The services are called through
// const methods, yet they can write here because they hold only a pointer to it. A test may change
// the fields between two calls to steer the next answer.
struct Script {
  std::vector<std::string> calls;
  std::string failure;  // when set, every service fails with this text
  // Empty means that the lookup succeeds and nobody is signed in, which is different from a set
  // `failure`.
  std::optional<auth::User> user;
  std::string hobby_name = "Chess";
};
using ScriptPtr = std::shared_ptr<Script>;

// The common body of the scripted methods. With `failure` set to "HobbyNotFound" the caller gets
// that text as the error and `value` is dropped; with an empty `failure` it gets `value`.
template <typename T>
std::expected<T, std::string> answer(const ScriptPtr& script, std::string call, T value) {
  // Recorded before the failure check, so a call that is made to fail still shows up in `calls`.
  script->calls.push_back(std::move(call));
  if (!script->failure.empty()) return std::unexpected(script->failure);
  return value;
}
// The page's session id as the call shows it, when it named one.
std::string named(const std::optional<std::string>& session_id) { return session_id ? ", " + *session_id : ""; }

struct ScriptedAuth final : AuthService {
  explicit ScriptedAuth(ScriptPtr s) : script(std::move(s)) {}
  ServiceResult<std::optional<auth::User>> get_user(const RenderContext&) const override {
    co_return answer(script, "auth.get_user", script->user);
  }
  ScriptPtr script;
};

struct ScriptedGeo final : GeoService {
  explicit ScriptedGeo(ScriptPtr s) : script(std::move(s)) {}
  ServiceResult<std::vector<ResolvedLocation>> search(std::string lang, std::string query) const override {
    co_return answer(script, fmt::format("geo.search({}, {})", lang, query),
                     std::vector{ResolvedLocation{{48.2, 16.37}, "Wien"}});
  }
  // Echoes the coordinates it was given. The recorded call prints 2.0 as "2", while the JSON
  // answer writes "2.0", so the two expected texts differ for the same number.
  ServiceResult<ResolvedLocation> reverse(std::string lang, double lat, double lng) const override {
    co_return answer(script, fmt::format("geo.reverse({}, {}, {})", lang, lat, lng), ResolvedLocation{{lat, lng}, "Paris, France"});
  }
  ScriptPtr script;
};

struct ScriptedHobby final : HobbyService {
  explicit ScriptedHobby(ScriptPtr s) : script(std::move(s)) {}
  ServiceResult<HobbyMatches> search(std::string lang, std::string query) const override {
    co_return answer(script, fmt::format("hobby.search({}, {})", lang, query), HobbyMatches({Hobby{"h1", "Chess"}}));
  }
  ServiceResult<bool> exists(std::string id) const override { co_return answer(script, "hobby.exists(" + id + ")", true); }
  ServiceResult<std::optional<Hobby>> get(std::string lang, std::string id) const override {
    // The id is echoed and the name comes from the script, so a test can plant bytes here that
    // JSON cannot hold.
    co_return answer(script, fmt::format("hobby.get({}, {})", lang, id), std::optional<Hobby>(Hobby{id, script->hobby_name}));
  }
  ScriptPtr script;
};

struct ScriptedSession final : AddOfferSessionService {
  explicit ScriptedSession(ScriptPtr s) : script(std::move(s)) {}
  ServiceResult<SubmitOutcome> submit(const RenderContext& context, std::optional<std::string> image,
                                      std::optional<std::string> session_id) const override {
    // The cookie is appended before the outcome is decided, so it must reach the client even when
    // the submit fails.
    context.response().append_header("set-cookie", "aos=s1; HttpOnly; Path=/; Max-Age=60");
    // An absent picture is recorded as "no image". The last field of the outcome follows the
    // picture, which is how a test sees in the JSON whether the upload arrived.
    co_return answer(script, "session.submit(" + image.value_or("no image") + named(session_id) + ")",
                     SubmitOutcome{StepSession{OwnHobby{"Go", "en"}, std::nullopt, std::nullopt}, true, image.has_value()});
  }
  ServiceResult<std::string> update(const RenderContext& context, UpdateCommand command,
                                    std::optional<std::string> session_id) const override {
    context.response().append_header("set-cookie", "aos=s1; HttpOnly; Path=/; Max-Age=60");
    co_return answer(script, "session.update(" + debug_text(command) + named(session_id) + ")", std::string("s1"));
  }
  ServiceResult<std::optional<WizardSession>> get(const RenderContext& context,
                                                  std::optional<std::string> asked) const override {
    context.response().append_header("set-cookie", "aos=s1; HttpOnly; Path=/; Max-Age=60");
    StepSession session{HobbyId{"h"}, std::nullopt, std::nullopt};
    // Asking for a session by id gives the published variant, encoded as an object under
    // "Published"; without an id the plain step session is returned. The two JSON shapes show
    // which branch ran.
    if (asked) co_return answer(script, "session.get(" + *asked + ")", std::optional<WizardSession>(PublishedSession{session}));
    co_return answer(script, "session.get", std::optional<WizardSession>(session));
  }
  ScriptPtr script;
};

struct ScriptedDescribe final : DescribeService {
  explicit ScriptedDescribe(ScriptPtr s) : script(std::move(s)) {}
  ServiceResult<std::vector<RootListingSummary>> search_parent_listings(const RenderContext&,
                                                                        std::string fragment) const override {
    co_return answer(script, "describe.search_parent_listings(" + fragment + ")",
                     std::vector{RootListingSummary{*db::Uuid::parse(kUuid), "First"}});
  }
  ServiceResult<std::vector<UserHobbyTagSummary>> search_user_hobby_tags(const RenderContext&, std::string fragment,
                                                                         std::string language,
                                                                         std::optional<std::string> session_id) const override {
    // No separator stands before the last placeholder because `named` brings its own: with id "s0"
    // the call ends in "uk, s0)", without one in "uk)".
    co_return answer(script, fmt::format("describe.search_user_hobby_tags({}, {}{})", fragment, language, named(session_id)),
                     std::vector{UserHobbyTagSummary{*db::Uuid::parse(kUuid), "tag"}});
  }
  ServiceResult<std::vector<PostTypeSummary>> post_types(std::string language) const override {
    co_return answer(script, "describe.post_types(" + language + ")", std::vector{PostTypeSummary{"offer", "Offer"}});
  }
  ScriptPtr script;
};

// The five services hold the same script, so their calls land in one list in the order they were
// made, and one `failure` text makes all of them fail.
AppState scripted_state(const ScriptPtr& script) {
  return AppState{"pk_test",
                  Services{std::make_shared<ScriptedAuth>(script), std::make_shared<ScriptedGeo>(script),
                           std::make_shared<ScriptedHobby>(script), std::make_shared<ScriptedSession>(script),
                           std::make_shared<ScriptedDescribe>(script)},
                  1};
}

// Builds a body with the boundary "b", which `kMultipartType` has to name as well. A single part
// with headers H and content x becomes "--b", H, an empty line, x and the closing "--b--", each
// ended by CRLF. Contents are copied as they are, so they must not contain the boundary line.
std::string multipart(std::initializer_list<std::pair<std::string, std::string>> parts) {
  std::string body;
  for (const auto& [headers, content] : parts) body += "--b\r\n" + headers + "\r\n\r\n" + content + "\r\n";
  return body + "--b--\r\n";
}
const std::string kMultipartType = "multipart/form-data; boundary=b";

// An empty `type` leaves the Content-Type line out altogether instead of sending it empty; that is
// how the missing content type is tested.
std::string image_part(std::string type) {
  return "Content-Disposition: form-data; name=\"image\"; filename=\"a.webp\"" +
         (type.empty() ? std::string() : "\r\nContent-Type: " + type);
}

// Sends requests through the complete App server handler, layers and limits included, with
// scripted services behind it. The default initialisers of `script` and `io` run before the
// constructor body, which needs both. GoogleTest makes a new fixture for each test, so recorded
// calls don't carry over from one test to the next.
class AppServerFunctions : public ::testing::Test {
 protected:
  AppServerFunctions() {
    // 1024 is the body limit of the upload alone, small enough to be exceeded by a short test
    // body; the other functions keep the default limit.
    servers::AppServerState state{scripted_state(script), {}, 1024};
    state.site.site_root = "/nonexistent-site-root";
    config::DatabaseConfig database{"postgres", "127.0.0.1", 1, "postgres", std::nullopt};
    handler = servers::build_app_router(state, *db::create_pool(io.get_executor(), database, false));
  }

  // An empty `accept`, `referer` or `content_type` means that the header is not sent at all, so a
  // present but empty header cannot be expressed with this type.
  struct Call {
    http::Method method = http::Method::post;
    std::string path;
    std::string body;
    std::string accept;
    std::string referer;
    std::string content_type;
  };
  http::Response call(const Call& c) {
    http::Request request(c.method, c.path, c.body);
    if (!c.accept.empty()) request.set_header("accept", c.accept);
    if (!c.referer.empty()) request.set_header("referer", c.referer);
    if (!c.content_type.empty()) request.set_header("content-type", c.content_type);
    return http::testing::call(handler, request);
  }
  // Sends no Accept header, so the answer is the function's own result and not a redirect back to
  // a page.
  http::Response post(std::string_view path, std::string body) { return call({http::Method::post, std::string(path), std::move(body)}); }

  ScriptPtr script = std::make_shared<Script>();
  boost::asio::io_context io;
  http::Handler handler;
};

// The marker separates an absent header from an empty one. When a name occurs more than once, the
// value of the first is returned.
std::string header(const http::Response& r, std::string_view name) {
  auto it = r.find(boost::beast::string_view(name.data(), name.size()));
  return it == r.end() ? std::string("<none>") : std::string(it->value());
}

TEST_F(AppServerFunctions, EveryFunctionAnswersFromItsServiceAsJson) {
  script->user = auth::User{*db::Uuid::parse(kUuid), "user_1", "Ann", std::nullopt, "ann", std::nullopt};
  struct Case {
    std::string_view path;
    std::string body;
    std::string json;
    std::string service_call;
    std::string content_type = {};
  };
  const std::string kGoSession = R"({"hobby":{"OwnHobby":{"hobby":"Go","language_code":"en"}},"describe":null,"location":null})";
  // Deliberately unfinished JSON: it stops after the "image" key, and a case completes it with
  // "true}" or "false}".
  const std::string kGoSubmitted = R"({"session":)" + kGoSession + R"(,"now":true,"image":)";
  // Each row gives a form body, the JSON answer and the exact service call it must lead to. Values
  // arrive decoded but otherwise untouched: "+ab+" reaches the service as " ab " with both spaces.
  // Of two pictures only the first is used. The 17 rows are 12 functions plus 5 second variants,
  // so a new registry entry needs a row here before the count below agrees again.
  const Case cases[] = {
      {kGetUserPath, "", "\"Ann\"", "auth.get_user"},
      {kGetHobbyPath, "lang=en&id=h1", "{\"id\":\"h1\",\"name\":\"Chess\"}", "hobby.get(en, h1)"},
      {kSearchHobbiesPath, "lang=en&query=ch", "[{\"id\":\"h1\",\"name\":\"Chess\"}]", "hobby.search(en, ch)"},
      {kSearchGeoPath, "lang=de&query=Wien", "[{\"point\":{\"lat\":48.2,\"lng\":16.37},\"address\":\"Wien\"}]",
       "geo.search(de, Wien)"},
      {kReverseGeoPath, "lang=fr&lat=48.5&lng=2", "{\"point\":{\"lat\":48.5,\"lng\":2.0},\"address\":\"Paris, France\"}",
       "geo.reverse(fr, 48.5, 2)"},
      {kGetAddOfferSessionPath, "ignored=1", "{\"hobby\":{\"HobbyId\":\"h\"},\"describe\":null,\"location\":null}",
       "session.get"},
      {kGetAddOfferSessionPath, "session_id=s0",
       "{\"Published\":{\"hobby\":{\"HobbyId\":\"h\"},\"describe\":null,\"location\":null}}", "session.get(s0)"},
      {kAcceptPath, "command[Hobby][HobbyId]=h", "\"s1\"", "session.update(Hobby(HobbyId(HobbyId(\"h\"))))"},
      {kAcceptPath, "command[Hobby][HobbyId]=h&session_id=s0", "\"s1\"", "session.update(Hobby(HobbyId(HobbyId(\"h\"))), s0)"},
      {kSearchParentListingsPath, "title_fragment=+ab+", "[{\"id\":\"" + kUuid + "\",\"title\":\"First\"}]",
       "describe.search_parent_listings( ab )"},
      {kSearchUserHobbyTagsPath, "name_fragment=%D0%BF%D1%80&language_code=uk",
       "[{\"id\":\"" + kUuid + "\",\"name\":\"tag\"}]", "describe.search_user_hobby_tags(пр, uk)"},
      {kSearchUserHobbyTagsPath, "name_fragment=%D0%BF%D1%80&language_code=uk&session_id=s0",
       "[{\"id\":\"" + kUuid + "\",\"name\":\"tag\"}]", "describe.search_user_hobby_tags(пр, uk, s0)"},
      {kPostTypesPath, "language_code=", "[{\"code\":\"offer\",\"name\":\"Offer\"}]", "describe.post_types()"},
      {kSubmitPath,
       multipart({{"Content-Disposition: form-data; name=\"title\"", "x"}, {image_part("image/webp"), "RIFF"},
                  {image_part("image/webp"), "second"}}),
       kGoSubmitted + "true}", "session.submit(RIFF)", kMultipartType},
      // The page's id goes before the picture; a part after it is never read.
      {kSubmitPath,
       multipart({{"Content-Disposition: form-data; name=\"session_id\"", "s0"}, {image_part("image/webp"), "RIFF"},
                  {"Content-Disposition: form-data; name=\"session_id\"", "s9"}}),
       kGoSubmitted + "true}", "session.submit(RIFF, s0)", kMultipartType},
      {kSubmitWithoutImagePath, "", kGoSubmitted + "false}", "session.submit(no image)"},
      {kSubmitWithoutImagePath, "session_id=s0", kGoSubmitted + "false}", "session.submit(no image, s0)"},
  };
  // get_add_offer_session, accept, both submits and the tag suggestions with and without the
  // page's id
  ASSERT_EQ(std::size(cases), server_fn_registry().size() + 5);
  for (const auto& c : cases) {
    // Emptied for each row, so the comparison at the end of the loop proves that exactly one
    // service was called, and once.
    script->calls.clear();
    auto r = call({http::Method::post, std::string(c.path), c.body, "", "", c.content_type});
    EXPECT_EQ(r.result_int(), 200u) << c.path << ": " << r.body();
    EXPECT_EQ(r.body(), c.json) << c.path;
    EXPECT_EQ(header(r, "content-type"), "application/json") << c.path;
    EXPECT_EQ(script->calls, (std::vector<std::string>{c.service_call})) << c.path;
  }
}

TEST_F(AppServerFunctions, OnlyPostReachesAFunction) {
  for (const auto& entry : server_fn_registry()) {
    // The answer is 404 and not 405 because the router sends the other methods on a function's
    // path to the same fallback as unknown paths.
    for (auto method : {http::Method::get, http::Method::put, http::Method::head}) {
      auto r = call({method, std::string(entry.path)});
      EXPECT_EQ(r.result_int(), 404u) << entry.path;
    }
  }
  EXPECT_TRUE(script->calls.empty());
  // The bare function name is no route: a registered path carries more than that, as in the digits
  // that end the path of `accept`.
  EXPECT_EQ(post("/api/get_user", "").result_int(), 404u);
}

TEST_F(AppServerFunctions, HeadersTheServicesSetReachTheAnswer) {
  auto r = post(kGetAddOfferSessionPath, "");
  EXPECT_EQ(header(r, "set-cookie"), "aos=s1; HttpOnly; Path=/; Max-Age=60");
  // From here on the services fail, but the scripted session appends its cookie first. The 500
  // must still carry it, so headers have to be copied to the answer whatever the function's result
  // was.
  script->failure = "SessionMissing";
  auto failed = post(kSubmitWithoutImagePath, "");
  EXPECT_EQ(failed.result_int(), 500u);
  EXPECT_EQ(header(failed, "set-cookie"), "aos=s1; HttpOnly; Path=/; Max-Age=60");
}

TEST_F(AppServerFunctions, FailuresAnswer500WithKindAndMessage) {
  struct Case {
    std::string_view path;
    std::string body;
    std::string error;
    std::string content_type = {};
  };
  // The part before the bar names the stage that failed, the rest is the message. Byte positions
  // count from the start of the body: "command[Hobby][HobbyId]=" is 7 + 7 + 9 + 1 = 24 bytes long,
  // so the bad byte after it is at index 24. The two bytes sent to `get_user` begin a three-byte
  // character that never ends, hence "incomplete" at index 0. An image type must match as a whole;
  // even a charset parameter makes it unsupported.
  const Case cases[] = {
      {kAcceptPath, "", "Args|missing field `command`"},
      {kReverseGeoPath, "lang=en&lat=abc&lng=1", "Args|invalid float literal"},
      {kAcceptPath, "command[Hobby][HobbyId]=\xff", "Deserialization|invalid utf-8 sequence of 1 bytes from index 24"},
      {kGetUserPath, "\xe2\x82", "Deserialization|incomplete utf-8 byte sequence from index 0"},
      {kSubmitPath, multipart({{image_part("image/png"), "x"}}), "ServerError|Unsupported image content type: image/png",
       kMultipartType},
      {kSubmitPath, multipart({{image_part("image/webp; charset=utf-8"), "x"}}),
       "ServerError|Unsupported image content type: image/webp; charset=utf-8", kMultipartType},
      {kSubmitPath, multipart({{image_part(""), "x"}}), "ServerError|Multipart field `image` is missing content type",
       kMultipartType},
      {kSubmitPath, multipart({{"Content-Disposition: form-data; name=\"title\"", "x"}}),
       "ServerError|Multipart field `image` is missing", kMultipartType},
      {kSubmitPath, "--b\r\n" + image_part("image/webp") + "\r\n\r\nRIFF",
       "ServerError|Error parsing `multipart/form-data` request", kMultipartType},
      {kSubmitPath, "image=x", "ServerError|Multipart payload is missing", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    auto r = call({http::Method::post, std::string(c.path), c.body, "", "", c.content_type});
    EXPECT_EQ(r.result_int(), 500u) << c.body;
    EXPECT_EQ(r.body(), c.error) << c.body;
    // The header repeats the path of the function that failed, so a caller can tell its error from
    // any other 500.
    EXPECT_EQ(header(r, "serverfnerror"), c.path);
    EXPECT_EQ(header(r, "content-type"), "text/plain");
  }
  // These rows fail while the arguments are read, before any service. The streamed `front()` is
  // evaluated only when the check fails, so the list is never empty when it runs.
  EXPECT_TRUE(script->calls.empty()) << script->calls.front();

  // A result JSON cannot carry (text that is not UTF-8) fails the encoding.
  script->hobby_name = "\xff";
  auto unencodable = post(kGetHobbyPath, "lang=en&id=h");
  EXPECT_EQ(unencodable.result_int(), 500u);
  EXPECT_EQ(unencodable.body(), "Serialization|string is not valid UTF-8");

  // Now the arguments are fine and the service itself refuses; its text comes out behind
  // "ServerError".
  script->failure = "HobbyNotFound";
  auto r = post(kAcceptPath, "command[Hobby][HobbyId]=" + kUuid);
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_EQ(r.body(), "ServerError|HobbyNotFound");
  EXPECT_EQ(header(r, "serverfnerror"), kAcceptPath);
}

TEST_F(AppServerFunctions, BodiesOverTheLimitAre413BeforeAnyRead) {
  http::Request large(http::Method::post, std::string(kAcceptPath));
  // Declares one byte more than allowed but sends no body, so a 413 can only come from the header.
  large.set_header("content-length", std::to_string(http::kDefaultBodyLimit + 1));
  EXPECT_EQ(http::testing::call(handler, large).result_int(), 413u);
  // The upload takes its own limit (1024 bytes in this fixture).
  auto upload = multipart({{image_part("image/webp"), std::string(1100, 'x')}});
  EXPECT_EQ(call({http::Method::post, std::string(kSubmitPath), upload, "", "", kMultipartType}).result_int(), 413u);
  EXPECT_TRUE(script->calls.empty());
}

// Without a declared length the limit is found while reading: 413 wherever the cut falls,
// inside the picture or after it, and the service never sees a part of the body.
TEST_F(AppServerFunctions, ChunkedBodiesOverTheLimitAre413WhenTheLimitIsReached) {
  const std::string padding(1100, 'x');
  // In the first body the limit falls inside the picture. In the second the four-byte picture is
  // complete and the limit falls in the part behind it, so having the whole picture is not yet a
  // reason to call the service.
  for (const auto& body : {multipart({{image_part("image/webp"), "RIFF" + padding}}),
                           multipart({{image_part("image/webp"), "RIFF"}, {"Content-Disposition: form-data; name=\"t\"", padding}})}) {
    http::Request request(http::Method::post, std::string(kSubmitPath), body);
    // Without this header the check on the declared length has nothing to compare, which leaves
    // the count kept during reading as the only one that can refuse the body.
    request.head().erase(http::Field::content_length);
    request.set_header("transfer-encoding", "chunked");
    request.set_header("content-type", kMultipartType);
    auto r = http::testing::call(handler, request);
    EXPECT_EQ(r.result_int(), 413u) << r.body();
  }
  // Holds for the second body too: `submit` must not run until the rest of the body is known to
  // fit.
  EXPECT_TRUE(script->calls.empty());
}

TEST_F(AppServerFunctions, PlainFormPostsAreSentBackToTheirPage) {
  const std::string html = "text/html,application/xhtml+xml";
  struct Case {
    std::string name;
    bool fails;
    std::string accept;
    std::string referer;
    std::string location;  // "<none>": no redirect
  };
  // Begins with "&" for a referer that already has a query. Where there is none the "?" takes that
  // place, so that row drops the first character with `substr(1)`.
  const std::string added = "&__path=%2Fapi%2Faccept7736446014265609810&__err=";
  // The error text is 11 + 1 + 13 = 25 bytes, one more than a multiple of three, so its base64
  // form needs two padding characters. The encoder leaves them out, and the redirect carries them
  // percent-encoded as "%3D%3D".
  const std::string error = base64url::encode("ServerError|HobbyNotFound") + "%3D%3D";
  // On success the `__path` and `__err` pairs of an earlier failure are removed and the rest of
  // the query is written anew; a "?" stays even when nothing follows it. On failure the new pairs
  // are appended and older ones are kept. A relative referer is returned unchanged in both cases,
  // and a missing one leads to "/". The search for "text/html" in Accept is case-sensitive, so
  // "TEXT/HTML" brings no redirect.
  const Case cases[] = {
      {"success drops earlier error pairs", false, html, "http://127.0.0.1:3000/post.html?step=2&__err=abc&__path=x",
       "http://127.0.0.1:3000/post.html?step=2"},
      {"success re-encodes the pairs it keeps", false, html, "https://h/p?a=b+c%21&__path=x#top", "https://h/p?a=b+c%21#top"},
      {"success without query", false, html, "http://h/post.html", "http://h/post.html?"},
      {"success on a bare host", false, html, "http://h", "http://h/?"},
      {"success with a relative referer", false, html, "/post.html?__err=1", "/post.html?__err=1"},
      {"success without referer", false, html, "", "/"},
      {"failure appends path and error", true, html, "http://h/post.html?step=2", "http://h/post.html?step=2" + added + error},
      {"failure keeps earlier pairs", true, html, "http://h/p?__err=old",
       "http://h/p?__err=old" + added + error},
      {"failure without query", true, html, "http://h/p", "http://h/p?" + added.substr(1) + error},
      {"failure without referer", true, html, "", "/"},
      {"failure with a relative referer", true, html, "post.html?step=2", "post.html?step=2"},
      {"json callers", true, "application/json", "http://h/p", "<none>"},
      {"no accept header", false, "", "http://h/p", "<none>"},
      {"accept without text/html", false, "text/plain, TEXT/HTML", "http://h/p", "<none>"},
  };
  for (const auto& c : cases) {
    // Set again for each row, because the script keeps the failure of the row before.
    script->failure = c.fails ? "HobbyNotFound" : "";
    auto r = call({http::Method::post, std::string(kAcceptPath), "command[Hobby][HobbyId]=h", c.accept, c.referer});
    EXPECT_EQ(header(r, "location"), c.location) << c.name;
    // A redirect is 302 for success and failure alike; only without one does the status tell them
    // apart, as 200 or 500.
    EXPECT_EQ(r.result_int(), c.location == "<none>" ? (c.fails ? 500u : 200u) : 302u) << c.name;
    // The body and the error header are the same with or without a redirect, so a client that does
    // not follow it still gets the result.
    EXPECT_EQ(r.body(), c.fails ? "ServerError|HobbyNotFound" : "\"s1\"") << c.name;
    EXPECT_EQ(header(r, "serverfnerror"), c.fails ? std::string(kAcceptPath) : "<none>") << c.name;
  }
  // The error pair decodes back to the error body.
  EXPECT_EQ(base64url::decode(base64url::encode("ServerError|HobbyNotFound")), "ServerError|HobbyNotFound");
}

TEST_F(AppServerFunctions, EachCallLogsItsLineAtItsTarget) {
  log::ScopedCapture capture("info");
  post(kSearchHobbiesPath, "lang=en&query=a+%22b");
  post(kReverseGeoPath, "lang=en&lat=48.5&lng=2");
  // Decodes to a quote, a backslash and a newline. This function logs its argument escaped, so the
  // record stays on one line, while the hobby search above puts its query between quotes without
  // escaping the quote inside it.
  post(kSearchParentListingsPath, "title_fragment=%22%5C%0A");
  // The nested keys build one `Location` command. The expected line shows that the numbers and the
  // language each reach the right field.
  post(kAcceptPath, "command[Location][coordinates][latitude]=48.2&command[Location][coordinates][longitude]=16.37"
                    "&command[Location][language_code]=de");
  std::vector<std::pair<std::string, std::string>> lines;
  // The capture takes in other records as well, so only the targets of the server functions are
  // compared.
  for (const auto& r : capture.sink().records())
    if (r.target.starts_with("common::")) lines.emplace_back(r.target, r.message);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"common::server_functions::hobby", "search_hobbies (en) \"a \"b\""},
      {"common::server_functions::location", "reverse_geo (en): 48.5, 2"},
      {"common::server_functions::add_offer", "search_parent_listings: \"\\\"\\\\\\n\""},
      {"common::server_functions::add_offer",
       "accept: Location { coordinates: Coordinates { latitude: Latitude(48.2), longitude: Longitude(16.37) }, "
       "language_code: \"de\" }"},
  };
  EXPECT_EQ(lines, expected);
}

TEST(ServerFunctionChecks, ShortQueriesAnswerWithoutTouchingTheServices) {
  // No application state at all: a call that consulted the services would throw.
  http::Request request(http::Method::post, "/");
  ResponseOptions options;
  const RenderContext bare(request, options, nullptr);
  // Takes the coroutine by value and moves it on, since an awaitable cannot be copied.
  auto run = [](auto task) { return http::testing::run(std::move(task)); };
  // For the hobby and place searches only an empty query is short; the parent listing and tag
  // searches below trim first and then want at least two characters.
  EXPECT_EQ(run(search_hobbies(bare, {"en", ""})).value().hobbies(), std::vector<Hobby>{});
  EXPECT_EQ(run(search_geo(bare, {"en", ""})).value(), std::vector<ResolvedLocation>{});
  EXPECT_EQ(run(search_parent_listings(bare, {"  a  "})).value(), std::vector<RootListingSummary>{});
  // The spaces around the "a" are U+3000 and U+00A0, so trimming has to know Unicode spaces and
  // not just ASCII ones. The literal is split because "a" is a hex digit and would otherwise
  // become part of the escape before it.
  EXPECT_EQ(run(search_parent_listings(bare, {"\xe3\x80\x80" "a\xc2\xa0"})).value(), std::vector<RootListingSummary>{});
  EXPECT_EQ(run(search_user_hobby_tags(bare, {"b ", "xx"})).value(), std::vector<UserHobbyTagSummary>{});

  // Anything longer reaches the services, unchanged.
  try {
    // A single space is a query here: the hobby search does not trim, so it goes on to the
    // services and throws because there are none.
    run(search_hobbies(bare, {"en", " "}));
    FAIL() << "the services were not consulted";
  } catch (const std::logic_error& e) {
    // The message begins with a source position. Only its end and the file name are compared, so
    // moving code inside that file does not break the test.
    EXPECT_TRUE(std::string(e.what()).ends_with(
        " expected context of type common::contracts::services::Services to be present"))
        << e.what();
    EXPECT_NE(std::string(e.what()).find("functions.cpp:"), std::string::npos) << e.what();
  }
  auto script = std::make_shared<Script>();
  const auto state = scripted_state(script);
  const RenderContext context(request, options, &state);
  // Trimming decides only whether the text is long enough: " ab " counts as two characters but is
  // passed on with its spaces. The language is not trimmed either, which explains the two spaces
  // in the second expected call.
  EXPECT_EQ(run(search_parent_listings(context, {" ab "})).value().size(), 1u);
  EXPECT_EQ(run(search_user_hobby_tags(context, {"пр", " en "})).value().size(), 1u);
  EXPECT_EQ(script->calls, (std::vector<std::string>{"describe.search_parent_listings( ab )",
                                                     "describe.search_user_hobby_tags(пр,  en )"}));
}

// Calls the functions directly, without a route, as code on the server does. Errors then come back
// as `ServerFnError` values and not as a status with a body.
TEST(ServerFunctionChecks, InPlaceCallsGetTheErrorValues) {
  auto script = std::make_shared<Script>();
  script->failure = "Token has expired";
  const auto state = scripted_state(script);
  http::Request request(http::Method::get, "/post.html");
  ResponseOptions options;
  const RenderContext context(request, options, &state);
  auto user = http::testing::run(get_user(context));
  EXPECT_EQ(user.error(), (ServerFnError{ServerFnError::Kind::ServerError, "Token has expired"}));
  // A null payload is a valid call: it must give the same error as a request that is not
  // multipart.
  auto submitted = http::testing::run(submit(context, nullptr));
  EXPECT_EQ(submitted.error().body(), "ServerError|Multipart payload is missing");

  script->failure.clear();
  // With no user in the script the call succeeds and holds no name, so "nobody signed in" is not
  // an error.
  EXPECT_EQ(http::testing::run(get_user(context)).value(), std::nullopt);
  struct NameCase {
    std::optional<std::string> first, last, user_name;
    std::string shown;
  };
  // A first or last name that is present counts even when empty: "" and "Lee" are joined with a
  // space to " Lee". The user name is shown only when both are absent, and with nothing at all the
  // result is an empty text.
  const NameCase names[] = {{"Ann", std::nullopt, "ann", "Ann"}, {"", "Lee", std::nullopt, " Lee"},
                            {std::nullopt, std::nullopt, "ann", "ann"}, {std::nullopt, std::nullopt, std::nullopt, ""}};
  for (const auto& n : names) {
    script->user = auth::User{*db::Uuid::parse(kUuid), "user_1", n.first, n.last, n.user_name, std::nullopt};
    EXPECT_EQ(http::testing::run(get_user(context)).value(), n.shown);
  }
}

// A request may ask for its session id several times, but it must see one id and send one cookie.
TEST(WizardSessionId, OneIdAndOneCookiePerRequest) {
  auto script = std::make_shared<Script>();
  auto state = scripted_state(script);
  // 30 minutes become the `Max-Age=1800` seconds expected in the cookies below.
  state.ttl_minutes = 30;
  // Builds a new request and context for each cookie, checks the id rules on them and returns the
  // first id, so the callers below need to compare only that one.
  auto id_for = [&](std::string cookie) {
    http::Request request(http::Method::post, "/");
    if (!cookie.empty()) request.set_header("cookie", cookie);
    ResponseOptions options;
    const RenderContext context(request, options, &state);
    auto first = add_offer_session_id(context);
    // The second call must give the same id and add no further header; the comparison that follows
    // would show a second cookie.
    EXPECT_EQ(add_offer_session_id(context), first);
    EXPECT_EQ(options.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"set-cookie", "aos=" + first + "; HttpOnly; SameSite=Lax; Path=/; Max-Age=1800"}}));
    // A published id gives way to a new one, whose cookie replaces the published one's.
    options.append_header("x-other", "kept");
    const auto fresh = restart_add_offer_session(context);
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(db::Uuid::parse(fresh));
    EXPECT_EQ(add_offer_session_id(context), fresh);
    // The old cookie is removed and the new one appended at the end, which is why the unrelated
    // header now stands first. Two session cookies in one answer would leave it to the browser
    // which id survives.
    EXPECT_EQ(options.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"x-other", "kept"},
                                   {"set-cookie", "aos=" + fresh + "; HttpOnly; SameSite=Lax; Path=/; Max-Age=1800"}}));
    return first;
  };
  EXPECT_EQ(id_for("aos=" + kUuid), kUuid);
  EXPECT_EQ(id_for("other=1; aos=" + kUuid), kUuid);
  // No cookie, an empty value, a text that is no UUID and a UUID with one character too many: none
  // of them may be taken over, and each gets a newly made id.
  for (const std::string& odd : std::vector<std::string>{"", "aos=", "aos=x", "aos=" + kUuid + "x"}) {
    auto made = id_for(odd);
    EXPECT_NE(made, kUuid) << odd;
    EXPECT_TRUE(db::Uuid::parse(made)) << odd;
  }
}

TEST(ServerFunctionRoutes, AnUnsupportedMethodStopsTheStart) {
  // The handler is empty, which does no harm because the method is checked before the handler is
  // ever wrapped or called.
  std::vector<ServerFnEntry> entries{ServerFnEntry{http::Method::options, "/api/odd1", false, {}}};
  http::Router router;
  try {
    servers::add_server_function_routes(router, entries, {}, http::not_found_handler());
    FAIL() << "registered";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported server function HTTP method: OPTIONS");
  }
}

}  // namespace
}  // namespace zv::server_functions
