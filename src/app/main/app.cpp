/*
 * Takes the process from an empty runtime through a fixed start-up order, two HTTP servers running
 * side by side, and a shutdown in stages. run() drives one io_context on several threads, while
 * the coroutine async_main goes step by step through config, server state, second database pool,
 * provider check, pipeline, workers and both binds. Session writes travel from the server state
 * through a bounded queue to the writer task. One broadcast reaches both servers and the job
 * poller; the writer has a signal of its own, sent after the servers have stopped. Start-up
 * failures are either thrown as FatalStartupError or returned as an AppError.
 */
#include "src/app/main/app.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "lib/channel/broadcast.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "src/core/config/app_config.hpp"
#include "src/app/main/connection_limit.hpp"
#include "src/app/main/server_address.hpp"
#include "src/app/main/shutdown_signal.hpp"
#include "src/app/main/stdin_shutdown.hpp"
#include "src/app/main/termination_signal.hpp"
#include "src/app/main/workers.hpp"
#include "src/app/provider_check/provider_check.hpp"
#include "src/repositories/add_offer_session_writer.hpp"
#include "src/app/servers/app_router.hpp"
#include "src/app/servers/server_router.hpp"
#include "src/core/site_settings/site_settings.hpp"
#include "src/app/state/app_state.hpp"
#include "src/app/state/server_state.hpp"
#include "src/core/telemetry/telemetry.hpp"
#include "src/db/pool.hpp"
#include "src/pipeline/resolution/resolution_tasks.hpp"
#include "src/pipeline/screening/screening_tasks.hpp"
#include "src/pipeline/assembly.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/jobs_poller.hpp"

