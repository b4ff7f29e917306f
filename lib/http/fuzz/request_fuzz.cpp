// One fuzz input is everything a client sends on one connection. It goes through the
// connection loop, a router shaped like the site's (captures, layers, limits, static files,
// compression) and the body readers. Checked: nothing crashes or hangs, every answer is HTTP,
// and no input makes a handler fail with 500.

#include "lib/http/compression.hpp"
#include "lib/http/extract.hpp"
#include "lib/http/deadline_stream.hpp"
#include "lib/http/session.hpp"
#include "lib/http/static_files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace zv::http;
namespace local = boost::asio::local;
using Stream = detail::DeadlineStream<local::stream_protocol>;

// Tries multipart first and the form second. This order works because read_multipart refuses a
// request without a boundary before it reads the body, which leaves the body for read_form.
asio::awaitable<Response> read_everything(Request& req) {
  std::string seen;
  auto cookies = CookieJar::from(req);
  seen += cookies.get("aos").value_or("-");
  for (const auto& [k, v] : query_pairs(req)) seen += k + "=" + v + ";";
  if (auto mp = co_await read_multipart(req)) {
    while (true) {
      auto field = mp->next_field();
      if (!field) co_return text_response(Status::bad_request, field.error().text);
      if (!*field) break;
      // A part cut off by the end of the body adds nothing here; the next next_field call then
      // fails and the answer is 400.
      if (auto text = (*field)->text()) seen += *text;
    }
    co_return text_response(Status::ok, seen);
  }
  auto form = co_await read_form(req);
  if (!form) co_return form.error().response();
  auto step = form->optional("step");
  if (!step) co_return step.error().response();
  co_return text_response(Status::ok, seen + std::string(step->value_or("")));
}

Layer note_language() {
  // The lambda captures nothing, so the coroutine does not depend on the lambda object still
  // existing when it resumes.
  return [](Request& req, Next next) -> asio::awaitable<Response> {
    if (auto lang = req.param("lang")) req.extensions().insert(std::string(*lang));
    co_return co_await next(req);
  };
}

struct Fixture {
  Handler handler;
  ServerOptions options;
  std::filesystem::path root;

  Fixture() {
    // The process id gives each fuzzing process its own tree, so the destructor of one does not
    // remove files another still serves.
    root = std::filesystem::temp_directory_path() / ("zv-http-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "static" / "css");
    // Lies beside static, outside the directory handed to serve_dir.
    std::ofstream(root / "secret.yml") << "secret";
    std::ofstream(root / "static" / "index.html") << "<h1>" << std::string(100, 'x') << "</h1>";
    std::ofstream(root / "static" / "css" / "site.css") << "body{}";

    Router pages;
    // Overlaps with the next pattern: a path with "city" as its third segment fits both, which
    // exercises the router's choice.
    pages.get("/{lang}/{country}/{region}/{city}/add-offer.html", read_everything)
        .get("/{lang}/{country}/city/{city}/add-offer.html", read_everything)
        .route("/{lang}/add-offer.html", {Method::get, Method::post}, read_everything)
        .get("/{lang}/index.html", read_everything);
    pages.layers({note_language()});
    Router sync;
    sync.put("/{lang}/logged_in.html", read_everything).layer(limit_body(1024));
    Router app;
    app.merge(std::move(pages))
        .merge(std::move(sync))
        .nest("/static", serve_dir(root / "static"))
        .fallback([](Request&) -> asio::awaitable<Response> { co_return text_response(Status::not_found, "Page doesn't exist"); });
    handler = with_layers(app.into_handler(), {compression_layer()});
    options.header_limit = 4096;
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

}  // namespace

// Aborting turns a reported failure into a crash, which the fuzzer records together with its
// input.
void zv::http::detail::report_failure(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the files and the router are set up once and reused for every input.
  static Fixture fixture;
  asio::io_context io;
  local::stream_protocol::socket client(io), server(io);
  local::connect_pair(client, server);
  server.non_blocking(true);
  Stream stream(std::move(server));
  detail::ConnectionControl control;
  std::string input(reinterpret_cast<const char*>(data), size), output;

  asio::co_spawn(io, detail::serve_connection(stream, fixture.handler, fixture.options, control, {}), asio::detached);
  // send and receive are named variables because their coroutines reach the captures through the
  // lambda object, which must live until io.run() returns.
  auto send = [&]() -> asio::awaitable<void> {
    // The result is ignored: a server that stops reading early is no finding.
    co_await asio::async_write(client, asio::buffer(input), detail::kTuple);
    boost::system::error_code ec;
    // Closes only the sending side, so the server sees the end of the input while its answers can
    // still be read.
    client.shutdown(asio::socket_base::shutdown_send, ec);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    co_await asio::async_read(client, asio::dynamic_buffer(output), detail::kTuple);
  };
  asio::co_spawn(io, send(), asio::detached);
  // Runs alongside send, so that full socket buffers cannot leave both ends waiting to write.
  asio::co_spawn(io, receive(), asio::detached);
  io.run();

  if (!output.empty() && !output.starts_with("HTTP/1.")) std::abort();
  // Looks at each answer on the connection, not just the first. "HTTP/1." has 7 characters and the
  // minor version digit is the eighth, so the status with its spaces starts at offset 8.
  for (std::size_t at = output.find("HTTP/1."); at != std::string::npos; at = output.find("HTTP/1.", at + 1))
    if (output.compare(at + 8, 5, " 500 ") == 0) std::abort();
  return 0;
}
