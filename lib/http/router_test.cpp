/*
 * Builds routers in memory, turns each into one handler with `into_handler()` and passes hand-made
 * requests to it through `call()`, so no server or socket takes part. Two helpers make the path of
 * a request visible in the answer: `named()` writes the endpoint and its captures into the body,
 * `tracing()` collects the layers passed in the x-trace header. Routes, layers and merges have to
 * come before `into_handler()`, since that call empties the router.
 */
#include "lib/http/router.hpp"

#include "lib/http/testing.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zv::http {
namespace {

using testing::call;

// A handler that names itself and the captures it saw: "city lang=en country=de city=berlin".
Handler named(std::string name) {
  // The coroutine reads `name` from the closure, not from its own frame, so the handler object
  // must outlive the call; the tests keep it in a local.
  return [name = std::move(name)](Request& req) -> asio::awaitable<Response> {
    std::string out = name;
    for (const auto& [k, v] : req.params()) out += fmt::format(" {}={}", k, v);
    co_return text_response(Status::ok, out);
  };
}

// A layer that appends its name to a header, so the order of layers is visible in the answer.
Layer tracing(std::string name) {
  return [name = std::move(name)](Request& req, Next next) -> asio::awaitable<Response> {
    auto seen = std::string(req.header("x-trace").value_or(""));
    // Appended to the request before `next` runs, so names stand in the order the layers were
    // entered, outermost first.
    req.set_header("x-trace", seen + name + ">");
    auto res = co_await next(req);
    // Read back after the inner chain is done, so the value also holds what inner layers appended.
    // If a layer further in answers by itself, the trace ends with the last tracing layer before
    // it.
    res.set("x-trace", std::string(req.header("x-trace").value_or("")));
    co_return res;
  };
}

std::string trace_of(const Response& res) { return std::string(res["x-trace"]); }

TEST(Router, LiteralSegmentBeatsCaptureAndCapturesAreDecoded) {
  Router r;
  // The broadest pattern is registered first, so the cases show that registration order does not
  // decide. "/en/de/city/berlin/add-offer.html" fits this pattern with region=city too, but the
  // third segment is a literal in the next one, which wins.
  r.get("/{lang}/{country}/{region}/{city}/add-offer.html", named("region-city"))
      .get("/{lang}/{country}/city/{city}/add-offer.html", named("city"))
      .get("/{lang}/{country}/region/{region}/add-offer.html", named("region"))
      .get("/{lang}/add-offer.html", named("plain"));
  // The move is only a cast here; it marks that `r` has no routes left after this line.
  auto h = std::move(r).into_handler();
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/en/de/city/berlin/add-offer.html", "city lang=en country=de city=berlin"},
      {"/en/de/region/bayern/add-offer.html", "region lang=en country=de region=bayern"},
      {"/en/de/bayern/m%C3%BCnchen/add-offer.html", "region-city lang=en country=de region=bayern city=münchen"},
      {"/es/add-offer.html?step=2", "plain lang=es"},
  };
  for (const auto& c : cases) {
    auto res = call(h, Request(Method::get, c.target));
    EXPECT_EQ(res.result(), Status::ok) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
  }
}

TEST(Router, CapturesNeedANonEmptySegmentAndUnmatchedPathsReachTheFallback) {
  Router r;
  r.get("/{lang}/index.html", named("home")).fallback(testing::text("Page doesn't exist"));
  auto h = std::move(r).into_handler();
  // In turn: an empty first segment, a trailing slash that is not ignored, one segment too many,
  // and a path unlike the pattern.
  for (const char* target : {"//index.html", "/en/index.html/", "/en/x/index.html", "/nowhere"}) {
    auto res = call(h, Request(Method::get, target));
    EXPECT_EQ(res.body(), "Page doesn't exist") << target;
  }

  auto bare = Router().get("/a", named("a")).into_handler();
  auto res = call(bare, Request(Method::get, "/b"));
  EXPECT_EQ(res.result(), Status::not_found);
  EXPECT_EQ(res.body(), "");
}

