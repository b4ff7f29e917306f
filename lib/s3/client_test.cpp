/*
 * Runs the S3 client against an in-process loopback server and checks both what it returns and the
 * raw requests that arrive. Harness builds a client with fixed credentials, region and clock, and
 * its await() drives one coroutine to completion on a private io_context. The server's handler
 * plays the store and its log of received requests is inspected afterwards, with
 * expect_signed_as_sent() recomputing the signature from the received bytes. That only works while
 * Harness and the checker use the same key, secret, region and time. The last tests need no
 * server: they cover the environment setting, the back-off arithmetic and refused configurations.
 */
#include "lib/s3/client.hpp"

#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"
#include "lib/s3/address.hpp"
#include "lib/s3/sigv4.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>
#include <mutex>

namespace zv::s3 {
namespace {
namespace asio = boost::asio;
using namespace std::chrono;
using http_client::testing::LoopbackServer;
using http_client::testing::ReceivedRequest;
using http_client::testing::Reply;

// Serves both as the signing key and as the marker searched for in error and log texts.
constexpr std::string_view kSecret = "TopSecret/Key+Value";
// 2013-05-24 01:00 UTC. expect_signed_as_sent() spells the same instant as 20130524 in the
// credential scope and 20130524T010000Z in x-amz-date, so all three change together.
const system_clock::time_point kFixedTime = sys_days{year{2013} / 5 / 24} + hours{1};

// The returned function owns the map, so it may outlive the caller's variables. An absent name
// gives nullopt while a name set to "" gives an empty string, a difference the AWS_MAX_ATTEMPTS
// cases depend on.
Getenv env_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// The client under test with its own io_context; calls run to completion.
struct Harness {
  // Declared before the client, so it is destroyed after it.
  asio::io_context io;
  // Optional because Client has no default constructor: a usable one comes out of create(), which
  // may fail.
  std::optional<Client> client;

  // The 1 ms initial back-off keeps retrying tests quick: with three attempts the two waits stay
  // below 1 ms and 2 ms.
  explicit Harness(std::string endpoint, RetryPolicy retry = {.max_attempts = 3, .initial_backoff = milliseconds(1)},
                   AddressingOptions addressing = {}) {
    // Passing the retry policy explicitly keeps an AWS_MAX_ATTEMPTS in the machine's own
    // environment from changing the number of requests.
    auto made = Client::create({.endpoint = std::move(endpoint),
                                .region = "eu-central-1",
                                .credentials = {.access_key_id = "AKIDTEST", .secret_access_key = std::string(kSecret)},
                                .force_path_style = addressing.force_path_style},
                               {.limits = {.connect_timeout = seconds(2), .total_timeout = seconds(5)},
                                .retry = retry,
                                .clock = [] { return kFixedTime; }});
    // Throws because gtest's ASSERT macros return from the enclosing function and cannot be used
    // in a constructor.
    if (!made) throw std::runtime_error(made.error().display());
    client.emplace(std::move(*made));
  }

