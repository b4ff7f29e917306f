/*
 * Tests the exporter against a real HTTP server on the loopback interface that plays back scripted
 * replies. Each test sets the replies, calls send() with a deadline, and compares the result with
 * what the server received. Back-offs are a few milliseconds so that retries finish quickly, and
 * the deadlines are long except where running out of time is the point. The last test covers the
 * Retry-After parser alone, with a fixed clock.
 */
#include "lib/otlp/exporter.hpp"

#include "lib/http_client/loopback_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>

namespace zv::otlp {
namespace {
using http_client::testing::LoopbackServer;
using http_client::testing::ReceivedRequest;
using http_client::testing::Reply;
using namespace std::chrono_literals;

const std::string kProtobuf = "application/x-protobuf";

// Plays the replies in order and then repeats the last one: with {429, ok}, call 0 gets 429 and
// each later call gets ok. The list must not be empty, because the index is capped at its size
// minus one.
struct Fixture {
  explicit Fixture(std::vector<Reply> replies)
      : server([this, replies = std::move(replies)](const ReceivedRequest&) {
          auto i = std::min<std::size_t>(calls++, replies.size() - 1);
          return replies[i];
        }) {}
  Exporter exporter(std::string path = "/v1/traces") {
    ExporterOptions o;
    o.url = server.base_url() + path;
    o.headers = {{"api-key", "k1"}};
    o.first_backoff = 5ms;
    o.max_backoff = 20ms;
    // Exporter holds a mutex and cannot be moved, so it has to be returned as a fresh temporary,
    // which is built directly in the caller's variable.
    return Exporter(o, client);
  }
  // The server's handler uses this counter, so it is declared before the server: it exists when
  // the first request comes and outlives the server.
  std::atomic<std::size_t> calls{0};
  std::shared_ptr<const http_client::Client> client = std::make_shared<http_client::Client>(http_client::Client::Options{});
  LoopbackServer server;
};

TEST(Exporter, ActsOnEachKindOfCollectorAnswer) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    ExportStatus status;
    int attempts;
    std::int64_t rejected;
    std::string message;
  };
  const Reply ok{200, {{"Content-Type", kProtobuf}}, ""};
  // The byte strings are split before "bad" because b, a and d are hex digits and would otherwise
  // be read as part of the escape. The body with a zero byte is given a length, or it would end
  // there. The 413 reply is text/plain, so its body is not decoded and the message stays empty.
  const Case cases[] = {
      {"empty 200", {ok}, ExportStatus::success, 1, 0, ""},
      {"empty partial success", {{200, {{"Content-Type", kProtobuf}}, std::string("\x0a\x00", 2)}}, ExportStatus::success, 1, 0, ""},
      {"partial", {{200, {}, "\x0a\x0c\x08\x03\x12\x08" "bad span"}}, ExportStatus::partial, 1, 3, "bad span"},
      {"bad data", {{400, {{"Content-Type", kProtobuf}}, "\x08\x03\x12\x08" "bad data"}}, ExportStatus::dropped, 1, 0, "bad data"},
      {"too large", {{413, {{"Content-Type", "text/plain"}}, "\x08\x03"}}, ExportStatus::dropped, 1, 0, ""},
      {"not found", {{404, {}, "404 page not found"}}, ExportStatus::dropped, 1, 0, ""},
      {"throttled then ok", {{429, {{"Retry-After", "0"}}, ""}, ok}, ExportStatus::success, 2, 0, ""},
      {"unavailable twice then ok", {{503, {}, ""}, {502, {}, ""}, ok}, ExportStatus::success, 3, 0, ""},
  };
  for (const auto& c : cases) {
    Fixture f(c.replies);
    auto result = f.exporter().send("payload", std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.attempts, c.attempts) << c.name;
    EXPECT_EQ(result.rejected, c.rejected) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    auto seen = f.server.received();
    // One request received for each attempt, and the loop below shows that a retry repeats the
    // same headers and body.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.attempts)) << c.name;
    for (const auto& r : seen) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/v1/traces");
      EXPECT_EQ(r.header("Content-Type").value_or(""), kProtobuf);
      EXPECT_EQ(r.header("api-key").value_or(""), "k1");
      EXPECT_EQ(r.body, "payload");
    }
  }
}

