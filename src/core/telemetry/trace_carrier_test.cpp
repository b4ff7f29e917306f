#include "src/core/telemetry/trace_carrier.hpp"

#include <gtest/gtest.h>

namespace zv::telemetry {
namespace {

TEST(TraceCarrier, EmptyWithoutASpan) { EXPECT_EQ(inject_carrier(nullptr).dump(), "{}"); }

TEST(TraceCarrier, RoundTripsThroughTheJobAndBecomesTheRemoteParent) {
  log::ScopedCapture capture;
  auto request = log::Span::start("http.request", "t", log::Level::info, nullptr);
  auto carrier = inject_carrier(request);
  const auto text = carrier["traceparent"].get<std::string>();
  ASSERT_EQ(text.size(), 55u);
  EXPECT_EQ(text.substr(0, 3), "00-");
  EXPECT_EQ(carrier["tracestate"], "");

  auto stored = nlohmann::json::parse(carrier.dump());
  auto remote = extract_carrier(stored);
  ASSERT_TRUE(remote);
  auto job = log::Span::start("job", "t", log::Level::info, nullptr);
  job->set_remote_parent(*remote);
  EXPECT_EQ(job->trace_id(), request->trace_id());
  EXPECT_EQ(job->parent_span_id(), request->span_id());
  auto child = log::Span::start("external.call", "t", log::Level::info, job);
  EXPECT_EQ(child->trace_id(), request->trace_id());
}

TEST(TraceCarrier, InvalidCarriersStartANewTrace) {
  const char* cases[] = {
      "{}",
      R"({"traceparent": 5})",
      R"({"traceparent": "00-00000000000000000000000000000000-00f067aa0ba902b7-01"})",
      R"({"traceparent": "garbage", "tracestate": "a=1"})",
      R"([])",
  };
  for (const char* text : cases) EXPECT_FALSE(extract_carrier(nlohmann::json::parse(text))) << text;
  auto kept = extract_carrier(nlohmann::json::parse(
      R"({"traceparent": "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", "tracestate": "Bad Key=1"})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->trace_state, "");
  EXPECT_EQ(kept->flags, 0);
}

}  // namespace
}  // namespace zv::telemetry
