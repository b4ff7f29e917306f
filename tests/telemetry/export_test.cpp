// The export against a loopback collector stub that decodes what it receives.
#include "lib/http/server.hpp"
#include "lib/http_client/loopback_server.hpp"
#include "lib/otlp/protobuf.hpp"
#include "src/core/telemetry/export.hpp"
#include "src/core/telemetry/http_trace.hpp"
#include "src/core/telemetry/telemetry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace zv::telemetry {
namespace {
namespace asio = boost::asio;
using http_client::testing::LoopbackServer;
using http_client::testing::ReceivedRequest;
using http_client::testing::Reply;
using otlp::pb::Reader;
using otlp::pb::Wire;
using namespace std::chrono_literals;

// Decoded just far enough to check names, attributes and ids.
struct Item {
  std::string name;  // span name, or log body
  std::map<std::string, std::string> attributes;
  // The raw bytes as sent, not hex text; empty when the record carries no trace id.
  std::string trace_id;
};
struct Decoded {
  // Merged over all resource groups of one request; on a repeated key the first value stays.
  std::map<std::string, std::string> resource;
  std::vector<Item> items;
};

// Collects the length-delimited values of one field number in the order they appear and passes
// over other fields. The views point into the message, so its buffer must outlive them. Malformed
// input fails the test, but what was read up to there is still returned.
std::vector<std::string_view> fields(std::string_view message, std::uint32_t field) {
  std::vector<std::string_view> out;
  Reader r(message);
  while (auto rec = r.next())
    if (rec->field == field && rec->wire == Wire::len) out.push_back(rec->bytes);
  EXPECT_FALSE(r.failed());
  return out;
}

// Field 1 is the key and field 2 a wrapper whose first field holds the actual value. Numbers
// become signed decimal text, so an integer 200 compares as "200". An empty wrapper gives an empty
// string, while a missing key or wrapper makes at(0) throw.
std::pair<std::string, std::string> key_value(std::string_view kv) {
  std::string key(fields(kv, 1).at(0));
  Reader value(fields(kv, 2).at(0));
  auto rec = value.next();
  if (!rec) return {key, ""};
  if (rec->wire == Wire::len) return {key, std::string(rec->bytes)};
  return {key, std::to_string(static_cast<std::int64_t>(rec->number))};
}

// Traces: resource_spans(1) > scope_spans(2) > spans(2). Logs: resource_logs(1) > scope_logs(2) >
// log_records(2). Names: span field 5, log body field 5; attributes 9 (span) or 6 (log).
Decoded decode(std::string_view body, bool traces) {
  Decoded out;
  for (auto rs : fields(body, 1)) {
    for (auto res : fields(rs, 1))
      for (auto kv : fields(res, 1)) out.resource.insert(key_value(kv));
    for (auto ss : fields(rs, 2)) {
      for (auto item : fields(ss, 2)) {
        Item it;
        // A span name is a plain string, but a log body is wrapped like an attribute value, so the
        // log branch goes one level deeper to field 1.
        if (traces) it.name = std::string(fields(item, 5).at(0));
        else it.name = std::string(fields(fields(item, 5).at(0), 1).at(0));
        for (auto kv : fields(item, traces ? 9 : 6)) it.attributes.insert(key_value(kv));
        // The trace id is field 1 of a span but field 9 of a log record.
        auto ids = fields(item, traces ? 1 : 9);
        if (!ids.empty()) it.trace_id = std::string(ids[0]);
        out.items.push_back(std::move(it));
      }
    }
  }
  return out;
}

struct Collector {
  // An empty body is a valid protobuf message with all fields at their defaults, so this reads as
  // full success.
  LoopbackServer server{[](const ReceivedRequest&) { return Reply{200, {{"Content-Type", "application/x-protobuf"}}, ""}; }};
  // Joins the items of all requests to one path, however many batches they came in. The optional
  // output takes the last such request, for its resource attributes, and is left as it was when
  // none arrived.
  std::vector<Item> received(std::string_view path, Decoded* last = nullptr) const {
    std::vector<Item> out;
    for (const auto& r : server.received()) {
      if (r.target != path) continue;
      EXPECT_EQ(r.header("Content-Type").value_or(""), "application/x-protobuf");
      auto d = decode(r.body, path == "/v1/traces");
      if (last) *last = d;
      out.insert(out.end(), d.items.begin(), d.items.end());
    }
    return out;
  }
};

const auto env_of = otlp::env_from;

// A server with the trace layer whose one handler logs inside the request span.
class TracedServer {
 public:
  TracedServer() {
    http::Handler page = [](http::Request& req) -> asio::awaitable<http::Response> {
      // Logging with the request's span is what ties this record to the trace, which the smoke
      // test checks by comparing the two ids.
      log::info(request_span(req), "server::pages", "Rendering page {}", req.path());
      co_return http::text_response(http::Status::ok, "page");
    };
    // The layer wraps the handler, so the span exists by the time the page asks for it.
    handler_ = http::with_layers(std::move(page), {http_trace_layer()});
    auto bound = http::Server::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, handler_);
    if (!bound) throw std::runtime_error(bound.error().message);
    server_ = std::move(*bound);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TracedServer() {
    // Not Server::wait_stopped(): under g++ 12 it drops its state once too often (a lambda
    // temporary inside co_await is destroyed twice); stopping the io_context is enough here.
    server_->stop();
    // The guard kept run() going while the server was idle; the thread must have ended before the
    // members it uses are destroyed.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  long get(const std::string& target) {
    http_client::Client client({});
    auto r = client.perform({"GET", "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()) + target});
    // A failed exchange gives -1, which no HTTP status equals, so a comparison with 200 fails
    // cleanly.
    return r ? r->status : -1;
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  // Built from io_, so it has to be declared after it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  http::Handler handler_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The process's order: the wait, the runtime's end, then the end of the flush.
void flush(const std::shared_ptr<Pipelines>& pipelines, std::chrono::milliseconds limit) {
  // Declared outside the block so that the io_context is already destroyed when the thread is
  // joined.
  std::shared_ptr<FlushThread> flushing;
  {
    asio::io_context io;
    auto done = asio::co_spawn(io, flush_within(pipelines, limit), asio::use_future);
    // Nothing else holds this context open, so run() returns when the coroutine is done and get()
    // below does not block.
    io.run();
    flushing = done.get();
  }
  // The pointer can be empty, in which case there is no thread to wait for.
  if (flushing) flushing->join();
}

// Puts an assembly's logging in place for one scope and takes it out again, even when an ASSERT
// leaves the test early. The setup is moved out, so an assembly can be installed once; its
// pipelines stay usable.
struct Installed {
  explicit Installed(Assembly& a) { log::reinstall_for_tests(std::move(a.setup)); }
  ~Installed() { log::reinstall_for_tests(std::nullopt); }
};

TEST(TelemetryExport, SmokeSendsTheRequestSpanWithoutTheQueryAndTheLogRecords) {
  // The endpoint below ends in a slash while received() compares the exact target, so a doubled
  // slash in the joined address would show up as zero spans.
  Collector collector;
  // Kept to prove at the end that the exporter had nothing to complain about.
  std::FILE* errors = std::tmpfile();
  // Long schedule delays: only the shutdown flush sends anything.
  auto a = assemble({config::Environment::Smoke, {collector.server.base_url() + "/", {{"x-api-key", "k"}}, 64},
                     env_of({{"OTEL_BSP_SCHEDULE_DELAY", "3600000"}, {"OTEL_BLRP_SCHEDULE_DELAY", "3600000"}}),
                     std::tmpfile(), errors});
  ASSERT_TRUE(a.pipelines);
  auto pipelines = a.pipelines;
  {
    Installed installed(a);
    TracedServer server;
    // The query holds a marker that is searched for in the raw request bodies below, and the path
    // attribute has to stop before the question mark.
    EXPECT_EQ(server.get("/en/index.html?key=SECRETKEY"), 200);
    // The null span makes this a record outside any request. Its text and its attribute both carry
    // control characters.
    log::emit(log::Level::info, "server::search", nullptr, "Searching \"a\nb\x1b[2J\"", {{"query", "a\r\nb"}});
    flush(pipelines, 10s);
  }
  Decoded traces;
  auto spans = collector.received("/v1/traces", &traces);
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "http.request");
  EXPECT_EQ(spans[0].attributes["http.method"], "GET");
  EXPECT_EQ(spans[0].attributes["http.path"], "/en/index.html");
  EXPECT_EQ(traces.resource["service.name"], "zaved-ozizer");
  EXPECT_EQ(traces.resource["service.version"], "0.1.0");
  EXPECT_EQ(traces.resource["deployment.environment"], "smoke");

  auto logs = collector.received("/v1/logs");
  auto page = std::find_if(logs.begin(), logs.end(), [](const Item& i) { return i.name == "Rendering page /en/index.html"; });
  ASSERT_NE(page, logs.end());
  EXPECT_EQ(page->attributes["target"], "server::pages");
  EXPECT_EQ(page->trace_id, spans[0].trace_id);  // the record sits in the request's trace
  // Texts from outside reach the collector with their control characters escaped.
  auto search = std::find_if(logs.begin(), logs.end(), [](const Item& i) { return i.name.starts_with("Searching"); });
  ASSERT_NE(search, logs.end());
  EXPECT_EQ(search->name, "Searching \"a\\nb\\u{1b}[2J\"");
  EXPECT_EQ(search->attributes["query"], "a\\r\\nb");

  for (const auto& r : collector.server.received()) {
    EXPECT_EQ(r.body.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(r.header("x-api-key").value_or(""), "k");
  }
  // The stream was open for writing, so it is rewound first; an immediate end of file then means
  // that nothing was written.
  std::rewind(errors);
  EXPECT_EQ(std::fgetc(errors), EOF);
}

// In this environment a usable endpoint is configured and still no pipelines are made. The server
// has to work without them, and the flush has to accept the null pointer.
TEST(TelemetryExport, DevSendsNothing) {
  Collector collector;
  auto a = assemble({config::Environment::Dev, {collector.server.base_url(), {}, 64}, env_of({}), std::tmpfile(),
                     std::tmpfile()});
  EXPECT_FALSE(a.pipelines);
  {
    Installed installed(a);
    TracedServer server;
    EXPECT_EQ(server.get("/en/index.html"), 200);
  }
  flush(a.pipelines, 1s);
  EXPECT_TRUE(collector.server.received().empty());
}

TEST(TelemetryExport, UnusableEndpointPrintsTheLineAndTheServerServes) {
  std::FILE* errors = std::tmpfile();
  // The endpoint cannot be parsed as an address, so assembling reports it once and goes on without
  // pipelines.
  auto a = assemble({config::Environment::Smoke, {"::not a url::", {}, 64}, env_of({}), std::tmpfile(), errors});
  EXPECT_FALSE(a.pipelines);
  std::rewind(errors);
  char line[256] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, errors));
  // The comparison covers the whole line with its newline, so extra text on it would fail.
  EXPECT_EQ(std::string(line), std::string(kExporterBuildFailed) + "\n");
  Installed installed(a);
  TracedServer server;
  EXPECT_EQ(server.get("/x"), 200);
}

TEST(TelemetryExport, ShutdownFlushesWhatIsQueuedAndIsBoundedByItsLimit) {
  Collector collector;
  // A queue of 4096 holds all 1200 items of either kind, so a lower count at the collector means a
  // loss in the flush and not a full queue.
  auto a = assemble({config::Environment::Prod, {collector.server.base_url(), {}, 4096},
                     env_of({{"OTEL_BSP_SCHEDULE_DELAY", "3600000"}, {"OTEL_BLRP_SCHEDULE_DELAY", "3600000"}}),
                     std::tmpfile(), std::tmpfile()});
  auto pipelines = a.pipelines;
  {
    Installed installed(a);
    for (int i = 0; i < 1200; ++i) {
      // The span lives for one round of the loop and ends there, so each round yields one span and
      // one log record.
      auto span = make_http_span("GET", "/n/" + std::to_string(i));
      log::warn(span, "server", "item {}", i);
    }
    flush(pipelines, 30s);
  }
  EXPECT_EQ(collector.received("/v1/traces").size(), 1200u);
  EXPECT_EQ(collector.received("/v1/logs").size(), 1200u);
  // With at most 512 items in a request, 1200 need at least three, for example 512 + 512 + 176.
  // This shows that the flush goes on past its first batch.
  for (const auto& r : collector.server.received()) EXPECT_LE(decode(r.body, r.target == "/v1/traces").items.size(), 512u);

  // A collector that never answers: the wait ends at its limit and the flush goes on alone.
  LoopbackServer hanging([](const ReceivedRequest&) { return Reply{.hang = true}; });
  // Both timeouts are short because flush() joins the thread after its 100 ms wait, and the export
  // must give up by itself for that join to end.
  auto b = assemble({config::Environment::Prod, {hanging.base_url(), {}, 16},
                     env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "200"}, {"OTEL_BSP_EXPORT_TIMEOUT", "300"}}), std::tmpfile(),
                     std::tmpfile()});
  {
    Installed installed(b);
    // The returned span is a temporary, so it ends with this statement and is queued at once.
    make_http_span("GET", "/slow");
  }
  flush(b.pipelines, 100ms);
  // One span fits easily in a queue of 16, and not being delivered must not count as being
  // dropped.
  EXPECT_EQ(b.pipelines->stats().spans_dropped, 0u);
}

