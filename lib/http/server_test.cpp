#include "lib/http/server.hpp"

#include "lib/http/extract.hpp"
#include "lib/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zv::http {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<Response> echo_body(Request& req) {
  auto body = co_await req.read_body();
  if (!body) co_return text_response(body.error().status(), body.error().text);
  co_return text_response(Status::ok, "got:" + std::string(*body));
}

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    auto bound = Server::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(handler), options);
    if (!bound) throw std::runtime_error(bound.error().message);
    server_ = std::move(*bound);
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    stop_and_wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return server_->local_endpoint().port(); }
  Server& server() { return *server_; }
  void stop_and_wait() {
    server_->stop();
    asio::co_spawn(io_, server_->wait_stopped(), asio::use_future).get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
};

struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;

  explicit Client(unsigned short port) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }
  // In `pieces` writes `pause` apart, each its own packet; a server that stopped reading only
  // makes the later writes fail.
  void send_spread(std::string_view bytes, std::size_t pieces, std::chrono::milliseconds pause) {
    socket.set_option(tcp::no_delay(true));
    const std::size_t step = (bytes.size() + pieces - 1) / pieces;
    boost::system::error_code ec;
    for (std::size_t at = 0; at < bytes.size() && !ec; at += step) {
      if (at != 0) std::this_thread::sleep_for(pause);
      asio::write(socket, asio::buffer(bytes.substr(at, step).data(), std::min(step, bytes.size() - at)), ec);
    }
  }
  Response read(bool head = false) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 * 1024 * 1024);
    beast_http::read(socket, buffer, parser);
    return parser.release();
  }
  // True when the server has closed its side (all that is left reads as end of stream).
  bool closed_by_server() {
    boost::system::error_code ec;
    char c;
    auto n = socket.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
};

Router test_routes() {
  Router r;
  r.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return text_response(Status::ok, "hello world"); });
  r.post("/echo", echo_body);
  r.put("/{lang}/logged_in.html", echo_body);
  r.layer(limit_body(8));
  r.get("/{lang}/index.html", [](Request& req) -> asio::awaitable<Response> {
    co_return text_response(Status::ok, std::string(*req.param("lang")));
  });
  r.get("/throw", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return empty_response(Status::ok);
  });
  r.get("/throw-int", [](Request&) -> asio::awaitable<Response> {
    throw 42;
    co_return empty_response(Status::ok);
  });
  r.get("/not-modified", [](Request&) -> asio::awaitable<Response> {
    co_return text_response(Status::not_modified, "a body that must not be framed");
  });
  return r;
}

TEST(Server, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  TestServer ts(test_routes().into_handler());
  Client c(ts.port());
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.body(), "hello world");
  EXPECT_TRUE(res.keep_alive());
  c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  res = c.read(true);
  EXPECT_EQ(res[Field::content_length], "11");
  EXPECT_EQ(res.body(), "");
  // Two pipelined requests come back in order on the same connection.
  c.send("GET /en/index.html HTTP/1.1\r\nHost: x\r\n\r\nGET /es/index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body(), "en");
  EXPECT_EQ(c.read().body(), "es");
  // A small body that no handler reads is dropped and the connection stays open.
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  res = c.read();
  EXPECT_EQ(res.result(), Status::method_not_allowed);
  EXPECT_TRUE(res.keep_alive());
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body(), "hello world");
  c.send("GET /hello HTTP/1.0\r\n\r\n");
  res = c.read();
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(c.closed_by_server());
}

