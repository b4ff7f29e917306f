/*
 * Pins down the text and JSON forms in which flow contexts are stored. Timestamps are formatted
 * and parsed back, a full context goes through encoding and decoding, and damaged documents must
 * be refused. The tests call the free functions directly, so they need no database.
 */
#include "src/repositories/graph_flow_session_store.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zv;
using nlohmann::json;
using namespace std::chrono;

// A whole second, so a case's fraction comes from its extra alone.
const sys_time<nanoseconds> kBase = sys_days{year{2025} / 3 / 1} + 8h + 5min + 9s;

TEST(FlowContext, TimestampFractionUsesTheFewestExactDigits) {
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  for (const auto& c : {Case{0ns, "2025-03-01T08:05:09Z"}, Case{120ms, "2025-03-01T08:05:09.120Z"},
                        Case{1us, "2025-03-01T08:05:09.000001Z"}, Case{1ns, "2025-03-01T08:05:09.000000001Z"}}) {
    EXPECT_EQ(format_flow_timestamp(kBase + c.extra), c.text);
    EXPECT_EQ(parse_flow_timestamp(c.text), kBase + c.extra);
  }
  // 09:05:09 at one hour ahead of UTC is 08:05:09 UTC, the same instant as kBase. The refused
  // texts lack seconds and zone, or name a day February does not have.
  EXPECT_EQ(parse_flow_timestamp("2025-03-01T09:05:09+01:00"), kBase);
  EXPECT_FALSE(parse_flow_timestamp("2025-03-01 08:05"));
  EXPECT_FALSE(parse_flow_timestamp("2025-02-30T08:05:09Z"));
}

TEST(FlowContext, EncodesEveryMemberAndReadsBackTheSameValues) {
  FlowContextSnapshot ctx;
  ctx.data = {{"hobby_route", "custom"},
              {"n", 3.25},
              {"list", json::array({1, "two", nullptr, json::object({{"k", false}})})},
              {"none", nullptr}};
  ctx.messages = {{ChatRole::System, "be brief", kBase}, {ChatRole::Assistant, "ok", kBase + 120ms}};
  ctx.max_messages = 1000;
  // The context is passed by value, so ctx is still intact for the comparison at the end.
  const auto doc = encode_flow_context(ctx);
  EXPECT_EQ(doc["chat_history"]["messages"][1],
            json::parse(R"({"role":"Assistant","content":"ok","timestamp":"2025-03-01T08:05:09.120Z"})"));
  EXPECT_EQ(doc.size(), 2u);
  auto back = decode_flow_context(json::parse(doc.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ctx);

  FlowContextSnapshot empty;
  // A fresh snapshot has a limit of 1000, so it must be cleared to get null.
  empty.max_messages.reset();
  EXPECT_EQ(encode_flow_context(empty),
            json::parse(R"({"data":{},"chat_history":{"messages":[],"max_messages":null}})"));
}

TEST(FlowContext, StrictReading) {
  auto no_limit = decode_flow_context(json::parse(R"({"data":{},"chat_history":{"messages":[]},"extra":1})"));
  ASSERT_TRUE(no_limit) << no_limit.error();
  EXPECT_EQ(no_limit->max_messages, std::nullopt);
  // Each document breaks a single rule, so its refusal cannot come from another one; "user", for
  // example, fails only by its lower-case letter.
  for (const char* bad : {
           R"({"chat_history":{"messages":[]}})",
           R"({"data":{}})",
           R"({"data":{},"chat_history":{}})",
           R"({"data":[],"chat_history":{"messages":[]}})",
           R"({"data":{},"chat_history":{"messages":[{"role":"user","content":"x","timestamp":"2025-03-01T08:05:09Z"}]}})",
           R"({"data":{},"chat_history":{"messages":[{"role":"User","content":"x","timestamp":"yesterday"}]}})",
           R"({"data":{},"chat_history":{"messages":[{"role":"User","timestamp":"2025-03-01T08:05:09Z"}]}})",
           R"({"data":{},"chat_history":{"messages":[],"max_messages":-1}})",
       }) {
    EXPECT_FALSE(decode_flow_context(json::parse(bad))) << bad;
  }
}

}  // namespace
