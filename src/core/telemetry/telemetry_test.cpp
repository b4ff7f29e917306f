#include "src/core/telemetry/telemetry.hpp"

#include "src/core/error/app_error.hpp"
#include "src/core/telemetry/export.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <map>

namespace zv::telemetry {
namespace {
namespace asio = boost::asio;

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

std::map<std::string, log::Field> fields_of(const log::Span& span) {
  std::map<std::string, log::Field> out;
  for (const auto& f : span.fields()) out[f.key] = f;
  return out;
}

TEST(HttpSpan, RecordsMethodAndPathWithoutTheQuery) {
  log::ScopedCapture capture;
  struct Case {
    const char* target;
    const char* path;
  };
  for (const auto& c : {Case{"/en/index.html", "/en/index.html"}, Case{"/api/x?key=SECRET&a=1", "/api/x"},
                        Case{"/?", "/"}, Case{"/a#frag", "/a"},
                        Case{"http://example.org/en/index.html?q=1", "/en/index.html"},
                        Case{"https://user:secret@example.org:8443/en/x", "/en/x"}, Case{"http://example.org", "/"},
                        Case{"http://example.org?key=SECRET", "/"}}) {
    auto span = make_http_span("POST", c.target);
    EXPECT_EQ(span->name(), "http.request");
    EXPECT_EQ(span->target(), "server::telemetry::http");
    auto fields = fields_of(*span);
    EXPECT_EQ(fields.size(), 2u) << "job_id stays unrecorded";
    EXPECT_EQ(fields["http.method"].value, "POST");
    EXPECT_EQ(fields["http.path"].value, c.path);
  }
}

TEST(ExternalCall, SuccessAndFailureAreRecordedAndTheResultPassesThrough) {
  log::ScopedCapture capture;
  auto parent = make_http_span("GET", "/x");
  log::SpanPtr seen;
  auto ok = run(instrument_external_call("translation", parent,
                                         [&](const log::SpanPtr& span) -> asio::awaitable<std::expected<int, AppError>> {
                                           seen = span;
                                           co_return 42;
                                         }));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name(), "external.call");
  EXPECT_EQ(seen->parent(), parent);
  auto f = fields_of(*seen);
  EXPECT_EQ(f["provider"].value, "translation");
  EXPECT_EQ(f["outcome"].value, "success");
  EXPECT_TRUE(f["duration_ms"].integer);
  EXPECT_EQ(f.count("error"), 0u);