namespace zv::app {
namespace asio = boost::asio;

namespace {

// Blocking work is argon2, image codecs and synchronous transfers: one thread per processor
// for the computing, as many again for transfers that mostly wait on the network.
std::size_t blocking_pool_size() { return 2 * std::max(2u, std::thread::hardware_concurrency()); }

// Both servers' options: the connection limits, the total below the descriptor limit with room
// for the two database pools and for outbound calls, files and the process's own descriptors.
http::ServerOptions server_connection_options(const config::ServerConfig& server_config) {
  const std::uint64_t setting = server_config.max_connections;
  const std::uint64_t descriptors = raise_descriptor_limit();
  const std::uint64_t reserved = 2 * db::Pool::default_max_size() + 512;
  const auto limit = connection_limit(setting, descriptors, reserved);
  if (limit.lowered) {
    log::warn("server",
              "server_config.max_connections {} does not fit the process's descriptor limit of {} beside the {} it "
              "keeps for its pools and files: each server keeps at most {} connections open (raise the limit, ulimit -n)",
              setting, descriptors, reserved, limit.per_server);
  }
  // The same options go to both servers, which is why the limit used here is the share of one
  // server and not the total.
  http::ServerOptions options;
  options.max_connections = limit.per_server;
  options.max_connections_per_address = server_config.max_connections_per_address;
  // The loader has checked that each is an IP literal.
  for (const auto& proxy : server_config.proxy_addresses) options.proxy_addresses.push_back(asio::ip::make_address(proxy));
  return options;
}

// Members are destroyed in reverse order: the blocking pool stops and joins its threads first, so
// none of them can still post a result to an io_context that is gone.
struct Runtime {
  asio::io_context io;
  asio::thread_pool blocking{blocking_pool_size()};
};

// Takes the host as a bare IP literal: "::1" passes here, while "[::1]" and host names throw. The
// bind address of the other server goes through server_bind_address, which wants the brackets.
asio::ip::tcp::endpoint parse_endpoint(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) throw FatalStartupError(fmt::format("invalid app address: {}:{}", host, port));
  return {address, port};
}

// Runs one server from its start to the end of its graceful stop.
asio::awaitable<void> serve(http::Server& server, std::string_view name, channel::BroadcastReceiver shutdown) {
  // Serving has to begin before the wait, because the wait lasts for the server's whole working
  // life. stop() only begins the end; wait_stopped() is what holds this coroutine until the server
  // is done.
  server.start();
  co_await server_shutdown_wait(name, std::move(shutdown));
  server.stop();
  co_await server.wait_stopped();
}

// Holds the runtime by reference, so run() must keep it alive until this coroutine has ended.
// Locals such as the config, the state and the pools live in this frame through the whole serving
// phase and the shutdown.
asio::awaitable<std::expected<void, AppError>> async_main(Runtime& runtime) {
  using namespace std::chrono_literals;
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;

  auto loaded = config::load_app_config();
  if (!loaded) throw FatalStartupError(loaded.error().message);
  ConfigHandle config = std::make_shared<const config::AppConfig>(std::move(*loaded));

  telemetry::init(*config);

  // The receiver that comes with each channel is dropped at once; whoever needs the signal takes a
  // subscription of its own further down.
  auto [shutdown, initial] = channel::make_broadcast();
  { auto discarded = std::move(initial); }
  // The session writer's own signal, sent only once both servers have stopped: an answer
  // accepted while they finish their requests is still in the queue it drains.
  auto [writer_shutdown, writer_initial] = channel::make_broadcast();
  { auto discarded = std::move(writer_initial); }

  if (config->session_cache_config.write_back_queue_capacity == 0) {
    throw FatalStartupError(
        "session_cache_config.write_back_queue_capacity is 0: a bounded queue needs room for at least one op");
  }

  // The sending end moves into the server state and the receiving end into the session writer
  // spawned below, so the queue joins request handling to the database writes.
  auto [write_back, write_back_receiver] =
      WriteBackQueue::create(static_cast<std::size_t>(config->session_cache_config.write_back_queue_capacity));

  // Two kinds of failure meet here: a std::runtime_error thrown while building, and an AppError
  // returned. Both end as FatalStartupError, so the caller sees one kind of fatal start-up failure
  // for this step.
  std::expected<ServerState, AppError> state = [&] {
    try {
      return build_server_state(config, executor, std::move(write_back));
    } catch (const std::runtime_error& e) {
      throw FatalStartupError(e.what());
    }
  }();
  if (!state) throw FatalStartupError(app_error_to_string(state.error()));

  // Shared by the provider check, the pipeline, the session writer and the app router. The last
  // argument is true in every environment but Dev.
  auto second_pool = db::create_pool(executor, config->database_config,
                                     config->environment_config != config::Environment::Dev);
  if (!second_pool) throw FatalStartupError("create database pool: " + app_error_to_string(second_pool.error()));

  TranslationProviderRepository providers_on_second_pool(*second_pool);
  // Awaited before the pipeline is assembled, so a failed check ends start-up with no worker
  // spawned and no port bound. The error is returned, not thrown, and so reaches main by the
  // AppError path.
  auto providers = co_await check_translation_providers(**second_pool, *config, providers_on_second_pool);
  if (!providers) co_return std::unexpected(std::move(providers.error()));

  // The callback fills one task set in two steps, screening and then resolution, and the first
  // error ends it. It captures this frame's locals by reference, so it must not be kept and called
  // after they are gone.
  auto pipeline = pipeline::assemble_pipeline(*config, *second_pool, [&]() -> std::expected<pipeline::OutsideServiceTasks, AppError> {
    pipeline::OutsideServiceTasks outside;
    auto screening = pipeline::add_screening_tasks(
        outside, *config, {*second_pool, state->object_store});
    if (!screening) return std::unexpected(std::move(screening.error()));
    auto resolution = pipeline::add_resolution_tasks(outside, *config, *second_pool);
    if (!resolution) return std::unexpected(std::move(resolution.error()));
    return outside;
  });
  if (!pipeline) co_return std::unexpected(std::move(pipeline.error()));

  // Spawned before either server starts, so the queue has a consumer by the time requests can fill
  // it. It shares the write gate of the session repository in the server state and listens to
  // writer_shutdown, not to the general signal.
  auto writer = WorkerHandle::spawn(
      executor, run_add_offer_session_writer(std::move(write_back_receiver), writer_shutdown.subscribe(), *second_pool,
                                             state->add_offer_session_repository->write_gate(),
                                             AddOfferSessionWriterOptions::from_config(*config)));
  const auto& queue_config = config->job_queue_config;
  if (pipeline::heartbeat_outlasts_lease(queue_config)) {
    log::warn("server",
              "job_queue_config.heartbeat_interval_secs ({}) is not below lease_window_secs ({}): another worker "
              "may claim a job that is still running",
              queue_config.heartbeat_interval_secs, queue_config.lease_window_secs);
  }
  // Permanent failures are recorded on the rejection repository's pool.
  pipeline::JobsPollerSetup poller_setup{pipeline::make_worker_id(),
                                         state->jobs_repository,
                                         pipeline->graph,
                                         pipeline->sessions,
                                         state->rejection_repository->pool(),
                                         pipeline::final_add_offer_msg_reader(),
                                         config->enable_local_dev_mode,
                                         pipeline::PollerOptions::from_config(queue_config)};
  auto poller = WorkerHandle::spawn(executor, pipeline::jobs_poller(std::move(poller_setup), shutdown.subscribe()));
  // The order is a contract with worker_waits below, which pairs limits by index, and with the log
  // lines, which name workers by index: 0 is the poller, 1 the writer.
  std::vector<WorkerHandle> workers{poller, writer};

  auto server_handler = servers::build_server_router(*state, runtime.blocking);
  const auto& server_config = config->server_config;
  const auto server_options = server_connection_options(server_config);
  auto server_endpoint = server_bind_address(server_config.host, server_config.port);
  if (!server_endpoint) {
    throw FatalStartupError(fmt::format("invalid app address: {}:{}", server_config.host, server_config.port));
  }
  log::info("server", "Starting server at http://{}:{}", server_config.host, server_config.port);
  // Binding takes the port, but serving begins only with start() in serve(). Both binds come
  // before that, so a port that is already in use for the second server ends start-up before the
  // first one has started.
  auto server = http::Server::bind(executor, *server_endpoint, std::move(server_handler), server_options);
  if (!server) throw FatalStartupError(server.error().message);

  // Both servers subscribe before anything can send, so an early end of input still stops them.
  auto server_subscription = shutdown.subscribe();
  auto app_server_subscription = shutdown.subscribe();

  // Captures its own copy of the sender and turns the channel error into text. Each handler below
  // receives a copy of this function, so neither depends on this local.
  auto send = [shutdown]() -> std::expected<void, std::string> {
    auto sent = shutdown.send();
    if (!sent) return std::unexpected(sent.error().text());
    return {};
  };
  // Detached: nothing waits for this task, and if no signal arrives it is still pending when the
  // io_context stops.
  asio::co_spawn(executor, termination_signal_handler(send), asio::detached);
  // Without a terminal, stdin may be /dev/null or a closed pipe, where end of input comes at once
  // and would shut the servers down right after start-up.
  if (::isatty(STDIN_FILENO)) {
    asio::co_spawn(executor, ctrl_d_shutdown_handler(send), asio::detached);
  } else {
    log::info("server", "Stdin is not a TTY; skipping interactive Ctrl+D shutdown handler.");
  }

  auto app_state = build_app_state(*state, *config);
  auto site = read_site_settings_from_process();
  if (!site) throw FatalStartupError(site.error());
  // The request limit is configured in mebibytes and passed on in bytes: 2 becomes 2 * 1024 * 1024
  // = 2097152. Converting to size_t first makes the whole product use that type.
  const servers::AppServerState app_server_state{std::move(app_state), std::move(*site),
                                                 std::size_t{config->server_config.request_size_limit} * 1024 * 1024};
  // The settings were moved into app_server_state, so from here on they must be read through it
  // and no longer through the local `site`.
  const SiteSettings& site_settings = app_server_state.site;
  auto app_handler = servers::build_app_router(app_server_state, *second_pool);
  log::info("server", "Staring App server at http://{}", site_settings.site_address());
  auto app_server = http::Server::bind(executor, parse_endpoint(site_settings.site_host, site_settings.site_port),
                                       std::move(app_handler), server_options);
  if (!app_server) throw FatalStartupError(app_server.error().message);

  log::info("server", "Starting server");
  // Runs both servers concurrently and resumes only when both have stopped gracefully. If one of
  // them throws, the operator cancels the other.
  co_await (serve(**server, "Server", std::move(server_subscription)) &&
            serve(**app_server, "App server", std::move(app_server_subscription)));

  log::info("server", "Server shutdown completed successfully");
  log::info("server", "App server shutdown completed successfully");

  log::info("server", "Sending shutdown signal to workers");
  // The poller may already have had the general signal from a trigger; sending again covers the
  // case where the servers ended on a receive error instead. A failed send is only logged, since
  // the wait below is bounded anyway.
  for (const auto& signal : {shutdown, writer_shutdown}) {
    if (auto sent = signal.send(); !sent) {
      log::warn("server", "Failed to send shutdown signal to workers: {}", sent.error().text());
    }
  }
  // The start point for both time budgets below, the writer's wait and what is left for telemetry,
  // so they count from the same moment.
  const auto shutdown_started = std::chrono::steady_clock::now();
  const auto drain = AddOfferSessionWriterOptions::from_config(*config).drain_deadline;
  // With a drain deadline of 30 s the writer may take about 31 s from the signal; with 2 s the
  // floor of 5 s applies. The poller gets 5 s in either case.
  log::info("server", "Waiting for workers to shutdown gracefully");
  // The writer keeps its queued session writes until its drain deadline: a shorter wait would
  // end the process under it and lose them. A second of room for its closing lines.
  const std::vector<std::chrono::steady_clock::duration> worker_waits{
      5s, std::max<std::chrono::steady_clock::duration>(5s, shutdown_started + drain + 1s - std::chrono::steady_clock::now())};
  co_await wait_for_workers(workers, worker_waits);

  // Telemetry gets what the workers left of the drain time: with 30 s allowed and 12 s used, 18 s
  // remain. If the workers ran past the deadline the difference is negative and is raised to 0
  // below.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      drain - (std::chrono::steady_clock::now() - shutdown_started));
  co_await telemetry::shutdown(std::max(left, std::chrono::milliseconds(0)));

  log::info("server", "Application shutdown complete");
  co_return std::expected<void, AppError>{};
}

}  // namespace

