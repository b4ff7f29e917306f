/*
 * Runs the main coroutine on one io_context shared by several threads and returns its result. The
 * coroutine loads the configuration, starts logging, then checks the queue capacity. An exception
 * thrown there is stored in the future and rethrown by get() in run, after the threads have
 * joined.
 */
#include "src/core/main/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "lib/log/log.hpp"
#include "src/core/config/app_config.hpp"

namespace zv::app {
namespace asio = boost::asio;

namespace {

using ConfigHandle = std::shared_ptr<const config::AppConfig>;

void start_logging() {
  log::Setup setup{log::Filter::from_env_or_default("LOG_FILTER", "info"), {}};
  setup.sinks.push_back(std::make_shared<log::ConsoleSink>(log::ConsoleSink::Options{log::colors_from_env(), stdout}));
  log::install(std::move(setup));
}

asio::awaitable<std::expected<void, AppError>> async_main() {
  auto loaded = config::load_app_config();
  if (!loaded) throw FatalStartupError(loaded.error().message);
  ConfigHandle config = std::make_shared<const config::AppConfig>(std::move(*loaded));

  start_logging();

  if (config->session_cache_config.write_back_queue_capacity == 0) {
    throw FatalStartupError(
        "session_cache_config.write_back_queue_capacity is 0: a bounded queue needs room for at least one op");
  }
  co_return std::expected<void, AppError>{};
}

}  // namespace

std::expected<void, AppError> run() {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    throw FatalStartupError(std::string("Failed building the Runtime: ") + e.what());
  }
  // Spawned before the threads start, because io_context::run returns at once when the context has
  // no work.
  auto done = asio::co_spawn(*io, async_main(), asio::use_future);

  // hardware_concurrency may return 0, so max keeps the subtraction from wrapping: 0 or 1 gives no
  // extra thread, 8 gives 7 beside the calling one.
  const unsigned extra = std::max(1u, std::thread::hardware_concurrency()) - 1;
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < extra; ++i) threads.emplace_back([&io] { io->run(); });
  io->run();
  for (auto& t : threads) t.join();
  return done.get();
}

}  // namespace zv::app