TEST(Exporter, GivesUpAtTheDeadlineWhileTheCollectorStaysUnavailable) {
  Fixture f({{503, {}, ""}});
  auto result = f.exporter().send("x", std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(result.status, ExportStatus::gave_up);
  EXPECT_GE(result.attempts, 2);
  // The last attempt only gets the time that is left, so on a busy machine the deadline itself
  // may cut it short; otherwise it ends with the collector's answer.
  EXPECT_TRUE(result.http_status == 503 ||
              (result.http_status == 0 && result.message.starts_with("HTTP request timed out")))
      << result.http_status << " " << result.message;
  // An attempt cut off by the deadline may not be recorded by the server, so the count is not
  // compared with the attempts.
  EXPECT_GE(f.server.received().size(), 1u);
}

TEST(Exporter, TransportFailuresAreRetriedAndNeverNameTheUrl) {
  std::string url;
  {
    // Lives only long enough to hand out a port. Once the block ends nothing listens there, and
    // connections fail.
    LoopbackServer gone([](const ReceivedRequest&) { return Reply{}; });
    url = gone.base_url() + "/v1/logs";
  }
  ExporterOptions o{.url = url, .first_backoff = 5ms, .max_backoff = 10ms};
  Exporter exporter(o, std::make_shared<http_client::Client>(http_client::Client::Options{}));
  // A refused connection fails at once; the deadline leaves room for a second try on a busy machine.
  auto result = exporter.send("x", std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(result.status, ExportStatus::gave_up);
  EXPECT_GE(result.attempts, 2);
  EXPECT_EQ(result.message.find("127.0.0.1"), std::string::npos) << result.message;
}

TEST(Exporter, InterruptEndsTheBackoffAtOnce) {
  // The hour fits into the two-hour deadline, so send() really starts to wait. With a shorter
  // deadline it would give up by itself and the interrupt would not be tested.
  Fixture f({{429, {{"Retry-After", "3600"}}, ""}});
  auto exporter = f.exporter();
  // Waits until the first request has arrived. The interrupt may still come before the wait
  // begins; the exporter remembers it, so the result is the same.
  std::thread stopper([&] {
    while (f.calls == 0) std::this_thread::yield();
    exporter.interrupt();
  });
  auto result = exporter.send("x", std::chrono::steady_clock::now() + std::chrono::hours(2));
  stopper.join();
  EXPECT_EQ(result.status, ExportStatus::gave_up);
  EXPECT_EQ(result.attempts, 1);
}

TEST(Exporter, GzipBodiesInflateToTheRequest) {
  Fixture f({{200, {}, ""}});
  ExporterOptions o{.url = f.server.base_url() + "/v1/logs", .gzip = true};
  Exporter exporter(o, f.client);
  const std::string payload(5000, 'a');
  ASSERT_EQ(exporter.send(payload, std::chrono::steady_clock::now() + 10s).status, ExportStatus::success);
  auto seen = f.server.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Encoding").value_or(""), "gzip");
  // Sixteen spare bytes let a body that inflates to too much show up in the comparison instead of
  // being cut to the right length.
  std::string inflated(payload.size() + 16, '\0');
  z_stream zs{};
  // Accepts only the gzip format, so a body in plain zlib format would fail here.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(seen[0].body.data()));
  zs.avail_in = static_cast<uInt>(seen[0].body.size());
  zs.next_out = reinterpret_cast<Bytef*>(inflated.data());
  zs.avail_out = static_cast<uInt>(inflated.size());
  // Z_STREAM_END also means that the checksum and length in the gzip trailer matched.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  inflated.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(inflated, payload);
}

TEST(RetryAfter, SecondsAndHttpDates) {
  // Against 07:28:00, the date 30 s later gives 30000 ms, and the one 28 minutes earlier gives
  // zero rather than a negative wait. "-5" is refused both as a number and as a date.
  auto now = std::chrono::system_clock::from_time_t(1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT
  EXPECT_EQ(parse_retry_after("120", now), std::chrono::milliseconds(120'000));
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:30 GMT", now), std::chrono::milliseconds(30'000));
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:00:00 GMT", now), std::chrono::milliseconds(0));
  EXPECT_FALSE(parse_retry_after("soon", now));
  EXPECT_FALSE(parse_retry_after("-5", now));
}

}  // namespace
}  // namespace zv::otlp