std::expected<void, AppError> run() {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    throw FatalStartupError(std::string("Failed building the Runtime: ") + e.what());
  }
  // Nothing runs until a thread enters io.run(). The future will hold either the returned result
  // or the exception that left async_main.
  auto done = asio::co_spawn(runtime->io, async_main(*runtime), asio::use_future);

  // The calling thread runs the io_context too, so 8 processors give 7 extra threads.
  // hardware_concurrency() may return 0 when unknown, which gives no extra thread.
  const unsigned extra = std::max(1u, std::thread::hardware_concurrency()) - 1;
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < extra; ++i) threads.emplace_back([&runtime] { runtime->io.run(); });
  // The main routine's end is the process's end: tasks still running are dropped.
  std::thread watcher([&] {
    // Needed because run() does not return by itself while detached tasks, such as the signal
    // wait, are pending. wait() leaves the result in the future for the get() at the end.
    done.wait();
    runtime->io.stop();
  });
  runtime->io.run();
  watcher.join();
  // Every thread must have left io.run() before the reset below destroys the io_context they use.
  for (auto& t : threads) t.join();
  // The ends in order: the runtime first, then a telemetry flush that outlived its wait.
  runtime.reset();
  telemetry::finish_flush();
  // Rethrows whatever async_main threw, FatalStartupError included, and does so only after
  // threads, runtime and telemetry have been wound up.
  return done.get();
}

}  // namespace zv::app