  // Runs one call on the calling thread until the io_context has no work left. Tests that want
  // calls to overlap must spawn them on io themselves.
  template <typename T>
  T await(asio::awaitable<T> call) {
    // This only queues the coroutine; nothing executes until io.run().
    auto future = asio::co_spawn(io, std::move(call), asio::use_future);
    // A finished run() leaves the context stopped. Without restart() the second await() on a
    // harness would return from run() at once and then block for ever in get().
    io.restart();
    io.run();
    // Hands over the call's result, or rethrows an exception that escaped the coroutine.
    return future.get();
  }
};

// What a verifying S3 does: rebuild the canonical request from what arrived and compare.
void expect_signed_as_sent(const ReceivedRequest& r) {
  // A missing header becomes "", which fails the prefix check below with a readable message.
  auto authorization = std::string(r.header("Authorization").value_or(""));
  const std::string credential = "AWS4-HMAC-SHA256 Credential=AKIDTEST/20130524/eu-central-1/s3/aws4_request,SignedHeaders=";
  // A fatal failure here returns from this helper only; the calling test carries on.
  ASSERT_TRUE(authorization.starts_with(credential)) << authorization;
  auto rest = authorization.substr(credential.size());
  auto comma = rest.find(",Signature=");
  ASSERT_NE(comma, std::string::npos) << authorization;
  std::string signed_headers = rest.substr(0, comma);
  // The payload hash starts as the client's own claim from the header; it is compared with the
  // hash of the received body further down.
  SigningRequest request{r.method, r.target, "", {}, std::string(r.header("x-amz-content-sha256").value_or(""))};
  // Splits the semicolon-separated list. For "host;x-amz-date" (15 characters) the first pass ends
  // at 4 and restarts at 5; the second finds no separator, ends at 15 and sets start to 16, which
  // stops the loop.
  for (std::size_t start = 0; start <= signed_headers.size();) {
    auto end = std::min(signed_headers.find(';', start), signed_headers.size());
    std::string name = signed_headers.substr(start, end - start);
    start = end + 1;
    // sign() gets the time as a separate argument, and the signed-headers comparison below holds
    // only if it adds this name itself. Pushing it here too would list it twice.
    if (name == "x-amz-date") continue;
    auto value = r.header(name);
    ASSERT_TRUE(value) << "signed but not sent: " << name;
    request.headers.push_back({name, std::string(*value)});
  }
  EXPECT_EQ(r.header("x-amz-date").value_or(""), "20130524T010000Z");
  // Ties the signature to the bytes that arrived: a body altered after hashing fails here even if
  // the signature over the headers matches.
  EXPECT_EQ(request.payload_hash, sha256_hex(r.body));
  auto expected = sign(request, {.access_key_id = "AKIDTEST",
                                 .secret_access_key = kSecret,
                                 .region = "eu-central-1",
                                 .time = kFixedTime});
  EXPECT_EQ(expected.signed_headers, signed_headers);
  // 11 is the length of ",Signature=". On a mismatch the canonical request is printed, since the
  // differing signatures alone do not show which part diverged.
  EXPECT_EQ(rest.substr(comma + 11), expected.signature) << expected.canonical_request;
}

// Each case does put, get, delete and get again, and the twelve recorded requests are then matched
// to their cases by position.
TEST(S3Client, RequestsAreAddressedAndSignedAsSent) {
  // The key joins Host and target, so a get or delete addressed differently from its put misses
  // the entry. The map and mutex are declared before the server, whose handler refers to them, and
  // so outlive it.
  std::map<std::string, std::pair<std::string, std::string>> stored;  // target -> body, type
  std::mutex mutex;
  LoopbackServer server([&](const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    std::string key = std::string(r.header("Host").value_or("")) + r.target;
    if (r.method == "PUT") {
      stored[key] = {r.body, std::string(r.header("Content-Type").value_or(""))};
      return Reply{.status = 200, .headers = {{"ETag", "\"x\""}}};
    }
    if (r.method == "DELETE") {
      stored.erase(key);
      return Reply{.status = 204};
    }
    auto it = stored.find(key);
    if (it == stored.end()) return Reply{.status = 404};
    Reply reply{.status = 200, .body = it->second.first};
    // The header is returned only if the put carried one, so the content type read back proves
    // that it was sent.
    if (!it->second.second.empty()) reply.headers.push_back({"Content-Type", it->second.second});
    return reply;
  });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name, endpoint;
    bool force_path_style;
    std::string bucket, key, host, target;
  };
  // "IP literal" gets path style without being forced. In the second case the space, the two UTF-8
  // bytes of the accented letter and "$" are percent-encoded while "/" stays. In the third the
  // bucket moves into the host, the endpoint's trailing slash is not doubled, and photos.localhost
  // has to resolve to the loopback address.
  const std::vector<Case> cases = {
      {"IP literal", server.base_url(), false, "offer-images", "user_1_AbCdEf.webp", "127.0.0.1:" + port,
       "/offer-images/user_1_AbCdEf.webp"},
      {"forced path style", "http://localhost:" + port, true, "offer-images", "a b/caf\xc3\xa9$.webp",
       "localhost:" + port, "/offer-images/a%20b/caf%C3%A9%24.webp"},
      {"virtual host", "http://localhost:" + port + "/", false, "photos", "dir/k.png", "photos.localhost:" + port,
       "/dir/k.png"},
  };
  // The explicit length keeps the NUL in the middle, where a conversion from a plain C string
  // would stop after 8 bytes. The 16 bytes are the 15 written ones plus the literal's terminating
  // NUL.
  const std::string body("\x89PNG\r\n\x1a\n\0binary", 16);
  for (const auto& c : cases) {
    // One attempt means one request per call; a retry would shift the position-based matching
    // below.
    Harness h(c.endpoint, {.max_attempts = 1}, {.force_path_style = c.force_path_style});
    auto put = h.await(h.client->put_object(c.bucket, c.key, body, "image/png"));
    ASSERT_TRUE(put) << c.name << ": " << put.error().display();
    auto got = h.await(h.client->get_object(c.bucket, c.key));
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->body, body) << c.name;
    EXPECT_EQ(got->content_type.value_or(""), "image/png") << c.name;
    auto deleted = h.await(h.client->delete_object(c.bucket, c.key));
    ASSERT_TRUE(deleted) << c.name << ": " << deleted.error().display();
    // The same address must now miss, which shows that the delete hit the object that was put.
    auto gone = h.await(h.client->get_object(c.bucket, c.key));
    ASSERT_FALSE(gone) << c.name;
    EXPECT_EQ(gone.error().status(), 404) << c.name;
  }
  auto seen = server.received();
  // Fatal, because a surplus request would index past the end of cases below.
  ASSERT_EQ(seen.size(), cases.size() * 4);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Requests 0 to 3 belong to the first case, 4 to 7 to the second and 8 to 11 to the third.
    const auto& c = cases[i / 4];
    const auto& r = seen[i];
    SCOPED_TRACE(c.name + " " + r.method);
    EXPECT_EQ(r.header("Host").value_or(""), c.host);
    EXPECT_EQ(r.target, c.target);
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_FALSE(r.header("X-Amz-Security-Token"));
    if (r.method == "PUT") {
      EXPECT_EQ(r.body, body);
      EXPECT_EQ(r.header("Content-Type").value_or(""), "image/png");
      EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(body.size()));
    } else {
      EXPECT_FALSE(r.header("Content-Type"));
    }
    expect_signed_as_sent(r);
  }
}

