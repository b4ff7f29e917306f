// "App server"'s route table alone (no database behind it; the shell pages need none), for the
// shell load run.   shell_server --port N --threads N     prints "listening on PORT"

#include "bench/support/beast_server.hpp"
#include "lib/http/server.hpp"
#include "src/app/servers/app_router.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  auto args = zv::bench::read_server_args(argc, argv);
  boost::asio::io_context io(static_cast<int>(args.threads));
  zv::config::DatabaseConfig database{"postgres", "127.0.0.1", 1, "postgres", std::nullopt};
  zv::servers::AppServerState state;
  auto handler = zv::servers::build_app_router(state, *zv::db::create_pool(io.get_executor(), database, false));
  auto server = zv::http::Server::bind(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), args.port},
                                       std::move(handler));
  if (!server) return 1;
  (*server)->start();
  std::printf("listening on %u\n", (*server)->local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < args.threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
