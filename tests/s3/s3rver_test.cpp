// The S3 client against s3rver, a fake S3 that stores objects in a folder. s3rver does not
// check signatures (the signer is held to the AWS vectors instead); it checks addressing,
// headers, bodies and the error answers.

#include "lib/http_client/loopback_server.hpp"
#include "lib/s3/client.hpp"
#include "tests/s3/s3rver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace zv::s3 {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the S3 client through storing, reading, deleting and retrying against a real local server
// process. Every test gets its own server and data folder from the fixture, so no object carries
// over from one test to another. make_client builds a client for an endpoint, and await runs one
// call to its end on the test thread. For the retry tests a stub stands between client and server,
// answers the first requests with errors and counts them all, so the number of attempts can be
// checked from outside the client.
constexpr std::string_view kUnverified = "unverified-offer-images";
using testing::S3rver;

class S3rverTest : public ::testing::Test {
 protected:
  // An unset or empty variable skips the test, but a variable that points to a folder without
  // s3rver is a failure, so a broken setup does not pass as a skip.
  void SetUp() override {
    const char* modules = std::getenv("ZV_NODE_MODULES");
    if (!modules || !*modules) GTEST_SKIP() << "ZV_NODE_MODULES is not set";
    ASSERT_TRUE(fs::exists(fs::path(modules) / "s3rver" / "bin" / "s3rver.js")) << "s3rver is not installed in "
                                                                                 << modules;
    server_ = S3rver::start(modules);
    ASSERT_TRUE(server_) << "s3rver did not start";
  }

  // Without `env` the retries wait a millisecond; with it they follow the environment given.
  Client make_client(std::string endpoint, std::optional<Getenv> env = std::nullopt) {
    ClientOptions options{.limits = {.connect_timeout = 2s, .total_timeout = 10s}};
    // With an environment given, the retry policy is left untouched so that the variables decide;
    // setting it here as well would blur what the test measures.
    if (env) options.env = std::move(*env);
    else options.retry = RetryPolicy{.initial_backoff = 1ms};
    // Path style puts the bucket in the URL path. The endpoint is a bare IP address, which can't
    // take the bucket as a host name prefix.
    auto client = Client::create({.endpoint = std::move(endpoint),
                                  .region = "us-east-1",
                                  .credentials = {.access_key_id = "S3RVER", .secret_access_key = "S3RVER"},
                                  .force_path_style = true},
                                 std::move(options));
    // Thrown because ASSERT can't be used in a function that returns a value; gtest reports the
    // exception as a failure.
    if (!client) throw std::runtime_error(client.error().display());
    return std::move(*client);
  }
  Client client() { return make_client(server_->endpoint()); }

  // Single-threaded: the coroutine runs inside io_.run() on the caller's thread, and get() then
  // hands over its result or rethrows.
  template <typename T>
  T await(asio::awaitable<T> call) {
    auto future = asio::co_spawn(io_, std::move(call), asio::use_future);
    // run() leaves the context stopped when it runs out of work. Without restart() the second call
    // in a test would return from run() at once and get() would block forever.
    io_.restart();
    io_.run();
    return future.get();
  }

  std::unique_ptr<S3rver> server_;
  asio::io_context io_;
};

TEST_F(S3rverTest, PutThenGetGivesBackBytesAndContentType) {
  Client s3 = client();
  std::string image;
  // One MiB in which every byte value occurs, as 131 is odd: 0, 131, 6 (262 & 0xff), 137 and so
  // on. Zero bytes and line breaks in the body must survive the trip.
  for (int i = 0; i < (1 << 20); ++i) image.push_back(static_cast<char>((i * 131) & 0xff));
  struct Case {
    std::string key, body;
    std::optional<std::string> content_type;
  };
  // The explicit length 16 keeps the zero bytes; without it the string would end after "RIFF". The
  // second key has a slash, a non-ASCII letter, a space, "$" and "+", which test how keys are
  // encoded in the URL.
  const std::vector<Case> cases = {
      {"user_1_AbCdEf.webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"folder/sub/caf\xc3\xa9 $1+2.png", "png bytes", "image/png"},
      {"big.bin", image, "application/octet-stream"},
      {"no-type", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto put = await(s3.put_object(std::string(kUnverified), c.key, c.body, c.content_type));
    ASSERT_TRUE(put) << c.key << ": " << put.error().display();
  }
  // Reading starts only after everything is stored, so two keys that ended up in the same place
  // would show as a wrong body.
  for (const auto& c : cases) {
    auto got = await(s3.get_object(std::string(kUnverified), c.key));
    ASSERT_TRUE(got) << c.key << ": " << got.error().display();
    EXPECT_EQ(got->body, c.body) << c.key;
    // For an object stored without a type, whatever the server reports is left open.
    if (c.content_type) {
      EXPECT_EQ(got->content_type.value_or(""), *c.content_type) << c.key;
    }
  }
  // The other bucket is another place.
  auto elsewhere = await(s3.get_object("offer-images", cases[0].key));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().code(), "NoSuchKey");
}

TEST_F(S3rverTest, MissingKeyAndBucketAreServiceErrorsWithoutRetry) {
  Client s3 = client();
  auto missing_key = await(s3.get_object(std::string(kUnverified), "never-stored.webp"));
  ASSERT_FALSE(missing_key);
  EXPECT_EQ(missing_key.error().kind(), ErrorKind::Service);
  EXPECT_EQ(missing_key.error().status(), 404);
  EXPECT_EQ(missing_key.error().code(), "NoSuchKey");
  EXPECT_EQ(missing_key.error().detail(), "The specified key does not exist.");
  // A 404 is final: one attempt, although this client has retries with a short backoff.
  EXPECT_EQ(missing_key.error().attempts(), 1u);
  EXPECT_FALSE(missing_key.error().retryable());

  auto put = await(s3.put_object("no-such-bucket", "k.webp", "x", "image/webp"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().status(), 404);
  EXPECT_EQ(put.error().code(), "NoSuchBucket");
  EXPECT_EQ(put.error().attempts(), 1u);
  auto get = await(s3.get_object("no-such-bucket", "k.webp"));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().code(), "NoSuchBucket");
  // Error texts may end up in logs, so they must show neither the endpoint's address nor parts of
  // the signed request.
  for (const auto& text : {missing_key.error().display(), put.error().display(), get.error().debug()}) {
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("Signature"), std::string::npos) << text;
  }
}