TEST(Router, OtherMethodAnswers405WithAllowAndGetServesHead) {
  Router r;
  r.get("/{lang}/index.html", named("home")).post("/{lang}/add-offer.html", named("post"));
  Router other;
  other.get("/{lang}/add-offer.html", named("get"));
  r.merge(std::move(other));
  auto h = std::move(r).into_handler();

  auto res = call(h, Request(Method::post, "/en/index.html"));
  EXPECT_EQ(res.result(), Status::method_not_allowed);
  EXPECT_EQ(res[Field::allow], "GET, HEAD");

  res = call(h, Request(Method::head, "/en/index.html"));
  // At this level a HEAD answer still carries the body of the GET handler.
  EXPECT_EQ(res.body(), "home lang=en");

  res = call(h, Request(Method::put, "/en/add-offer.html"));
  // POST was registered first and GET came in with the merge; Allow keeps that order, with the
  // implied HEAD after GET.
  EXPECT_EQ(res[Field::allow], "POST, GET, HEAD");
  EXPECT_EQ(call(h, Request(Method::get, "/en/add-offer.html")).body(), "get lang=en");
  EXPECT_EQ(call(h, Request(Method::post, "/en/add-offer.html")).body(), "post lang=en");
}

TEST(Router, LayersWrapOnlyEarlierRoutesInRequestOrderAndMergedMethodsKeepTheirOwn) {
  Router pages;
  // Wrapped before registration, so "route" stays innermost whatever `layers()` adds around it.
  pages.get("/{lang}/add-offer.html", wrap(named("page"), tracing("route")));
  pages.layers({tracing("translator"), tracing("location")});
  pages.get("/later", named("later"));

  Router posts;
  posts.post("/{lang}/add-offer.html", named("step"));
  posts.layer(tracing("claims"));
  pages.merge(std::move(posts));
  // Put around the finished dispatcher instead of its endpoints, which is why it also sees
  // requests that reach no endpoint.
  auto h = with_layers(std::move(pages).into_handler(), {tracing("trace")});

  EXPECT_EQ(trace_of(call(h, Request(Method::get, "/en/add-offer.html"))), "trace>translator>location>route>");
  EXPECT_EQ(trace_of(call(h, Request(Method::post, "/en/add-offer.html"))), "trace>claims>");
  EXPECT_EQ(trace_of(call(h, Request(Method::get, "/later"))), "trace>");
  // The 405 answer and the fallback pass the outer layer only.
  EXPECT_EQ(trace_of(call(h, Request(Method::put, "/en/add-offer.html"))), "trace>");
  EXPECT_EQ(trace_of(call(h, Request(Method::get, "/nowhere"))), "trace>");
}

TEST(Router, BrokenEscapesInCapturesAnswer400) {
  auto h = Router().get("/{lang}/index.html", named("home")).into_handler();
  // Non-hex digits, a cut escape, an escape that decodes to a byte that is not valid UTF-8, and a
  // bare percent sign.
  for (const char* target : {"/%zz/index.html", "/%E/index.html", "/%FF/index.html", "/%/index.html"}) {
    auto res = call(h, Request(Method::get, target));
    EXPECT_EQ(res.result(), Status::bad_request) << target;
  }
  EXPECT_EQ(call(h, Request(Method::get, "*")).result(), Status::bad_request);

  // With raw captures the handler gets the segment as written, decodable or not.
  auto raw = Router().raw_params().get("/{lang}/index.html", named("home")).into_handler();
  // "e%6E" is well formed and would decode to "en"; getting it back unchanged shows that raw
  // captures skip decoding altogether.
  for (const char* segment : {"%zz", "%E", "%FF", "%", "e%6E"}) {
    auto res = call(raw, Request(Method::get, std::string("/") + segment + "/index.html"));
    EXPECT_EQ(res.body(), std::string("home lang=") + segment);
  }
}

TEST(Router, AbsoluteFormTargetsRouteByTheirPath) {
  auto h = Router().get("/{lang}/index.html", named("home")).get("/", named("root")).into_handler();
  EXPECT_EQ(call(h, Request(Method::get, "http://example.com/en/index.html?x=1")).body(), "home lang=en");
  // An absolute target without a path counts as "/".
  EXPECT_EQ(call(h, Request(Method::get, "http://example.com")).body(), "root");
}