TEST(S3Client, PutWithoutContentTypeSendsNone) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{.status = 200}; });
  Harness h(server.base_url());
  ASSERT_TRUE(h.await(h.client->put_object("b-1", "k", "x")));
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("Content-Type"));
  expect_signed_as_sent(seen[0]);
}

TEST(S3Client, OneClientServesConcurrentCallsFromSeveralThreads) {
  LoopbackServer server([](const ReceivedRequest& r) {
    // The reply repeats the target, so an answer delivered to the wrong call shows up in its body.
    return Reply{.status = 200, .body = r.method == "GET" ? "object " + r.target : ""};
  });
  Harness h(server.base_url());
  constexpr int kCalls = 24;
  std::vector<std::future<std::expected<void, S3Error>>> puts;
  std::vector<std::future<std::expected<Object, S3Error>>> gets;
  for (int i = 0; i < kCalls; ++i) {
    const std::string key = "k" + std::to_string(i);
    // The client takes its strings by value, so the queued coroutine still has them after key goes
    // out of scope at the end of this iteration.
    puts.push_back(asio::co_spawn(h.io, h.client->put_object("b-1", key, "body " + key), asio::use_future));
    gets.push_back(asio::co_spawn(h.io, h.client->get_object("b-1", key), asio::use_future));
  }
  // Started after all 48 calls are queued, because run() on a context without work returns
  // immediately.
  std::thread a([&] { h.io.run(); }), b([&] { h.io.run(); }), c([&] { h.io.run(); });
  for (int i = 0; i < kCalls; ++i) {
    auto put = puts[i].get();
    EXPECT_TRUE(put) << put.error().display();
    auto got = gets[i].get();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->body, "object /b-1/k" + std::to_string(i));
  }
  a.join();
  b.join();
  c.join();
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 2u * kCalls);
  // Arrival order is arbitrary here, so a request is checked against its own target: "/b-1/k7"
  // must carry "body k7".
  for (const auto& r : seen) {
    if (r.method == "PUT") {
      EXPECT_EQ(r.body, "body " + r.target.substr(r.target.rfind('/') + 1));
    }
    expect_signed_as_sent(r);
  }
}

// The message is inserted unescaped, so callers pass text that is already valid XML, as the
// "denied" case does.
std::string error_xml(std::string_view code, std::string_view message) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
                     "<Key>k</Key><RequestId>1</RequestId></Error>",
                     code, message);
}

