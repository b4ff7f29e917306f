#include "lib/otlp/trace_context.hpp"

#include <gtest/gtest.h>

namespace zv::otlp {
namespace {

TEST(TraceParent, RoundTripsAndReducesFlagsToTheSampledBit) {
  auto parsed = parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-03");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->trace_id[0], 0x4b);
  EXPECT_EQ(parsed->span_id[7], 0xb7);
  EXPECT_EQ(parsed->flags, 3);
  EXPECT_EQ(format_traceparent(*parsed), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  parsed->flags = 0;
  EXPECT_EQ(format_traceparent(*parsed), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
}

TEST(TraceParent, IgnoresWhatTheRecommendationRejects) {
  const char* bad[] = {
      "",
      "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",  // upper case
      "00-00000000000000000000000000000000-00f067aa0ba902b7-01",  // zero trace id
      "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",  // zero span id
      "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",  // version ff
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x",  // version 00 with extra
      "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01",    // short trace id
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g",  // non-hex flags
      "00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_traceparent(text)) << text;
  // A higher version keeps the four known fields when what follows starts with "-".
  EXPECT_TRUE(parse_traceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later"));
  EXPECT_FALSE(parse_traceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01later"));
}

TEST(TraceState, KeepsWellFormedListsAndDropsOthers) {
  EXPECT_EQ(parse_tracestate("rojo=00f067aa0ba902b7, congo=t61rcWkgMzE"), "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  EXPECT_EQ(parse_tracestate("tenant@vendor=x,,"), "tenant@vendor=x");
  EXPECT_EQ(parse_tracestate(""), "");
  for (const char* bad : {"Upper=1", "k=", "k=v,k=w", "k=a=b", "=v", "k=\x01"})
    EXPECT_FALSE(parse_tracestate(bad)) << bad;
}

}  // namespace
}  // namespace zv::otlp
