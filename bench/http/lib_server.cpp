// Our HTTP library under load, for comparison with bare_server: a router with a static-file
// nest, a fixed-text route and response compression, the way the site mounts its assets, and
// "/count", which reads a body of up to 10 MiB and answers its size (for slow_bodies.py).
//   lib_server --static DIR [--port N] [--threads N] [--max-connections N] [--proxy-address IP]
// prints "listening on PORT" once bound.

#include "lib/http/compression.hpp"
#include "lib/http/server.hpp"
#include "lib/http/static_files.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace zv::http;

int main(int argc, char** argv) {
  unsigned short port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string static_dir = "static";
  ServerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (flag == "--threads") threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (flag == "--static") static_dir = argv[i + 1];
    else if (flag == "--max-connections") options.max_connections = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--proxy-address") options.proxy_addresses.push_back(asio::ip::make_address(argv[i + 1]));
  }
  asio::io_context io(static_cast<int>(threads));
  Router router;
  router.get("/plain", [](Request&) -> asio::awaitable<Response> { co_return text_response(Status::ok, "Hello, World!"); });
  router.nest("/static", serve_dir(static_dir));
  Router count;
  count.post("/count", [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return text_response(body.error().status(), body.error().text);
    co_return text_response(Status::ok, std::to_string(body->size()) + " bytes");
  });
  count.layer(limit_body(10 << 20));
  router.merge(std::move(count));
  auto handler = with_layers(router.into_handler(), {compression_layer()});
  auto server = Server::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port}, std::move(handler), options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  (*server)->start();
  std::printf("listening on %u\n", (*server)->local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
