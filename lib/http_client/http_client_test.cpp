#include "lib/http_client/http_client.hpp"
#include "lib/http_client/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zv::http_client {
namespace {
namespace asio = boost::asio;
using testing::LoopbackServer;
using testing::Reply;

Reply echo(const testing::ReceivedRequest& r) {
  Reply reply;
  reply.status = r.target == "/missing" ? 404 : 201;
  reply.headers.push_back({"X-Method", r.method});
  reply.headers.push_back({"X-Seen-Token", std::string(r.header("X-Token").value_or(""))});
  reply.body = r.body.empty() ? r.target : r.body;
  return reply;
}

TEST(HttpClient, RequestsAndAnswersTravelWhole) {
  LoopbackServer server(echo);
  asio::thread_pool blocking(2);
  Client client({.blocking = blocking.get_executor()});
  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", "/a?x=1", "", 201, "/a?x=1"},
      {"POST", "/p", "{\"k\":1}", 201, "{\"k\":1}"},
      {"PUT", "/u", "raw bytes \x01\x02", 201, "raw bytes \x01\x02"},
      {"DELETE", "/missing", "", 404, "/missing"},
  };
  for (const auto& c : cases) {
    Request req{c.method, server.base_url() + c.path, {{"X-Token", "t-" + c.method}}, c.body};
    auto result = client.perform(req);
    ASSERT_TRUE(result) << c.method << ": " << result.error().display();
    EXPECT_EQ(result->status, c.status) << c.method;
    EXPECT_EQ(result->body, c.answer) << c.method;
    EXPECT_EQ(result->header("x-method").value_or(""), c.method);
    EXPECT_EQ(result->header("X-SEEN-TOKEN").value_or(""), "t-" + c.method);
  }
  auto seen = server.received();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].body, cases[i].body);
    // No invented form content type or 100-continue handshake.
    EXPECT_FALSE(seen[i].header("Content-Type")) << cases[i].method;
    EXPECT_FALSE(seen[i].header("Expect")) << cases[i].method;
  }
}

TEST(HttpClient, ConcurrentCoroutinesEachGetTheirOwnAnswer) {
  LoopbackServer server(echo);
  asio::thread_pool blocking(4);
  asio::io_context io;
  Client client({.blocking = blocking.get_executor()});
  constexpr int kCalls = 24;
  std::vector<std::future<Result>> futures;
  for (int i = 0; i < kCalls; ++i) {
    futures.push_back(asio::co_spawn(
        io, client.send(Request{"POST", server.base_url() + "/c", {}, "body-" + std::to_string(i)}),
        asio::use_future));
  }
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  for (int i = 0; i < kCalls; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "body-" + std::to_string(i));
  }
  a.join();
  b.join();
}

TEST(HttpClient, FailuresNameTheKindButNeverTheUrl) {
  LoopbackServer hanging([](const auto&) { return Reply{.hang = true}; });
  LoopbackServer big([](const auto&) { return Reply{.body = std::string(4096, 'x')}; });
  unsigned short closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  Client client({.limits = {.connect_timeout = std::chrono::milliseconds(2000),
                            .total_timeout = std::chrono::milliseconds(300),
                            .max_response_bytes = 1024}});
  const std::string query = "?key=SECRETKEY";
  struct Case {
    std::string name;
    Request request;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"refused", {"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1" + query}, ErrorKind::Connect},
      {"timeout", {"GET", hanging.base_url() + "/slow" + query}, ErrorKind::Timeout},
      {"too large", {"GET", big.base_url() + "/big" + query}, ErrorKind::TooLarge},
      {"header injection", {"GET", big.base_url() + "/h" + query, {{"X-A", "v\r\nX-Evil: 1"}}}, ErrorKind::InvalidRequest},
      {"not http", {"GET", "file:///etc/passwd" + query}, ErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    auto result = client.perform(c.request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().display();
    for (const auto& text : {result.error().display(), result.error().debug()}) {
      EXPECT_EQ(text.find("SECRETKEY"), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("/etc/passwd"), std::string::npos) << c.name << ": " << text;
    }
  }
  for (const auto& r : big.received()) EXPECT_FALSE(r.header("X-Evil"));
}

}  // namespace
}  // namespace zv::http_client
