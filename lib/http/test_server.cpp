// The library's server with a few routes, the way the site mounts its assets (a static-file nest
// under response compression) beside routes that tests and load runs need: h2_test.py drives it
// with real HTTP/1.1 and HTTP/2 clients and crafted frames, bench/http/load.sh compares it with
// the bare Beast server, slow_bodies.py posts to "/count" (a body of up to 10 MiB, answered with
// its size).
//   test_server --static DIR [--port N] [--threads N] [--max-connections N] [--idle-ms N]
//               [--header-ms N] [--body-ms N] [--small-body-ms N] [--write-ms N]
//               [--drain-ms N] [--age-ms N] [--proxy-address IP]
// prints "listening on PORT" once bound; SIGTERM stops it gracefully and prints "stopped".

#include "lib/http/compression.hpp"
#include "lib/http/server.hpp"
#include "lib/http/static_files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zv::http;

namespace {

// Makes a wait return its error code in a tuple instead of throwing, so a cancelled timer simply
// resumes its coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Returns the fallback only when the name is absent; a value without digits gives 0. For
// "mb=4&x=1" the text after "mb=" is "4&x=1", and strtoull stops at the "&" and returns 4. The
// copy into a string supplies the terminating NUL that a string_view lacks.
std::size_t number_param(const Request& req, std::string_view name, std::size_t fallback) {
  const auto query = req.query();
  const std::string key = std::string(name) + "=";
  const auto at = query.find(key);
  if (at == std::string_view::npos) return fallback;
  return std::strtoull(std::string(query.substr(at + key.size())).c_str(), nullptr, 10);
}

// A body that cannot be read is answered with the status and text carried by the error.
asio::awaitable<Response> echo_body(Request& req) {
  auto body = co_await req.read_body();
  if (!body) co_return text_response(body.error().status(), body.error().text);
  co_return text_response(Status::ok, "got:" + std::string(*body));
}

// Requests to /hold wait here until /release; each timer is cancelled once, and lives until then.
struct Holds {
  std::mutex mutex;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
  // Handlers run on several threads, hence the lock.
  void add(std::shared_ptr<asio::steady_timer> t) {
    std::lock_guard lock(mutex);
    waiting.push_back(std::move(t));
  }
  void release() {
    std::vector<std::shared_ptr<asio::steady_timer>> taken;
    {
      std::lock_guard lock(mutex);
      // Takes the whole list in one step, so each timer is released once and a request that
      // arrives later waits for the next release.
      taken.swap(waiting);
    }
    // A timer must not be touched from two threads at once, so the cancel is posted to the timer's
    // own executor instead of being called here. The lambda's copy of the pointer keeps the timer
    // alive until it runs.
    for (auto& t : taken) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Port 0 lets the system choose a free one; the real number is printed once the server is bound.
  unsigned short port = 0;
  // Counts the main thread too, which is why the flag is raised to at least 1.
  unsigned threads = 2;
  std::string static_dir = "static";
  ServerOptions options;
  // Reads flag and value in pairs. A last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // Parsed for every flag; it is 0 for text, so --static and --proxy-address read argv directly.
    const auto value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--port") port = static_cast<unsigned short>(value);
    else if (flag == "--static") static_dir = argv[i + 1];
    else if (flag == "--threads") threads = std::max<unsigned>(1, static_cast<unsigned>(value));
    else if (flag == "--max-connections") options.max_connections = value;
    else if (flag == "--idle-ms") options.idle_timeout = std::chrono::milliseconds(value);
    else if (flag == "--header-ms") options.header_timeout = std::chrono::milliseconds(value);
    else if (flag == "--body-ms") options.body_timeout = std::chrono::milliseconds(value);
    else if (flag == "--small-body-ms") options.small_body_timeout = std::chrono::milliseconds(value);
    else if (flag == "--drain-ms") options.drain_timeout = std::chrono::milliseconds(value);
    else if (flag == "--age-ms") options.max_connection_age = std::chrono::milliseconds(value);
    else if (flag == "--write-ms") options.write_timeout = std::chrono::milliseconds(value);
    else if (flag == "--proxy-address") options.proxy_addresses.push_back(asio::ip::make_address(argv[i + 1]));
  }
  asio::io_context io(static_cast<int>(threads));
  // Atomic because requests on different threads raise it.
  std::atomic<std::uint64_t> counted{0};
  // Declared after io, so timers still in the list are let go before the context they belong to is
  // destroyed.
  Holds holds;