TEST(S3Client, OnlyTransientFailuresAreRetried) {
  // Each case is a key; the stub answers that key's replies in turn, then 200.
  struct Case {
    std::string key;
    std::vector<Reply> replies;
    unsigned max_attempts;
    bool succeeds;
    // Expected total including the first attempt. The status, code and message after it describe
    // the final error and are not checked for cases that succeed.
    unsigned requests;
    long status;
    std::string code, message;
  };
  // An empty code gives an empty body, so the client has only the status to decide on, as with the
  // bare 502 and the 429.
  auto reply = [](int status, std::string code, std::string message = "m") {
    return Reply{.status = status, .body = code.empty() ? "" : error_xml(code, message)};
  };
  // A plain 400 is final, but "RequestTimeout" is retried because of its code. The lists of five
  // replies exceed the attempt limit, so those cases end because the client gives up, not because
  // the stub turns to 200. In the last case the store's message contains authorization data and
  // must be replaced.
  const std::vector<Case> cases = {
      {"no-such-key", {reply(404, "NoSuchKey", "The specified key does not exist.")}, 3, false, 1, 404, "NoSuchKey",
       "The specified key does not exist."},
      {"no-such-bucket", {reply(404, "NoSuchBucket")}, 3, false, 1, 404, "NoSuchBucket", "m"},
      {"denied", {reply(403, "AccessDenied", "Access &amp; &lt;more&gt;")}, 3, false, 1, 403, "AccessDenied",
       "Access & <more>"},
      {"bad-signature", {reply(403, "SignatureDoesNotMatch")}, 3, false, 1, 403, "SignatureDoesNotMatch", "m"},
      {"wrong-region", {reply(400, "AuthorizationHeaderMalformed")}, 3, false, 1, 400,
       "AuthorizationHeaderMalformed", "m"},
      {"redirect", {reply(301, "PermanentRedirect")}, 3, false, 1, 301, "PermanentRedirect", "m"},
      {"unavailable-once", {reply(503, "ServiceUnavailable")}, 3, true, 2, 200, "", ""},
      {"internal-twice", {reply(500, "InternalError"), reply(500, "InternalError")}, 3, true, 3, 200, "", ""},
      {"request-timeout", {reply(400, "RequestTimeout")}, 3, true, 2, 200, "", ""},
      {"slow-down", {reply(503, "SlowDown"), reply(429, "")}, 3, true, 3, 200, "", ""},
      {"bare-502", {reply(502, "")}, 3, true, 2, 200, "", ""},
      {"always-503", std::vector<Reply>(5, reply(503, "ServiceUnavailable")), 3, false, 3, 503, "ServiceUnavailable",
       "m"},
      {"two-attempts", std::vector<Reply>(5, reply(503, "SlowDown")), 2, false, 2, 503, "SlowDown", "m"},
      {"one-attempt", std::vector<Reply>(5, reply(500, "InternalError")), 1, false, 1, 500, "InternalError", "m"},
      {"echoing-store", {reply(400, "InvalidArgument", "Authorization: AWS4-HMAC-SHA256 Credential=...")}, 3, false,
       1, 400, "InvalidArgument", "(message withheld)"},
  };
  std::map<std::string, std::size_t> served;
  std::mutex mutex;
  LoopbackServer server([&](const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    // The last path segment selects the case, so case keys must contain no slash and nothing that
    // gets percent-encoded.
    auto key = r.target.substr(r.target.rfind('/') + 1);
    auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.key == key; });
    // n is the count before this request. For "internal-twice" n is 0 and 1 for the two 500s; n =
    // 2 reaches the list's size and gets 200, making three requests.
    auto n = served[key]++;
    if (c == cases.end() || n >= c->replies.size()) return Reply{.status = 200, .body = "stored"};
    return c->replies[n];
  });
  // Installed before the first call so that the retry warnings of all the cases are collected.
  log::ScopedCapture capture("warn");
  for (const auto& c : cases) {
    Harness h(server.base_url(), {.max_attempts = c.max_attempts, .initial_backoff = milliseconds(1)});
    auto got = h.await(h.client->get_object("offer-images", c.key));
    // Counted on the store's side, independently of the attempts() the client reports below.
    EXPECT_EQ(served[c.key], c.requests) << c.key;
    if (c.succeeds) {
      ASSERT_TRUE(got) << c.key << ": " << got.error().display();
      EXPECT_EQ(got->body, "stored");
      continue;
    }
    ASSERT_FALSE(got) << c.key;
    const S3Error& e = got.error();
    EXPECT_EQ(e.kind(), ErrorKind::Service) << c.key;
    EXPECT_EQ(e.operation(), "GetObject");
    EXPECT_EQ(e.status(), c.status) << c.key;
    EXPECT_EQ(e.code(), c.code) << c.key;
    EXPECT_EQ(e.detail(), c.message) << c.key;
    EXPECT_EQ(e.attempts(), c.requests) << c.key;
    // retryable() describes the last failure, not whether attempts remain, so it is still true
    // after the final 503. The status test suffices because no failing case here ends in 429 or a
    // retryable 400; adding one needs its own expectation.
    EXPECT_EQ(e.retryable(), c.status >= 500) << c.key;
    for (const auto& text : {e.display(), e.debug()}) {
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_EQ(text.find("Signature="), std::string::npos) << text;
      EXPECT_EQ(text.find("AWS4-HMAC"), std::string::npos) << text;
      EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    }
  }
  auto records = capture.sink().records();
  EXPECT_FALSE(records.empty());  // each retry is logged
  for (const auto& r : records) {
    EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Signature="), std::string::npos) << r.message;
  }
}

