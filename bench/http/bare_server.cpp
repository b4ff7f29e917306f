// The reference for the load runs: a bare Beast coroutine server with keep-alive that answers
// every request with the same small text. No router, no layers, no file access.
//   bare_server [--port N] [--threads N]     prints "listening on PORT" once bound

#include "bench/support/beast_server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> session(tcp::socket socket) {
  return zv::bench::fixed_body_session(std::move(socket), "text/plain; charset=utf-8",
                                       [](std::string_view) { return std::string("Hello, World!"); });
}

}  // namespace

int main(int argc, char** argv) { return zv::bench::serve(zv::bench::read_server_args(argc, argv), session); }