  auto failed = run(instrument_external_call("gemini", parent, [&](const log::SpanPtr& span) {
    seen = span;
    return [](AppError e) -> asio::awaitable<std::expected<int, AppError>> { co_return std::unexpected(e); }(
        AppError::external_api("Gemini", "quota exceeded"));
  }));
  ASSERT_FALSE(failed);
  auto g = fields_of(*seen);
  EXPECT_EQ(g["outcome"].value, "failure");
  EXPECT_EQ(g["error"].value, failed.error().display());
  EXPECT_FALSE(g["error"].value.empty());
  EXPECT_EQ(capture.sink().ended_spans(), (std::vector<std::string>{"external.call", "external.call"}));
}

TEST(DbOperation, RecordsOperationOutcomeAndNoError) {
  log::ScopedCapture capture;
  log::SpanPtr seen;
  auto result = run(instrument_db_operation("jobs.complete", nullptr, [&](const log::SpanPtr& span) {
    seen = span;
    return []() -> asio::awaitable<std::expected<void, std::string>> { co_return std::unexpected("lost"); }();
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "lost");
  auto f = fields_of(*seen);
  EXPECT_EQ(seen->name(), "db.operation");
  EXPECT_EQ(seen->target(), "server::telemetry::external");
  EXPECT_EQ(f["operation"].value, "jobs.complete");
  EXPECT_EQ(f["outcome"].value, "failure");
  EXPECT_EQ(f.count("error"), 0u);
  EXPECT_EQ(f.count("duration_ms"), 1u);
}

struct Files {
  std::FILE* console = std::tmpfile();
  std::FILE* errors = std::tmpfile();
  ~Files() {
    std::fclose(console);
    std::fclose(errors);
  }
  static std::string read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return out;
  }
};

const auto env_of = otlp::env_from;

TEST(Assemble, ExportOnlyOutsideDevWithAUsableEndpoint) {
  struct Case {
    config::Environment environment;
    const char* endpoint;
    bool exported;
    bool build_failed_line;
  };
  const Case cases[] = {
      {config::Environment::Dev, "http://127.0.0.1:1", false, false},
      {config::Environment::Prod, "", false, false},
      {config::Environment::Smoke, "not a url", false, true},
      {config::Environment::Integration, "http://127.0.0.1:1/", true, false},
  };
  for (const auto& c : cases) {
    Files files;
    config::TelemetryConfig telemetry{c.endpoint, {}, 16};
    auto a = assemble({c.environment, telemetry, env_of({}), files.console, files.errors});
    EXPECT_EQ(a.pipelines != nullptr, c.exported) << c.endpoint;
    EXPECT_EQ(a.setup.sinks.size(), c.exported ? 2u : 1u);
    auto errors = Files::read(files.errors);
    EXPECT_EQ(errors, c.build_failed_line ? std::string(kExporterBuildFailed) + "\n" : "") << c.endpoint;
    if (a.pipelines) a.pipelines->flush_and_stop();
  }
}

TEST(Assemble, FilterFromLogFilterWithTheSilencedTargetsAlwaysOff) {
  struct Case {
    std::map<std::string, std::string> env;
    log::Level level;
    const char* target;
    bool shown;
  };
  const Case cases[] = {
      {{}, log::Level::info, "server", true},
      {{}, log::Level::debug, "server", false},
      {{{"LOG_FILTER", "nonsense=="}}, log::Level::info, "server", true},
      {{{"LOG_FILTER", "debug"}}, log::Level::debug, "server::x", true},
      {{{"LOG_FILTER", "debug"}}, log::Level::error, "http_client", false},
      {{{"LOG_FILTER", "trace,otlp::exporter=trace"}}, log::Level::error, "otlp::exporter", false},
      {{{"LOG_FILTER", "debug"}}, log::Level::error, "http::server", false},
  };
  for (const auto& c : cases) {
    auto a = assemble({config::Environment::Dev, {}, env_of(c.env), stdout, stderr});
    EXPECT_EQ(a.setup.filter.enabled(c.level, c.target), c.shown) << c.target;
  }
  for (auto target : kSilencedTargets) {
    auto a = assemble({config::Environment::Dev, {}, env_of({{"LOG_FILTER", "trace"}}), stdout, stderr});
    EXPECT_FALSE(a.setup.filter.enabled(log::Level::error, target)) << target;
  }
}

TEST(Assemble, ConsoleColoursUnlessNoColorHoldsAValue) {
  for (const auto& [no_color, colors] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"", true}, {"1", false}}) {
    Files files;
    std::map<std::string, std::string> env;
    if (no_color) env["NO_COLOR"] = *no_color;
    auto a = assemble({config::Environment::Dev, {}, env_of(env), files.console, files.errors});
    log::reinstall_for_tests(std::move(a.setup));
    log::info("server", "Starting server at http://{}:{}", "127.0.0.1", 8080);
    log::reinstall_for_tests(std::nullopt);
    auto out = Files::read(files.console);
    EXPECT_NE(out.find("Starting server at http://127.0.0.1:8080"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, colors) << out;
  }
}

TEST(InitDeathTest, SecondCallStopsTheProcess) {
  EXPECT_DEATH(
      {
        config::AppConfig config;
        init(config);
        init(config);
      },
      "telemetry::init must run exactly once at startup");
}

TEST(Shutdown, ReturnsAtOnceWithoutExport) { run(shutdown(std::chrono::hours(1))); }

}  // namespace
}  // namespace zv::telemetry