TEST_F(S3rverTest, DeleteRemovesTheObjectAndSucceedsForMissingKeys) {
  Client s3 = client();
  ASSERT_TRUE(await(s3.put_object(std::string(kUnverified), "to-delete.webp", "bytes", "image/webp")));
  auto deleted = await(s3.delete_object(std::string(kUnverified), "to-delete.webp"));
  ASSERT_TRUE(deleted) << deleted.error().display();
  auto gone = await(s3.get_object(std::string(kUnverified), "to-delete.webp"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "NoSuchKey");
  // Deleting an absent key succeeds, so a delete can be repeated without a check first.
  auto again = await(s3.delete_object(std::string(kUnverified), "to-delete.webp"));
  EXPECT_TRUE(again) << again.error().display();
}

// A stub in front of s3rver that fails the first requests with 503 and then passes them on.
class FlakyFront {
 public:
  FlakyFront(std::string upstream, int failures)
      : upstream_(std::move(upstream)),
        failures_(failures),
        server_([this](const http_client::testing::ReceivedRequest& r) { return answer(r); }) {}
  std::string base_url() const { return server_.base_url(); }
  int requests() const { return requests_; }

 private:
  http_client::testing::Reply answer(const http_client::testing::ReceivedRequest& r) {
    // The old value is compared and every request is counted. With failures = 2, requests 0 and 1
    // get the 503 and the third, 2 < 2 being false, is passed on; requests() then gives 3.
    if (requests_++ < failures_)
      return {.status = 503,
              .body = "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"};
    // Host and Content-Length are left out since they belong to the incoming connection; the
    // forwarding client needs its own. The signature still names the front's host, which works
    // because s3rver doesn't check it.
    http_client::Request forward{r.method, upstream_ + r.target, {}, r.body};
    for (const auto& h : r.headers)
      if (h.name != "Host" && h.name != "Content-Length") forward.headers.push_back(h);
    auto answer = http_.perform(forward);
    // A failed forward also becomes a reply, so the client under test sees a status and not a
    // broken connection.
    if (!answer) return {.status = 599};
    http_client::testing::Reply reply{.status = static_cast<int>(answer->status), .body = answer->body};
    for (const auto& h : answer->headers)
      if (h.name == "Content-Type" || h.name == "ETag") reply.headers.push_back(h);
    return reply;
  }

  std::string upstream_;
  int failures_;
  // Atomic because the test thread is busy in await while a request is answered, so the counting
  // happens on another thread.
  std::atomic<int> requests_{0};
  http_client::Client http_{{}};
  // Declared last: its handler uses the members above, so they must exist before it starts and
  // outlive it.
  http_client::testing::LoopbackServer server_;
};

TEST_F(S3rverTest, TransientFailuresAreRetriedUntilTheObjectIsStored) {
  FlakyFront front(server_->endpoint(), 2);
  Client s3 = make_client(front.base_url());
  auto put = await(s3.put_object(std::string(kUnverified), "retried.webp", "after two 503s", "image/webp"));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(front.requests(), 3);
  // Read through a client that goes straight to s3rver, which shows that the object was really
  // stored there.
  auto got = await(client().get_object(std::string(kUnverified), "retried.webp"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->body, "after two 503s");
  EXPECT_EQ(got->content_type.value_or(""), "image/webp");
}

TEST_F(S3rverTest, AwsMaxAttemptsBoundsTheRetries) {
  // Far more failures than attempts, so only the attempt limit can end the call.
  FlakyFront front(server_->endpoint(), 100);
  // The variable comes from this function, so the process environment is neither read for it nor
  // changed.
  Client s3 = make_client(front.base_url(), [](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_MAX_ATTEMPTS") return "2";
    return std::nullopt;
  });
  auto put = await(s3.put_object(std::string(kUnverified), "never.webp", "x", "image/webp"));
  ASSERT_FALSE(put);
  EXPECT_EQ(front.requests(), 2);
  EXPECT_EQ(put.error().attempts(), 2u);
  EXPECT_EQ(put.error().code(), "SlowDown");
  // Both attempts were answered by the stub, so nothing may have reached the server.
  auto got = await(client().get_object(std::string(kUnverified), "never.webp"));
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace zv::s3