TEST(S3Client, ConnectionFailuresAreRetriedAndNameNoAddress) {
  unsigned short closed_port;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
    // later connections to that port find no listener.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  Harness h("http://127.0.0.1:" + std::to_string(closed_port));
  auto put = h.await(h.client->put_object("offer-images", "k.webp", "bytes", "image/webp"));
  ASSERT_FALSE(put);
  const S3Error& e = put.error();
  EXPECT_EQ(e.kind(), ErrorKind::Transport);
  EXPECT_EQ(e.transport_kind(), http_client::ErrorKind::Connect);
  EXPECT_EQ(e.attempts(), 3u);
  ASSERT_TRUE(e.cause());
  for (const auto& text : {e.display(), e.debug()}) {
    EXPECT_EQ(text.find(std::to_string(closed_port)), std::string::npos) << text;
    EXPECT_EQ(text.find("k.webp"), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

TEST(S3Client, KeysThatCannotBeAddressedAreRefusedBeforeSending) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{.status = 200}; });
  Harness h(server.base_url());
  struct Case {
    std::string bucket, key;
  };
  // Path normalisation would turn "a/../b" into "b", a different object. With path style, bucket
  // "a/b" and key "k" would be indistinguishable from bucket "a" and key "b/k".
  for (const auto& c : std::vector<Case>{{"b-1", ""}, {"b-1", "."}, {"b-1", "a/../b"}, {"b-1", "a/./b"},
                                         {"b-1", ".."}, {"", "k"}, {"a/b", "k"}}) {
    auto put = h.await(h.client->put_object(c.bucket, c.key, "x"));
    ASSERT_FALSE(put) << c.bucket << " " << c.key;
    EXPECT_EQ(put.error().kind(), ErrorKind::InvalidRequest) << c.key;
  }
  // Sent as it stands, the line break would end Content-Type and start a header of its own.
  auto injected = h.await(h.client->put_object("b-1", "k", "x", "image/webp\r\nX-Evil: 1"));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind(), ErrorKind::InvalidRequest);
  // attempts() starts at 1, so it reads 1 even though no request went out.
  EXPECT_EQ(injected.error().attempts(), 1u);
  // Must stay ahead of the valid put below, which does reach the server.
  EXPECT_TRUE(server.received().empty());
  // Dots inside a segment are ordinary characters.
  EXPECT_TRUE(h.await(h.client->put_object("b-1", "a..b/.x/..y", "x")));
}

