// Requests per second of a traced HTTP server with export off and with export on to a loopback
// collector stub, measured by wrk in one run and printed as a ratio (on / off).
//   telemetry_export_load [seconds per run, default 5] [off|on: one run of that kind, for profiling]

#include "lib/http/server.hpp"
#include "lib/http_client/loopback_server.hpp"
#include "src/core/telemetry/export.hpp"
#include "src/core/telemetry/http_trace.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace zv::telemetry {
namespace {
namespace asio = boost::asio;

double wrk_requests_per_second(unsigned short port, int seconds) {
  auto command = fmt::format("wrk -t2 -c32 -d{}s http://127.0.0.1:{}/en/index.html?q=1 2>&1", seconds, port);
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

}  // namespace
}  // namespace zv::telemetry

int main(int argc, char** argv) {
  using namespace zv::telemetry;
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  zv::http_client::testing::LoopbackServer collector(
      [](const auto&) { return zv::http_client::testing::Reply{200, {{"Content-Type", "application/x-protobuf"}}, ""}; });
  if (argc > 2) {
    bool on = std::string_view(argv[2]) == "on";
    std::printf("requests/s export %s: %.0f\n", on ? "on" : "off", measure(on, collector.base_url(), seconds));
    std::printf("  the collector received %zu exports\n", collector.received().size());
    return 0;
  }
  double off = 0, on = 0;
  // Best of three, alternating: on a shared machine single runs swing by a third.
  for (int round = 0; round < 3; ++round) {
    double o = measure(false, collector.base_url(), seconds);
    double e = measure(true, collector.base_url(), seconds);
    std::printf("  round %d: off %.0f, on %.0f\n", round + 1, o, e);
    off = std::max(off, o);
    on = std::max(on, e);
  }
  std::printf("requests/s export off: %.0f\nrequests/s export on:  %.0f\nratio on/off: %.3f\n", off, on,
              off > 0 ? on / off : 0.0);
  return 0;
}