TEST(Router, BodyLimitRefusesDeclaredLengthBeforeInnerLayers) {
  auto echo = [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return text_response(body.error().status(), body.error().text);
    co_return text_response(Status::ok, std::string(*body));
  };
  struct Case {
    std::size_t limit;
    std::string body;
    Status status;
    // Tells apart two ways to a 413: `echo` also answers with the error of a failed read, but then
    // "inner>" would be in the trace. A body exactly at the limit passes: 4 bytes at limit 4 do, 5
    // do not.
    std::string trace;
  } cases[] = {
      {0, "", Status::ok, "limit>inner>"},
      {0, "x", Status::payload_too_large, "limit>"},
      {4, "abcd", Status::ok, "limit>inner>"},
      {4, "abcde", Status::payload_too_large, "limit>"},
  };
  for (const auto& c : cases) {
    Router r;
    r.put("/{lang}/logged_in.html", echo).layers({tracing("limit"), limit_body(c.limit), tracing("inner")});
    auto h = std::move(r).into_handler();
    auto res = call(h, Request(Method::put, "/en/logged_in.html", c.body));
    EXPECT_EQ(res.result(), c.status) << c.limit << " " << c.body;
    EXPECT_EQ(trace_of(res), c.trace) << c.limit << " " << c.body;
  }
}

TEST(Router, BodyWithoutDeclaredLengthIsCutAtTheLimitWhenRead) {
  Router r;
  r.post("/x", [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.read_body();
    co_return text_response(body ? Status::ok : body.error().status(), body ? std::string(*body) : body.error().text);
  });
  r.layer(limit_body(3));
  auto h = std::move(r).into_handler();
  Request req(Method::post, "/x", "abcdef");
  // With a declared length of 6 the layer would refuse before the handler runs. Without it the
  // request gets through, and the 413 has to come from `read_body()` passing 3 bytes.
  req.head().erase(Field::content_length);
  req.set_header("transfer-encoding", "chunked");
  EXPECT_EQ(call(h, req).result(), Status::payload_too_large);
}

TEST(Router, NestServesThePrefixAndEverythingBelowIt) {
  Router r;
  r.nest("/static", [](Request& req) -> asio::awaitable<Response> {
    co_return text_response(Status::ok, fmt::format("[{}]", req.nested_path()));
  });
  // Registered after the nest, yet it wins for its own path over the prefix.
  r.get("/static/exact", named("exact"));
  auto h = std::move(r).into_handler();
  EXPECT_EQ(call(h, Request(Method::get, "/static/css/site.css?v=1")).body(), "[/css/site.css]");
  EXPECT_EQ(call(h, Request(Method::post, "/static")).body(), "[]");
  EXPECT_EQ(call(h, Request(Method::get, "/static/exact")).body(), "exact");
  // The prefix matches whole segments only, not the start of a longer one.
  EXPECT_EQ(call(h, Request(Method::get, "/staticx")).result(), Status::not_found);
}

TEST(Router, MalformedPatternsAndDuplicatesThrow) {
  EXPECT_THROW(Router().get("no-slash", named("x")), std::invalid_argument);
  EXPECT_THROW(Router().get("/{}/x", named("x")), std::invalid_argument);
  EXPECT_THROW(Router().get("/a{b}", named("x")), std::invalid_argument);
  EXPECT_THROW(Router().get("/a", named("x")).get("/a", named("y")), std::invalid_argument);
  // The methods differ, so this is no duplicate: the same position may not have two capture names.
  EXPECT_THROW(Router().get("/{a}/x", named("x")).post("/{b}/x", named("y")), std::invalid_argument);
  Router one;
  one.get("/a", named("x"));
  Router two;
  two.get("/a", named("y"));
  EXPECT_THROW(one.merge(std::move(two)), std::invalid_argument);
}

}  // namespace
}  // namespace zv::http
