// Per-request work of the HTTP library that is not I/O: routing among the site's patterns,
// reading a query, cookies and a form, choosing a coding.

#include "lib/http/compression.hpp"
#include "lib/http/extract.hpp"
#include "lib/http/router.hpp"
#include "lib/http/static_files.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace zv::http;

asio::awaitable<Response> ok(Request&) { co_return empty_response(Status::ok); }

// A layer that only awaits the next one, so that it adds the cost of being a layer and nothing
// else.
Layer pass() {
  return [](Request& req, Next next) -> asio::awaitable<Response> { co_return co_await next(req); };
}

// The patterns overlap on purpose of the measurement: "/en/de/city/berlin/add-offer.html" fits the
// second one through its literal "city", but also the first one with region = "city". The router
// has to settle such cases, which is part of what is timed.
Handler site_router() {
  Router pages;
  pages.get("/{lang}/{country}/{region}/{city}/add-offer.html", ok)
      .get("/{lang}/{country}/city/{city}/add-offer.html", ok)
      .get("/{lang}/{country}/region/{region}/add-offer.html", ok)
      .get("/{lang}/add-offer.html", ok)
      .post("/{lang}/search-geo.html", ok)
      .post("/{lang}/search-hobby.html", ok)
      .get("/{lang}/index.html", ok);
  // These four go on the pages router before it is merged; the fifth, in the return below, wraps
  // the handler of the whole app.
  pages.layers({pass(), pass(), pass(), pass()});
  Router app;
  app.merge(std::move(pages)).nest("/static", ok).get("/admin/admin.html", ok).get("/adm-auth.html", ok);
  return with_layers(app.into_handler(), {pass()});
}

// The handler is built once, while the request is made anew in each iteration and its construction
// is timed too. co_spawn only queues the coroutine; run() carries it to its end on this thread.
void BM_RouteAndLayers(benchmark::State& state, const char* target) {
  auto handler = site_router();
  asio::io_context io;
  for (auto _ : state) {
    Request req(Method::get, target);
    asio::co_spawn(io, handler(req), [](std::exception_ptr, Response res) { benchmark::DoNotOptimize(res); });
    // run() leaves the context stopped when it runs out of work, and without the restart the next
    // run() would return at once with the handler not run.
    io.restart();
    io.run();
  }
}
BENCHMARK_CAPTURE(BM_RouteAndLayers, index, "/en/index.html");
BENCHMARK_CAPTURE(BM_RouteAndLayers, city, "/en/de/city/berlin/add-offer.html");
BENCHMARK_CAPTURE(BM_RouteAndLayers, static_file, "/static/css/site.css");
// Matches none of the patterns, so this is the cost of finding no route.
BENCHMARK_CAPTURE(BM_RouteAndLayers, fallback, "/nowhere/at/all");

// The request is set up outside the loop. Timed are splitting three query pairs and three cookies
// and one search by name in each result.
void BM_QueryAndCookies(benchmark::State& state) {
  Request req(Method::get, "/en/add-offer.html?step=step2&location=eyJjb3VudHJ5IjoiRGV1dHNjaGxhbmQifQ&q=guitar+lessons");
  req.set_header("cookie", "aos=7f0e6a3c-2b41-4c55-9d7e-1c1a7f0b8e21; __session=eyJhbGciOiJSUzI1NiJ9.e30.sig; theme=dark");
  for (auto _ : state) {
    auto pairs = query_pairs(req);
    auto jar = CookieJar::from(req);
    benchmark::DoNotOptimize(query_value(pairs, "step"));
    benchmark::DoNotOptimize(jar.get("aos"));
  }
}
BENCHMARK(BM_QueryAndCookies);

// A 20 KB page of repetitive markup, as the App server's pages are, with each coding.
void BM_Compress(benchmark::State& state, Encoding encoding) {
  // The size ends the loop, so the page is 20000 bytes or up to one line more. The changing number
  // keeps the lines from being identical.
  std::string page;
  for (int i = 0; page.size() < 20000; ++i)
    page += "<div class=\"card p-4 text-sm\"><a href=\"/en/offer/" + std::to_string(i * 7919) + "\">Guitar lessons</a></div>\n";
  for (auto _ : state) benchmark::DoNotOptimize(compress(encoding, page));
  // Counts the bytes before compression, so the rates of the codings compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK_CAPTURE(BM_Compress, gzip, Encoding::gzip);
BENCHMARK_CAPTURE(BM_Compress, deflate, Encoding::deflate);
BENCHMARK_CAPTURE(BM_Compress, br, Encoding::br);
BENCHMARK_CAPTURE(BM_Compress, zstd, Encoding::zstd);

// No coding carries a q value, so the client accepts all four equally and the choice is left to
// the function.
void BM_ChooseEncoding(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(choose_encoding("gzip, deflate, br, zstd"));
}
BENCHMARK(BM_ChooseEncoding);

// Looking up and reading a small stylesheet, as every /static request does.
void BM_StaticLookup(benchmark::State& state) {
  // The process id keeps runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("zv-static-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "css");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first lookup.
  std::ofstream(dir / "css" / "site.css") << std::string(1500, 'a');
  StaticFiles files(dir);
  const Request request(Method::get, "/css/site.css");
  for (auto _ : state) benchmark::DoNotOptimize(files.lookup(request, "/css/site.css"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StaticLookup);

}  // namespace

BENCHMARK_MAIN();