  Router router;
  router.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return text_response(Status::ok, "hello world"); });
  router.post("/echo", echo_body);
  router.put("/{lang}/logged_in.html", echo_body);
  // Eight bytes, so a short test body is enough to exceed it; /count gets its much larger limit on
  // a router of its own.
  router.layer(limit_body(8));
  router.get("/{lang}/index.html", [](Request& req) -> asio::awaitable<Response> {
    co_return text_response(Status::ok, std::string(*req.param("lang")));
  });
  router.get("/cookies", [](Request& req) -> asio::awaitable<Response> {
    auto res = text_response(Status::ok, "cookie: " + std::string(req.header(Field::cookie).value_or("(none)")));
    // insert keeps both cookies as separate header fields; set would replace the first with the
    // second.
    res.insert(Field::set_cookie, "a=1; Path=/; HttpOnly");
    res.insert(Field::set_cookie, "b=2; Path=/; Max-Age=60");
    co_return res;
  });
  router.get("/client", [](Request& req) -> asio::awaitable<Response> {
    co_return text_response(Status::ok, req.remote_endpoint().address().to_string());
  });
  router.get("/large", [](Request& req) -> asio::awaitable<Response> {
    // The shift by 20 turns MiB into bytes: mb=4 gives 4'194'304, the default 32 gives 33'554'432.
    co_return text_response(Status::ok, std::string(number_param(req, "mb", 32) << 20, 'x'));
  });
  router.get("/slow", [](Request& req) -> asio::awaitable<Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(number_param(req, "ms", 500)));
    // Suspends only this coroutine; the thread goes on serving other requests meanwhile.
    co_await t.async_wait(kTuple);
    co_return text_response(Status::ok, "slow done");
  });
  router.get("/hold", [&holds](Request&) -> asio::awaitable<Response> {
    // Expires at the end of time, so in practice only a cancel ends the wait. The pointer is
    // shared between this coroutine and the list in holds.
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  std::chrono::steady_clock::time_point::max());
    // Must come before the wait: once suspended, the coroutine could no longer register the timer
    // that is to wake it.
    holds.add(t);
    co_await t->async_wait(kTuple);
    co_return text_response(Status::ok, "released");
  });
  router.get("/release", [&holds](Request&) -> asio::awaitable<Response> {
    // Only posts the cancels, so this answer may arrive before or after those of the held
    // requests.
    holds.release();
    co_return text_response(Status::ok, "released");
  });
  router.get("/counted", [&counted](Request&) -> asio::awaitable<Response> {
    ++counted;
    co_return text_response(Status::ok, "counted");
  });
  // Reads the counter without raising it, so a test can learn how often the /counted handler
  // really ran.
  router.get("/runs", [&counted](Request&) -> asio::awaitable<Response> {
    co_return text_response(Status::ok, std::to_string(counted.load()));
  });
  router.nest("/static", serve_dir(static_dir));
  // A separate router, so that its layers are attached to /count alone before the merge.
  Router count;
  count.post("/count", [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return text_response(body.error().status(), body.error().text);
    co_return text_response(Status::ok, std::to_string(body->size()) + " bytes");
  });
  // 10 << 20 is 10'485'760 bytes, or 10 MiB.
  count.layer(limit_body(10 << 20));
  // An upload: a slow line may take as long as it likes between its stalls.
  count.layer(upload_body());
  router.merge(std::move(count));
  // A missing file under /static does not get this text: serve_dir answers it with an empty 404.
  router.fallback([](Request&) -> asio::awaitable<Response> {
    co_return text_response(Status::not_found, "Page doesn't exist");
  });
  // Wraps the finished router, so the layer sees the responses of the routes, the static files and
  // the fallback alike.
  auto handler = with_layers(router.into_handler(), {compression_layer()});

  // Loopback only. A failure such as a port already in use comes back as an error value and ends
  // the program before a thread is started.
  auto server = Server::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port}, std::move(handler), options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  (*server)->start();
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // Armed once, so the first signal starts the stop. The set stays registered, so a second signal
  // during the drain does not kill the process.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    (*server)->stop();
    // io keeps running while connections drain; only when wait_stopped finishes is io.stop called,
    // which makes run return on every thread.
    asio::co_spawn(io, (*server)->wait_stopped(), [&](std::exception_ptr) {
      std::printf("stopped\n");
      std::fflush(stdout);
      io.stop();
    });
  });
  std::printf("listening on %u\n", (*server)->local_endpoint().port());
  // Output to a pipe is buffered, so without the flush a script waiting for the port would not see
  // the line.
  std::fflush(stdout);
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread runs io as well: with 2 threads the pool holds one.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  // Handlers refer to locals of main, so the threads must end before those are destroyed.
  for (auto& t : pool) t.join();
}