TEST(TelemetryExport, AFlushThatOutlivesItsWaitEndsAfterTheRuntimeAndBeforeTheProcess) {
  // The collector answers only once the runtime is gone.
  std::promise<void> release;
  // A shared future, because the reply handler may run for several requests and each has to be
  // able to wait on the same signal.
  std::shared_future<void> released = release.get_future().share();
  LoopbackServer late([released](const ReceivedRequest&) {
    released.wait();
    return Reply{200, {{"Content-Type", "application/x-protobuf"}}, ""};
  });
  auto a = assemble({config::Environment::Prod, {late.base_url(), {}, 16},
                     env_of({{"OTEL_BSP_SCHEDULE_DELAY", "3600000"}, {"OTEL_BLRP_SCHEDULE_DELAY", "3600000"}}),
                     std::tmpfile(), std::tmpfile()});
  {
    Installed installed(a);
    make_http_span("GET", "/last");
  }
  std::shared_ptr<FlushThread> flushing;
  {
    asio::io_context io;
    // The collector is still held back, so the 20 ms run out first and the coroutine hands over a
    // thread that is still busy.
    auto done = asio::co_spawn(io, flush_within(a.pipelines, 20ms), asio::use_future);
    io.run();
    flushing = done.get();
    ASSERT_TRUE(flushing);
    EXPECT_FALSE(flushing->finished());
  }
  // Released after the block above has destroyed the io_context, so the rest of the export has to
  // manage without it.
  release.set_value();
  flushing->join();
  EXPECT_TRUE(flushing->finished());
  std::vector<ReceivedRequest> traces;
  for (const auto& r : late.received())
    if (r.target == "/v1/traces") traces.push_back(r);
  // Exactly one request: the slow answer must not have led to the same span being sent again.
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(decode(traces[0].body, true).items.at(0).attributes["http.path"], "/last");
}

TEST(TelemetryExport, FullQueueDropsInsteadOfBlocking) {
  LoopbackServer hanging([](const ReceivedRequest&) { return Reply{.hang = true}; });
  // Short export limits: the flush at the end is joined.
  auto a = assemble({config::Environment::Prod, {hanging.base_url(), {}, 8},
                     env_of({{"OTEL_BSP_SCHEDULE_DELAY", "3600000"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "1000"},
                             {"OTEL_BSP_EXPORT_TIMEOUT", "300"}}),
                     std::tmpfile(), std::tmpfile()});
  auto pipelines = a.pipelines;
  {
    Installed installed(a);
    // The collector does not answer, so a queue that waited for room would hold this loop up.
    for (int i = 0; i < 100; ++i) make_http_span("GET", "/x");
  }
  // At most 8 spans sit in the queue and another 8 may have been taken out for an export under
  // way, so of 100 at least 84 must be dropped.
  EXPECT_GE(pipelines->stats().spans_dropped, 100u - 2 * 8u);
  // With a limit of zero nearly all the waiting happens in the join, which the short export
  // timeouts above bring to an end.
  flush(pipelines, 0ms);
}

}  // namespace
}  // namespace zv::telemetry
