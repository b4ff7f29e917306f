// The connection loop's own cost for request bodies: one loopback connection carries pipelined
// uploads to a route that reads the whole body. "io_cpu_ms" is the CPU time of the server's one
// io thread per iteration; the Content-Length row with the same payload is the reference.

#include "lib/http/server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <pthread.h>
#include <time.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace zv::http;
using tcp = asio::ip::tcp;

constexpr int kRequests = 300;
constexpr int kBodyBytes = 2000;

double thread_cpu_ms(std::thread& thread) {
  clockid_t clock;
  timespec now{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) {
    throw std::runtime_error("no CPU clock for the io thread");
  }
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// kRequests uploads of kBodyBytes bytes each, chunked one byte a chunk or with a length.
std::string uploads(bool chunked) {
  std::string one = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  if (chunked) {
    one += "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < kBodyBytes; ++i) one += "1\r\na\r\n";
    one += "0\r\n\r\n";
  } else {
    one += "Content-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n" + std::string(kBodyBytes, 'a');
  }
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += one;
  return all;
}

void BM_PipelinedUploads(benchmark::State& state, bool chunked) {
  asio::io_context io(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work(io.get_executor());
  Router router;
  router.post("/upload", [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return text_response(body.error().status(), body.error().text);
    co_return text_response(Status::ok, std::to_string(body->size()));
  });
  auto server = Server::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, router.into_handler());
  if (!server) throw std::runtime_error(server.error().message);
  (*server)->start();
  std::thread runner([&io] { io.run(); });
  const std::string payload = uploads(chunked);
  const auto port = (*server)->local_endpoint().port();

  double cpu_ms = 0;
  for (auto _ : state) {
    asio::io_context client_io;
    tcp::socket socket(client_io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const double before = thread_cpu_ms(runner);
    std::thread writer([&] { asio::write(socket, asio::buffer(payload)); });
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < kRequests; ++i) {
      beast_http::response<beast_http::string_body> res;
      beast_http::read(socket, buffer, res);
      if (res.body() != std::to_string(kBodyBytes)) {
        writer.join();
        state.SkipWithError("an upload was not read whole");
        break;
      }
    }
    cpu_ms += thread_cpu_ms(runner) - before;
    writer.join();
  }
  state.counters["io_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);

  (*server)->stop();
  work.reset();
  runner.join();
}
BENCHMARK_CAPTURE(BM_PipelinedUploads, chunked_one_byte_chunks, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PipelinedUploads, content_length, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
