#pragma once
// What the bare Beast reference servers of the load runs share: flag reading, the accept loop
// (one strand per connection) and N io threads. Each server brings only its session.
//   int main(int argc, char** argv) {
//     auto args = zv::bench::read_server_args(argc, argv);    // --port N --threads N --name value...
//     return zv::bench::serve(args, [](tcp::socket s) -> asio::awaitable<void> { ... });
//   }
// Prints "listening on PORT" once bound.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zv::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct ServerArgs {
  unsigned short port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::map<std::string, std::string> flags;  // every other "--name value", without the dashes
};

inline ServerArgs read_server_args(int argc, char** argv) {
  ServerArgs args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") args.port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (flag == "--threads") args.threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (flag.starts_with("--")) args.flags[flag.substr(2)] = argv[i + 1];
  }
  return args;
}

template <typename Session>
int serve(const ServerArgs& args, Session session) {
  asio::io_context io(static_cast<int>(args.threads));
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), args.port});
  std::printf("listening on %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  auto listen = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(socket.get_executor(), session(std::move(socket)), asio::detached);
    }
  };
  asio::co_spawn(io, listen, asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < args.threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

// A keep-alive session answering each request with `body(target)` as `content_type`, marked as
// compressed with `content_encoding` when one is given.
template <typename Body>
asio::awaitable<void> fixed_body_session(tcp::socket socket, const char* content_type, Body body,
                                         std::string content_encoding = {}) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> req;
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type);
    if (!content_encoding.empty()) {
      res.set(http::field::vary, "accept-encoding");
      res.set(http::field::content_encoding, content_encoding);
    }
    res.body() = body(req.target());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace zv::bench
