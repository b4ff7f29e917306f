/*
 * Checks the parts of publishing that need no database or object store: object keys, the job
 * payload, the trace carrier and the upload error's log form. Random numbers are replayed, or
 * OpenSSL's generator is swapped for a counter, so that whole keys can be compared.
 */
#include "src/add_offer/publish.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <regex>
#include <vector>

namespace zv::add_offer {
namespace {

// The capital F is deliberate input: the expected keys below spell it in lower case.
const db::Uuid kUser = *db::Uuid::parse("3F333333-3333-4333-8333-333333333333");

// Replays the given numbers in turn.
Random32 replay(std::vector<std::uint32_t> values) {
  // The index lives in the closure, hence `mutable`, and wraps at the end of the list, so `values`
  // must not be empty.
  return [values = std::move(values), i = std::size_t{0}]() mutable { return values[i++ % values.size()]; };
}

TEST(ImageObjectKey, TakesTheTopSixBitsAndSkips62And63) {
  // Top bits 0, 26, 52, 61 give A, a, 0, 9; 62 and 63 are drawn again.
  const auto key = image_object_key(kUser, replay({0u << 26, 62u << 26, 26u << 26 | 0x3ffffff, 63u << 26, 52u << 26,
                                                   61u << 26, 1u << 26, 25u << 26}));
  // The draw 26u << 26 | 0x3ffffff has every lower bit set and still gives a, which shows that
  // those bits are ignored. The last two draws, 1 and 25, give B and Z.
  EXPECT_EQ(key, "3f333333-3333-4333-8333-333333333333_Aa09BZ.webp");
  EXPECT_EQ(key.size(), 48u);
  static const std::regex kShape("[0-9a-f-]{36}_[A-Za-z0-9]{6}\\.webp");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(image_object_key(kUser, crypto_random32), kShape));
}

// Stands in for OpenSSL's generator: the n-th call of four bytes has n in its top six bits.
int fake_rand_bytes(unsigned char* out, int count) {
  // Counts on across calls, and six draws from zero spell ABCDEF. A second test using this fake
  // would start further on.
  static unsigned char calls = 0;
  for (int i = 0; i < count; ++i) out[i] = 0;
  // The shift by 2 moves n to the top six bits of the byte: the sixth call has n = 5, writes 0x14,
  // and 0x14000000 >> 26 is 5 again, or F.
  if (count == 4) out[3] = static_cast<unsigned char>(calls++ << 2);  // little-endian: byte 3 is the top
  return 1;
}

TEST(ImageObjectKey, TheDefaultDrawsFromOpenSslsGenerator) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  RAND_METHOD fake{};
  fake.bytes = fake_rand_bytes;
  ASSERT_EQ(RAND_set_rand_method(&fake), 1);
  const auto key = image_object_key(kUser, PublishContext{}.random);
  // The fake is a local object installed for the whole process, so the real method goes back
  // before the test can end.
  RAND_set_rand_method(RAND_OpenSSL());
#pragma GCC diagnostic pop
  EXPECT_EQ(key, "3f333333-3333-4333-8333-333333333333_ABCDEF.webp");
}

// The texts "stored title" and "old" are absent from the expected message: only ids may leave the
// summaries.
TEST(FinalAddOfferMsg, KeepsOnlyIdsOfParentsAndExistingTags) {
  const db::Uuid parent = db::Uuid::new_v4(), tag = db::Uuid::new_v4();
  StepSession session{OwnHobby{"Chess", "en"},
                      DescribeStep{RootListingSummary{parent, "stored title"}, "offer text", "lesson",
                                   {UserHobbyTagSummary{tag, "old"}, NewTag{"fresh"}}},
                      LocationStep{{52.5, 13.4}, "de", std::nullopt, "Berlin"}};
  auto msg = final_add_offer_msg("job", session, kUser, "key.webp", "image/webp");
  ASSERT_TRUE(msg);
  const pipeline::FinalAddOfferMsg expected{
      "job", "key.webp", "image/webp",
      {OwnHobby{"Chess", "en"},
       {pipeline::ParentListingId{parent}, "offer text", "lesson", {pipeline::ExistingTagId{tag}, NewTag{"fresh"}}},
       LocationStep{{52.5, 13.4}, "de", std::nullopt, "Berlin"}},
      kUser};
  EXPECT_EQ(*msg, expected);
  // The same session without its location must give no message at all.
  session.location.reset();
  EXPECT_FALSE(final_add_offer_msg("job", session, kUser, std::nullopt, std::nullopt));
}

TEST(TraceCarrier, W3cFormOfAValidSpanOnly) {
  EXPECT_TRUE(trace_carrier(nullptr).empty());
  auto span = log::Span::start("http.request", "server", log::Level::info, nullptr);
  const auto carrier = trace_carrier(span);
  // tracestate is present even when it is empty, so a valid span gives two entries.
  ASSERT_EQ(carrier.size(), 2u);
  static const std::regex kParent("00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]");
  EXPECT_TRUE(std::regex_match(carrier.at("traceparent"), kParent)) << carrier.at("traceparent");
  EXPECT_EQ(carrier.at("tracestate"), "");
}

TEST(UploadError, DebugFormListsBucketKeySource) {
  // The quote inside the key shows that the debug form escapes it.
  const UploadError error{UploadError::Kind::UploadFailed, "bucket", "k\"ey",
                          std::make_shared<const s3::S3Error>(s3::S3Error::service("PutObject", 503, "SlowDown", "busy"))};
  const std::string debug = error.debug();
  EXPECT_TRUE(debug.starts_with(R"(UploadFailed { bucket: "bucket", key: "k\"ey", source: )")) << debug;
  EXPECT_TRUE(debug.ends_with(" }")) << debug;
  EXPECT_NE(debug.find("SlowDown"), std::string::npos) << debug;
}

}  // namespace
}  // namespace zv::add_offer
