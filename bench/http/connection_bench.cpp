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

// `requests` uploads of `body_bytes` bytes each, chunked one byte a chunk or with a length.
struct Uploads {
  int requests;
  int body_bytes;
  bool chunked;
};

// Reads the CPU clock of another thread, so waiting does not count, only work that thread did. The
// thread must not have been joined yet, since its native handle is needed. Seconds and nanoseconds
// become one figure: 2 s and 500000000 ns give 2500 ms.
double thread_cpu_ms(std::thread& thread) {
  clockid_t clock;
  timespec now{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) {
    throw std::runtime_error("no CPU clock for the io thread");
  }
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Builds the bytes of all requests ahead of the timed loop, so formatting them costs the
// measurement nothing.
std::string payload(const Uploads& u) {
  std::string one = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  if (u.chunked) {
    one += "Transfer-Encoding: chunked\r\n\r\n";
    // Each body byte travels as six: the size digit, CRLF, the byte, CRLF. A 2000-byte body thus
    // takes 12000 bytes of chunks, then the five-byte end marker.
    for (int i = 0; i < u.body_bytes; ++i) one += "1\r\na\r\n";
    one += "0\r\n\r\n";
  } else {
    one += "Content-Length: " + std::to_string(u.body_bytes) + "\r\n\r\n" + std::string(u.body_bytes, 'a');
  }
  std::string all;
  for (int i = 0; i < u.requests; ++i) all += one;
  return all;
}

void BM_PipelinedUploads(benchmark::State& state, Uploads u) {
  asio::io_context io(1);
  // The guard keeps io.run() from returning while nothing is pending; it is an optional so that it
  // can be dropped before the join.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work(io.get_executor());
  Router router;
  router.post("/upload", [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return text_response(body.error().status(), body.error().text);
    co_return text_response(Status::ok, std::to_string(body->size()));
  });
  // Port 0 lets the system pick a free port, which is read back below for the client.
  auto server = Server::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, router.into_handler());
  if (!server) throw std::runtime_error(server.error().message);
  (*server)->start();
  std::thread runner([&io] { io.run(); });
  const std::string bytes = payload(u);
  const auto port = (*server)->local_endpoint().port();

  double cpu_ms = 0;
  for (auto _ : state) {
    asio::io_context client_io;
    tcp::socket socket(client_io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const double before = thread_cpu_ms(runner);
    // Writing happens beside the reading. A client that sent everything first could stall, with
    // the server unable to send answers nobody reads and so no longer taking in uploads.
    std::thread writer([&] { asio::write(socket, asio::buffer(bytes)); });
    // Kept across the answers of a connection: one read may already take in bytes of the next
    // answer, and they must be there for the next call.
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < u.requests; ++i) {
      beast_http::response<beast_http::string_body> res;
      beast_http::read(socket, buffer, res);
      if (res.body() != std::to_string(u.body_bytes)) {
        writer.join();
        state.SkipWithError("an upload was not read whole");
        break;
      }
    }
    cpu_ms += thread_cpu_ms(runner) - before;
    writer.join();
  }
  // kAvgIterations divides the sum by the iteration count, so the figure is for one whole
  // connection, not one request.
  state.counters["io_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);

  (*server)->stop();
  // Without this reset run() would not return and the join would hang. The join comes before io,
  // router and server go out of scope, as the thread uses them.
  work.reset();
  runner.join();
}
// Differs from the next row only in framing: both carry 300 * 2000 = 600000 body bytes per
// iteration.
constexpr Uploads kOneByteChunks{300, 2000, true};
constexpr Uploads kSameWithLength{300, 2000, false};
// Picture-sized bodies, as step 4 receives them.
constexpr Uploads kMegabytes{16, 1 << 20, false};

// Real time, because the work is spread over the io and writer threads and the CPU time of the
// calling thread alone would miss it.
BENCHMARK_CAPTURE(BM_PipelinedUploads, chunked_one_byte_chunks, kOneByteChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PipelinedUploads, content_length, kSameWithLength)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PipelinedUploads, megabyte_content_length, kMegabytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
