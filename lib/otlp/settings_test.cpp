#include "lib/otlp/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zv::otlp {
namespace {

const auto env_of = env_from;

TEST(SignalUrl, BaseGetsTheSignalPath) {
  struct Case {
    const char* base;
    std::optional<std::string> traces;
  };
  const Case cases[] = {
      {"http://collector:4318", "http://collector:4318/v1/traces"},
      {"http://collector:4318/", "http://collector:4318/v1/traces"},
      {"https://otel.example.com/otlp", "https://otel.example.com/otlp/v1/traces"},
      {"not a url", std::nullopt},
      {"collector:4318", std::nullopt},
      {"ftp://collector", std::nullopt},
      {"http://", std::nullopt},
      {"http://c:4318/?key=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_url(c.base, Signal::traces), c.traces) << c.base;
  EXPECT_EQ(signal_url("http://c:4318/", Signal::logs), "http://c:4318/v1/logs");
}

TEST(Settings, BatchOptionsFollowBufferSizeAndVariables) {
  auto defaults = batch_options(Signal::traces, 2048, env_of({}));
  EXPECT_EQ(defaults.max_queue_size, 2048u);
  EXPECT_EQ(defaults.max_export_batch_size, 512u);
  EXPECT_EQ(defaults.schedule_delay, std::chrono::milliseconds(5000));
  EXPECT_EQ(defaults.export_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(defaults.thread_name, "OpenTelemetry.Traces.BatchProcessor");

  auto logs = batch_options(Signal::logs, 100, env_of({{"OTEL_BLRP_SCHEDULE_DELAY", "250"}, {"OTEL_BSP_SCHEDULE_DELAY", "9"}}));
  EXPECT_EQ(logs.max_export_batch_size, 100u);  // the smaller of buffer_size and 512
  EXPECT_EQ(logs.schedule_delay, std::chrono::milliseconds(250));
  EXPECT_EQ(logs.thread_name, "OpenTelemetry.Logs.BatchProcessor");

  auto spans = batch_options(Signal::traces, 2048,
                             env_of({{"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "64"}, {"OTEL_BSP_EXPORT_TIMEOUT", "nonsense"}}));
  EXPECT_EQ(spans.max_export_batch_size, 64u);
  EXPECT_EQ(spans.export_timeout, std::chrono::milliseconds(30000));
}

TEST(Settings, ExporterHeadersTimeoutAndCompression) {
  auto o = exporter_options(Signal::logs, "u", {{"x-api-key", "from-config"}},
                            env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1,x-api-key=env,b=two%20words"},
                                    {"OTEL_EXPORTER_OTLP_LOGS_HEADERS", "a=logs"},
                                    {"OTEL_EXPORTER_OTLP_TIMEOUT", "7000"},
                                    {"OTEL_EXPORTER_OTLP_LOGS_TIMEOUT", "3000"},
                                    {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}));
  std::map<std::string, std::string> headers;
  for (const auto& h : o.headers) headers[h.name] = h.value;
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"a", "logs"}, {"b", "two words"}, {"x-api-key", "from-config"}}));
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(3000));
  EXPECT_TRUE(o.gzip);
  auto plain = exporter_options(Signal::traces, "u", {}, env_of({}));
  EXPECT_EQ(plain.timeout, std::chrono::milliseconds(10000));
  EXPECT_FALSE(plain.gzip);
}

TEST(Settings, ResourceKeepsFixedAttributesFirst) {
  Attributes fixed{{"service.name", std::string("zaved-ozizer")}, {"deployment.environment", std::string("smoke")}};
  auto r = build_resource(fixed, env_of({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=other,host.name=h%2D1"},
                                         {"OTEL_SERVICE_NAME", "also-other"}}));
  std::map<std::string, std::string> attrs;
  for (const auto& kv : r.attributes) attrs[kv.key] = std::get<std::string>(kv.value);
  EXPECT_EQ(attrs["service.name"], "zaved-ozizer");
  EXPECT_EQ(attrs["deployment.environment"], "smoke");
  EXPECT_EQ(attrs["host.name"], "h-1");
  EXPECT_EQ(attrs["telemetry.sdk.language"], "cpp");
  auto broken = build_resource({}, env_of({{"OTEL_RESOURCE_ATTRIBUTES", "host.name=ok,bad=%zz"}}));
  for (const auto& kv : broken.attributes) EXPECT_NE(kv.key, "host.name");  // discarded whole
}

TEST(Settings, SamplerChoices) {
  TraceId low{}, high{};
  high.fill(0xff);
  struct Case {
    std::map<std::string, std::string> vars;
    bool parent_based;
    bool low_sampled, high_sampled;
  };
  const Case cases[] = {
      {{}, true, true, true},
      {{{"OTEL_TRACES_SAMPLER", "always_off"}}, false, false, false},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}}, true, false, false},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.5"}}, false, true, false},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0"}}, true, false, false},
      {{{"OTEL_TRACES_SAMPLER", "bogus"}}, true, true, true},
  };
  for (const auto& c : cases) {
    auto s = sampler_from_env(env_of(c.vars));
    EXPECT_EQ(s.parent_based, c.parent_based);
    EXPECT_EQ(s.sample(low), c.low_sampled);
    EXPECT_EQ(s.sample(high), c.high_sampled);
  }
  EXPECT_EQ(span_attribute_limit(env_of({})), 128u);
  EXPECT_EQ(span_attribute_limit(env_of({{"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "2"}})), 2u);
}

TEST(Settings, KeyValueLists) {
  auto ok = parse_key_values(" a = 1 , ,b=%3D ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "="}}));
  for (const char* bad : {"novalue", "=x", "a=%4"}) EXPECT_FALSE(parse_key_values(bad)) << bad;
}

}  // namespace
}  // namespace zv::otlp