TEST(S3Client, MaxAttemptsComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<unsigned> attempts;  // nullopt: refused
  };
  // Unset falls back to 3, but set and empty is refused, and so is a trailing space: the whole
  // value has to be a number.
  const std::vector<Case> cases = {{std::nullopt, 3}, {"1", 1}, {"5", 5}, {"0", std::nullopt}, {"-1", std::nullopt},
                                   {"two", std::nullopt}, {"", std::nullopt}, {"3 ", std::nullopt}};
  for (const auto& c : cases) {
    // Decoys: region, key and endpoint come from the configuration, so these must have no effect.
    // The credential source checked below stays "appconfig".
    std::map<std::string, std::string> env = {{"AWS_REGION", "ap-south-1"},
                                              {"AWS_ACCESS_KEY_ID", "OTHER"},
                                              {"AWS_ENDPOINT_URL", "http://elsewhere.invalid"}};
    if (c.value) env["AWS_MAX_ATTEMPTS"] = *c.value;
    auto policy = retry_policy_from_env(env_of(env));
    // No retry policy is given, which makes create() read it from env. The test sends no request,
    // so nothing has to listen at this endpoint.
    auto client = Client::create({.endpoint = "http://127.0.0.1:1",
                                  .region = "us-east-1",
                                  .credentials = {.access_key_id = "AKIDTEST", .secret_access_key = "s"}},
                                 {.env = env_of(env)});
    const std::string label = c.value.value_or("(unset)");
    if (!c.attempts) {
      EXPECT_FALSE(policy) << label;
      ASSERT_FALSE(client) << label;
      EXPECT_NE(client.error().display().find("AWS_MAX_ATTEMPTS"), std::string::npos) << client.error().display();
      continue;
    }
    ASSERT_TRUE(policy) << label;
    EXPECT_EQ(policy->max_attempts, *c.attempts) << label;
    ASSERT_TRUE(client) << label << ": " << client.error().display();
    EXPECT_EQ(client->retry_policy().max_attempts, *c.attempts) << label;
    EXPECT_EQ(client->retry_policy().initial_backoff, milliseconds(1000));
    EXPECT_EQ(client->retry_policy().max_backoff, milliseconds(20'000));
    EXPECT_EQ(client->credential_source(), "appconfig");
  }
}

TEST(S3Client, BackoffGrowsWithJitterUnderTheCap) {
  const RetryPolicy policy;  // 1 s doubling, 20 s cap
  struct Case {
    unsigned retry;
    double fraction;
    milliseconds delay;
  };
  // Retry 3 at 0.999 is 1000 ms * 4 * 0.999 = 3996 ms. Retry 6 would be 32 s and is cut to 20 s.
  // Retry 200 at 0.5 gives 10 s, which shows that the cap applies before the fraction and that the
  // huge exponent must not overflow. 1.0 lies just outside the documented range and exposes the
  // upper bound exactly.
  for (const auto& c : std::vector<Case>{{1, 0.0, milliseconds(0)},
                                         {1, 0.5, milliseconds(500)},
                                         {2, 0.5, milliseconds(1000)},
                                         {3, 0.999, milliseconds(3996)},
                                         {5, 1.0, milliseconds(16000)},
                                         {6, 1.0, milliseconds(20000)},
                                         {200, 0.5, milliseconds(10000)}})
    EXPECT_EQ(backoff_delay(policy, c.retry, c.fraction), c.delay) << c.retry << " " << c.fraction;
}

TEST(S3Client, UnusableConfigurationIsRefusedAtCreation) {
  // The valid baseline: each case below changes one setting, so a refusal can be traced to that
  // setting.
  const ClientConfig good{.endpoint = "https://s3.example.com",
                          .region = "us-east-1",
                          .credentials = {.access_key_id = "AKIDTEST", .secret_access_key = std::string(kSecret)}};
  struct Case {
    std::string name;
    ClientConfig config;
    std::string mentions;
  };
  // Works on a copy, leaving the baseline intact for the next case.
  auto with = [&](auto change) {
    ClientConfig c = good;
    change(c);
    return c;
  };
  // The user-info case puts the secret inside the endpoint, so an error text that quoted the
  // endpoint would leak it.
  const std::vector<Case> cases = {
      {"empty endpoint", with([](ClientConfig& c) { c.endpoint = ""; }), "endpoint"},
      {"endpoint with secret user info",
       with([](ClientConfig& c) { c.endpoint = std::string("https://u:") + std::string(kSecret) + "@h"; }), "endpoint"},
      {"empty region", with([](ClientConfig& c) { c.region = ""; }), "region"},
      {"region with a newline", with([](ClientConfig& c) { c.region = "us-east-1\r\nX: y"; }), "region"},
      {"access key with a slash", with([](ClientConfig& c) { c.credentials.access_key_id = "A/B"; }), "access key"},
      {"empty secret", with([](ClientConfig& c) { c.credentials.secret_access_key = ""; }), "secret"},
  };
  for (const auto& c : cases) {
    // The explicit policy keeps the environment out, so a refusal cannot come from
    // AWS_MAX_ATTEMPTS.
    auto client = Client::create(c.config, {.retry = RetryPolicy{}});
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().kind(), ErrorKind::InvalidRequest);
    EXPECT_NE(client.error().display().find(c.mentions), std::string::npos) << client.error().display();
    EXPECT_EQ(client.error().debug().find(kSecret), std::string::npos) << client.error().debug();
  }
  // Shows that the unchanged baseline is accepted; otherwise the refusals above could have a
  // common, unrelated cause.
  ASSERT_TRUE(Client::create(good, {.retry = RetryPolicy{}}));
}

}  // namespace
}  // namespace zv::s3