TEST(Server, MalformedRequestsGet400Or431AndTheConnectionCloses) {
  TestServer ts(test_routes().into_handler());
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  // Longer than the header limit, with no end in sight.
  const std::string endless(20000, 'a');
  struct Case {
    const char* what;
    std::string bytes;
    Status status;
    std::string_view text = "Bad Request";
  } cases[] = {
      {"request line", "GARBAGE\r\n\r\n", Status::bad_request},
      {"method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", Status::bad_request},
      {"version", "GET / HTTP/2.x\r\nHost: x\r\n\r\n", Status::bad_request},
      {"header line", "GET /hello HTTP/1.1\r\nno colon here\r\n\r\n", Status::bad_request},
      {"content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", Status::bad_request},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", Status::bad_request},
      {"chunk size", chunked + "\r\nzz\r\nab\r\n0\r\n\r\n", Status::bad_request},
      {"chunk end", chunked + "\r\n2\r\nabXX0\r\n\r\n", Status::bad_request},
      // Neither may be buffered on until the client stops.
      {"chunk line past the header limit", chunked + "\r\n1;" + endless, Status::bad_request},
      {"chunk line after chunks", chunked + "\r\n1\r\na\r\n1\r\nb\r\n1;" + endless, Status::bad_request},
      {"trailer past the header limit", chunked + "\r\n1\r\na\r\n0\r\nX-Trailer: " + endless, Status::bad_request},
      {"header near its limit, then a chunk line", chunked + "X-Pad: " + std::string(16000, 'p') + "\r\n\r\n1;" + endless,
       Status::bad_request},
      // The handler never reads the body; it is dropped, and its framing still counts.
      {"chunk line of an unread body",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + endless, Status::bad_request},
      {"escape", "GET /%E0%A4/index.html HTTP/1.1\r\nHost: x\r\n\r\n", Status::bad_request, "Invalid URL"},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", Status::bad_request},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", Status::bad_request},
      // The parser would join a folded line to the one before; a proxy may not.
      {"folded header", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n two\r\n\r\n", Status::bad_request},
      {"folded header with a tab", "GET /hello HTTP/1.1\r\nX-Note: one\r\n\ttwo\r\nHost: x\r\n\r\n", Status::bad_request},
      {"folded header split from its line", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Note:\r\n two\r\n\r\n", Status::bad_request},
      // The body must not be served as a request of its own.
      {"coding after chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       Status::bad_request},
      {"coding without chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       Status::bad_request},
      {"chunked in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       Status::bad_request},
      {"coding beside a length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab",
       Status::bad_request},
      {"header size", "GET /hello HTTP/1.1\r\nX-Big: " + endless + "\r\n\r\n", Status::request_header_fields_too_large,
       "Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    Client client(ts.port());
    client.send(c.bytes);
    auto res = client.read();
    EXPECT_EQ(res.result(), c.status) << c.what;
    EXPECT_EQ(res.body(), c.text) << c.what;
    if (c.text != "Invalid URL") {
      EXPECT_FALSE(res.keep_alive()) << c.what;
      EXPECT_TRUE(client.closed_by_server()) << c.what;
    }
  }
  // The server still serves.
  Client after(ts.port());
  after.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(after.read().body(), "hello world");
}

TEST(Server, BodiesOverTheLimitAnswer413AndTheClientReadsTheAnswer) {
  TestServer ts(test_routes().into_handler());
  {
    Client c(ts.port());
    c.send("PUT /en/logged_in.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'a'));
    auto res = c.read();
    EXPECT_EQ(res.result(), Status::payload_too_large);
    EXPECT_FALSE(res.keep_alive());
  }
  {
    Client c(ts.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n");
    EXPECT_EQ(c.read().result(), Status::payload_too_large);
  }
  {
    Client c(ts.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    auto res = c.read();
    EXPECT_EQ(res.body(), "got:abcde");
    EXPECT_TRUE(res.keep_alive());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    auto cont = c.read();
    EXPECT_EQ(cont.result(), Status::continue_);
    c.send("hi");
    EXPECT_EQ(c.read().body(), "got:hi");
  }
}

// Bodies are parsed from what came with the header before more is read: a body that ends inside
// the header's packet, one followed there by the next request, and one cut inside a chunk header.
TEST(Server, BodiesThatCameWithTheHeaderAreReadWholeAndNothingPastThem) {
  TestServer ts(test_routes().into_handler());
  Client c(ts.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body(), "got:abc");
  EXPECT_EQ(c.read().body(), "hello world");
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc");
  c.send("def");
  EXPECT_EQ(c.read().body(), "got:abcdef");
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r");
  c.send("\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.body(), "got:abcde");
  EXPECT_TRUE(res.keep_alive());
}

// The bound is on what waits to be parsed, not on the framing a body carries in all: lines under
// the header limit are read however many there are. What follows the body is the next request's
// header, held to that limit as every header is.
TEST(Server, ChunkLinesAndTrailersUnderTheHeaderLimitAreReadWhateverTheirSum) {
  TestServer ts(test_routes().into_handler());
  const std::string extension = ";" + std::string(12000, 'e');
  Client c(ts.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1" + extension + "\r\na\r\n1" + extension +
         "\r\nb\r\n1" + extension + "\r\nc\r\n0\r\nX-Trailer: " + std::string(12000, 't') + "\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.body(), "got:abc");
  EXPECT_TRUE(res.keep_alive());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\nGET /hello HTTP/1.1\r\nX-Big: " +
         std::string(20000, 'a'));
  EXPECT_EQ(c.read().body(), "got:a");
  EXPECT_EQ(c.read().result(), Status::request_header_fields_too_large);
  EXPECT_TRUE(c.closed_by_server());
}

// What a body's framing gets does not depend on how its bytes arrive: a chunk line or a trailer
// under the header limit is read, one over it refused, sent whole or a kilobyte at a time.
TEST(Server, FramingAnswersAreTheSameWholeAndInPieces) {
  TestServer ts(test_routes().into_handler());
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> answers;  // status and body of each, in order; then the close
  } cases[] = {
      {"extension under the limit", "1;" + std::string(12000, 'e') + "\r\na\r\n0\r\n\r\n", {"200 got:a", "200 hello world"}},
      {"extension over the limit", "1;" + std::string(20000, 'e') + "\r\na\r\n0\r\n\r\n", {"400 Bad Request"}},
      {"trailer under the limit", "1\r\na\r\n0\r\nX-T: " + std::string(12000, 't') + "\r\n\r\n", {"200 got:a", "200 hello world"}},
      {"trailer over the limit", "1\r\na\r\n0\r\nX-T: " + std::string(20000, 't') + "\r\n\r\n", {"400 Bad Request"}},
  };
  for (const auto& c : cases) {
    for (bool whole : {true, false}) {
      Client client(ts.port());
      const std::string bytes = chunked + c.body + next;
      if (whole)
        client.send(bytes);
      else
        client.send_spread(bytes, bytes.size() / 1024 + 1, 2ms);
      std::vector<std::string> got;
      for (std::size_t i = 0; i < c.answers.size(); ++i) {
        auto res = client.read();
        got.push_back(std::to_string(res.result_int()) + " " + res.body());
        if (!res.keep_alive()) break;
      }
      EXPECT_EQ(got, c.answers) << c.what << (whole ? ", whole" : ", in pieces");
      if (c.answers.size() == 1) {
        EXPECT_TRUE(client.closed_by_server()) << c.what << (whole ? ", whole" : ", in pieces");
      }
    }
  }
}

// The body's time limit is on a stall, not on the whole body: one that keeps coming is read
// however long it takes in all, one that stops for longer than the limit is cut unanswered.
TEST(Server, ABodyIsCutWhenItStopsNotWhenItIsSlow) {
  ServerOptions options;
  options.body_timeout = 1s;
  Router r;
  r.post("/count", [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return text_response(body.error().status(), body.error().text);
    co_return text_response(Status::ok, std::to_string(body->size()) + " bytes");
  });
  r.layer(limit_body(1 << 20));
  TestServer ts(r.into_handler(), options);
  auto post = [](std::size_t bytes) {
    return "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" +
           std::string(bytes, 'b');
  };
  struct Case {
    const char* what;
    std::size_t bytes;
    std::size_t pieces;  // 100 ms apart
  } cases[] = {
      {"42 KB over 1.5 limits", 42 * 1000, 16},
      {"400 KB over 4 limits", 400 * 1000, 41},
  };
  for (const auto& c : cases) {
    Client client(ts.port());
    client.send_spread(post(c.bytes), c.pieces, 100ms);
    auto res = client.read();
    EXPECT_EQ(res.result(), Status::ok) << c.what;
    EXPECT_EQ(res.body(), std::to_string(c.bytes) + " bytes") << c.what;
  }
  Client stopped(ts.port());
  const std::string request = post(42 * 1000);
  stopped.send_spread(request.substr(0, request.size() / 2), 8, 100ms);
  EXPECT_TRUE(stopped.closed_by_server());
}

TEST(Server, AFailingHandlerAnswers500AndTheServerGoesOn) {
  TestServer ts(test_routes().into_handler());
  Client c(ts.port());
  c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result(), Status::internal_server_error);
  EXPECT_EQ(res.body(), "Internal Server Error");
  c.send("GET /throw-int HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().result(), Status::internal_server_error);
  c.send("GET /not-modified HTTP/1.1\r\nHost: x\r\n\r\n");
  auto not_modified = c.read();
  EXPECT_EQ(not_modified.result(), Status::not_modified);
  EXPECT_EQ(not_modified.body(), "");
  // A length of 0 would say the representation it validates is empty.
  EXPECT_EQ(not_modified.find(Field::content_length), not_modified.end());
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body(), "hello world");
}

TEST(Server, SlowClientsAreCutOffByTheHeaderTimeLimit) {
  ServerOptions options;
  options.header_timeout = 200ms;
  options.idle_timeout = 200ms;
  TestServer ts(test_routes().into_handler(), options);
  Client trickle(ts.port());
  trickle.send("GET /hello HTTP/1.1\r\nHost: x\r\n");  // never finishes its header
  Client idle(ts.port());                              // never sends anything
  EXPECT_TRUE(trickle.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
}

// The time limits bound what the client is waited for, never the handler's own work, and a
// kept-alive connection's limit starts again with every request.
TEST(Server, TimeLimitsCoverTheClientOnly) {
  ServerOptions options;
  options.header_timeout = 300ms;
  options.idle_timeout = 300ms;
  options.body_timeout = 300ms;
  options.write_timeout = 300ms;
  Router r;
  r.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return text_response(Status::ok, "hello"); });
  r.get("/pause", [](Request&) -> asio::awaitable<Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, 700ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return text_response(Status::ok, "paused");
  });
  // Far more than a socket's send buffer, so the answer waits for the client to read.
  r.get("/large", [](Request&) -> asio::awaitable<Response> {
    co_return text_response(Status::ok, std::string(32u << 20, 'x'));
  });
  TestServer ts(r.into_handler(), options);

  Client patient(ts.port());
  patient.send("GET /pause HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(patient.read().body(), "paused");

  Client steady(ts.port());
  for (int i = 0; i < 6; ++i) {  // 6 x 100 ms: longer than one idle limit in all
    std::this_thread::sleep_for(100ms);
    steady.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(steady.read().body(), "hello") << "request " << i;
  }

  Client stalled(ts.port());
  stalled.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  // The server gives up on the write and closes (the other two connections go idle and close
  // too): reading on then finds the end before the whole answer.
  for (int i = 0; i < 1000 && ts.server().connection_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  std::size_t received = 0;
  boost::system::error_code ec;
  std::vector<char> chunk(1 << 20);
  while (!ec) received += stalled.socket.read_some(asio::buffer(chunk), ec);
  EXPECT_LT(received, 32u << 20);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST(Server, StopClosesIdleConnectionsAndLetsRequestsInFlightFinish) {
  std::promise<void> entered;
  auto release = std::make_shared<std::optional<asio::steady_timer>>();
  std::mutex m;
  Router r;
  r.get("/slow", [&](Request&) -> asio::awaitable<Response> {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(m);
      release->emplace(ex, std::chrono::steady_clock::time_point::max());
    }
    entered.set_value();
    co_await release->value().async_wait(asio::as_tuple(asio::use_awaitable));
    co_return text_response(Status::ok, "finished");
  });
  r.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return text_response(Status::ok, "hello"); });
  TestServer ts(r.into_handler());

  Client idle(ts.port());
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.read().body(), "hello");
  Client busy(ts.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();

  ts.server().stop();
  EXPECT_TRUE(idle.closed_by_server());
  // Tests run in parallel, so the freed port may already be someone else's (or the connect
  // may meet itself): what must hold is that our server no longer answers there.
  boost::system::error_code ec;
  tcp::socket late(idle.io);
  late.connect({asio::ip::make_address("127.0.0.1"), ts.port()}, ec);
  if (!ec) {
    const std::string probe = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(late, asio::buffer(probe), ec);
    std::string answer;
    late.non_blocking(true);
    for (int i = 0; i < 30 && answer.find("hello") == std::string::npos; ++i) {
      char buf[512];
      auto n = late.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (ec) break;
      answer.append(buf, n);
    }
    EXPECT_EQ(answer.find("\r\n\r\nhello"), std::string::npos) << "the stopped server still answered";
  }

  auto waited = asio::co_spawn(ts.io(), ts.server().wait_stopped(), asio::use_future);
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  asio::post(release->value().get_executor(), [release] { release->value().cancel(); });
  auto res = busy.read();
  EXPECT_EQ(res.body(), "finished");
  EXPECT_FALSE(res.keep_alive());
  waited.get();
  EXPECT_EQ(ts.server().connection_count(), 0u);
  release->reset();  // the timer belongs to the server's io_context
}

// Past the limit a connection is closed at once, unread, with one log line for the lot; the
// connections held go on, and a new one is served once one of them closes.
TEST(Server, ConnectionsPastTheLimitAreClosedAtOnce) {
  log::ScopedCapture capture("warn");
  ServerOptions options;
  options.max_connections = 2;
  TestServer ts(test_routes().into_handler(), options);
  auto hello = [](Client& c) {
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.read().body();
  };
  auto first = std::make_unique<Client>(ts.port());
  Client second(ts.port());
  // Answered, so both are counted before the next one is accepted.
  EXPECT_EQ(hello(*first), "hello world");
  EXPECT_EQ(hello(second), "hello world");
  for (int i = 0; i < 3; ++i) {
    Client past(ts.port());
    boost::system::error_code ec;
    asio::write(past.socket, asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    EXPECT_TRUE(past.closed_by_server()) << i;
  }
  EXPECT_EQ(hello(*first), "hello world");
  EXPECT_EQ(hello(second), "hello world");
  const auto lines = capture.sink().messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Open connections at the limit of 2 on 127.0.0.1:")) << lines[0];

  first.reset();
  for (int i = 0; i < 1000 && ts.server().connection_count() != 1; ++i) std::this_thread::sleep_for(10ms);
  Client after(ts.port());
  EXPECT_EQ(hello(after), "hello world");
}

TEST(Server, DestroyingTheServerClosesIdleConnectionsSafely) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto server = Server::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, test_routes().into_handler());
  ASSERT_TRUE(server.has_value());
  (*server)->start();
  Client c((*server)->local_endpoint().port());
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body(), "hello world");
  server->reset();
  EXPECT_TRUE(c.closed_by_server());
  work.reset();
  runner.join();
}

TEST(Server, BindFailureIsReportedWithTheAddress) {
  asio::io_context io;
  auto first = Server::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, not_found_handler());
  ASSERT_TRUE(first.has_value());
  auto port = (*first)->local_endpoint().port();
  auto second = Server::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port}, not_found_handler());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message.rfind("bind 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << second.error().message;
}

}  // namespace
}  // namespace zv::http
