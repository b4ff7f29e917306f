// Requests per second of a traced HTTP server with export off and with export on to a loopback
// collector stub (in a child process), measured by wrk in one run and printed as a ratio (on / off).
//   telemetry_export_load [seconds per run, default 5] [off|on: one run of that kind, for profiling]

#include "lib/http/server.hpp"
#include "lib/http_client/loopback_server.hpp"
#include "src/core/telemetry/export.hpp"
#include "src/core/telemetry/http_trace.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>

namespace zv::telemetry {
namespace {
namespace asio = boost::asio;

// On a machine of 8 or more CPUs each party gets its own: the server and its export threads,
// the collector stub and wrk. Unpinned, the scheduler's placement swung single runs by half.
std::string g_wrk_taskset;

bool pin_to(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c < first + count; ++c) CPU_SET(c, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

double wrk_requests_per_second(unsigned short port, int seconds) {
  auto command = fmt::format("{}wrk -t2 -c32 -d{}s http://127.0.0.1:{}/en/index.html?q=1 2>&1", g_wrk_taskset, seconds, port);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  std::string out;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  auto at = out.find("Requests/sec:");
  return at == std::string::npos ? 0 : std::stod(out.substr(at + 13));
}

double measure(bool export_on, const std::string& collector, int seconds) {
  std::FILE* devnull = std::fopen("/dev/null", "w");
  auto env = otlp::env_from({{"NO_COLOR", "1"}});
  auto assembly = assemble({export_on ? config::Environment::Prod : config::Environment::Dev,
                            {collector, {}, 2048}, env, devnull, stderr});
  auto pipelines = assembly.pipelines;
  log::reinstall_for_tests(std::move(assembly.setup));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  http::Handler page = [](http::Request& req) -> asio::awaitable<http::Response> {
    log::info(request_span(req), "server::pages", "Rendering page {}", req.path());
    co_return http::text_response(http::Status::ok, "page");
  };
  auto handler = http::with_layers(std::move(page), {http_trace_layer()});
  auto server = http::Server::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, handler);
  if (!server) throw std::runtime_error(server.error().message);
  (*server)->start();
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  double rps = wrk_requests_per_second((*server)->local_endpoint().port(), seconds);
  (*server)->stop();
  work.reset();
  io.stop();
  a.join();
  b.join();
  if (pipelines) {
    auto stats = pipelines->stats();
    pipelines->flush_and_stop();
    std::printf("  export on: %llu spans and %llu records dropped at a full queue\n",
                static_cast<unsigned long long>(stats.spans_dropped), static_cast<unsigned long long>(stats.logs_dropped));
  }
  log::reinstall_for_tests(std::nullopt);
  std::fclose(devnull);
  return rps;
}

// The collector stub runs in a child process: in-process, its threads, allocations and recorded
// bodies would be charged to the server being measured.
struct Collector {
  std::string url;
  pid_t pid = -1;
  int control = -1;  // closing it tells the child to report and exit
  int report = -1;
  std::size_t stop() {
    if (pid < 0) return 0;
    ::close(control);
    std::size_t exports = 0;
    if (::read(report, &exports, sizeof exports) != static_cast<ssize_t>(sizeof exports)) exports = 0;
    ::close(report);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return exports;
  }
};

bool g_pinned = false;

Collector start_collector() {
  int control[2], report[2];
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (g_pinned) pin_to(4, 2);
    ::close(control[1]);
    ::close(report[0]);
    http_client::testing::LoopbackServer stub(
        [](const auto&) { return http_client::testing::Reply{200, {{"Content-Type", "application/x-protobuf"}}, ""}; });
    std::uint16_t port = stub.port();
    (void)!::write(report[1], &port, sizeof port);
    char byte;
    while (::read(control[0], &byte, 1) > 0) {
    }
    std::size_t exports = stub.received().size();
    (void)!::write(report[1], &exports, sizeof exports);
    std::_Exit(0);
  }
  ::close(control[0]);
  ::close(report[1]);
  std::uint16_t port = 0;
  if (::read(report[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) throw std::runtime_error("no stub");
  return {fmt::format("http://127.0.0.1:{}", port), pid, control[1], report[0]};
}

}  // namespace
}  // namespace zv::telemetry

int main(int argc, char** argv) {
  using namespace zv::telemetry;
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::thread::hardware_concurrency() >= 8 && pin_to(0, 4)) {
    g_pinned = true;
    g_wrk_taskset = "taskset -c 6,7 ";
  }
  auto collector = start_collector();
  if (argc > 2) {
    bool on = std::string_view(argv[2]) == "on";
    std::printf("requests/s export %s: %.0f\n", on ? "on" : "off", measure(on, collector.url, seconds));
    std::printf("  the collector received %zu exports\n", collector.stop());
    return 0;
  }
  double off = 0, on = 0;
  // Best of three, alternating: on a shared machine single runs swing by a third.
  for (int round = 0; round < 3; ++round) {
    double o = measure(false, collector.url, seconds);
    double e = measure(true, collector.url, seconds);
    std::printf("  round %d: off %.0f, on %.0f\n", round + 1, o, e);
    off = std::max(off, o);
    on = std::max(on, e);
  }
  std::printf("requests/s export off: %.0f\nrequests/s export on:  %.0f\nratio on/off: %.3f\n", off, on,
              off > 0 ? on / off : 0.0);
  collector.stop();
  return 0;
}
