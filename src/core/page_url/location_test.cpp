/*
 * Checks the location code from both ends: exact JSON text, round trips through the query value,
 * rejected inputs, and the paths and links built from a place. One fully filled place serves as
 * the shared sample, and tests copy it before changing a field. The route test goes furthest,
 * sending generated links through a real router to prove that links and patterns agree. The
 * logging check captures records itself, so it needs no set-up from outside.
 */
#include "src/core/page_url/location.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/http/testing.hpp"
#include "lib/log/log.hpp"
#include "lib/base64url/base64url.hpp"

namespace zv::page_url {
namespace {

// The latitude literal has more digits than a float needs: 37.405991f is written as 37.40599,
// which reads back as the same float.
const Location kMountainView{.country = "United States of America",
                             .city = "Mountain View",
                             .region = "California",
                             .coordinates = {.longitude = -122.078514f, .latitude = 37.405991f}};

std::string encoded(std::string_view json) { return base64url::encode(json); }

TEST(Location, WritesCompactJsonInKeyOrder) {
  EXPECT_EQ(location_to_json(kMountainView),
            R"({"country":"United States of America","city":"Mountain View","region":"California",)"
            R"("coordinates":{"longitude":-122.078514,"latitude":37.40599}})");

  // Covers escaping of a quote and a newline, absent texts as null, and a whole number written
  // without a decimal point: 9, not 9.0.
  Location sparse{.country = "Germ\"any\n", .coordinates = {.longitude = 9, .latitude = 51.5f}};
  EXPECT_EQ(location_to_json(sparse),
            R"({"country":"Germ\"any\n","city":null,"region":null,)"
            R"("coordinates":{"longitude":9,"latitude":51.5}})");

  // Non-finite coordinates do not make writing fail; each becomes null while the rest of the
  // object is unchanged.
  Location odd{.country = "S\u00e3o",
               .coordinates = {.longitude = std::numeric_limits<float>::quiet_NaN(),
                               .latitude = std::numeric_limits<float>::infinity()}};
  EXPECT_EQ(location_to_json(odd),
            "{\"country\":\"S\u00e3o\",\"city\":null,\"region\":null,"
            "\"coordinates\":{\"longitude\":null,\"latitude\":null}}");

  // The byte 0xff never occurs in UTF-8, so writing the city fails, and the query value must pass
  // that failure on.
  Location broken = kMountainView;
  broken.city = "\xff";
  EXPECT_FALSE(location_to_json(broken).has_value());
  EXPECT_FALSE(location_to_query_value(broken).has_value());
}

TEST(Location, EveryFiniteFloatSurvivesTheQueryValue) {
  // The fixed seed makes every run draw the same values, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    Location location = kMountainView;
    // Using raw 32-bit patterns as floats reaches tiny, huge and negative values that a uniform
    // range would rarely give. Patterns for NaN and infinity are drawn again, since those are
    // written as null and cannot round-trip.
    do {
      location.coordinates.longitude = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
      location.coordinates.latitude = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    } while (!std::isfinite(location.coordinates.longitude) ||
             !std::isfinite(location.coordinates.latitude));
    auto value = location_to_query_value(location);
    ASSERT_TRUE(value.has_value());
    // The comparison is exact, with no tolerance: a single lost digit in the text would show up as
    // a different float.
    EXPECT_EQ(location_from_query_value(*value), location) << *location_to_json(location);
  }
}

TEST(Location, ReadsOnlyTheStrictForm) {
  // The accepted spellings below must all give this one value, whether city and region are
  // missing, null, or placed by position in an array.
  const Location plain{.country = "Spain", .coordinates = {.longitude = -3.7f, .latitude = 40}};
  struct Case {
    const char* name;
    std::string value;
    std::optional<Location> expected;
  };
  // The cases pair each leniency with its limit. City and region may be left out, but coordinates
  // and latitude may not; unknown keys are skipped, but a repeated known key fails. Arrays need
  // the exact length: three entries for a location or three coordinates are refused. The last
  // cases fail at different stages: "+/8" uses characters outside the URL alphabet, while "nope"
  // decodes well and then is not JSON.
  const std::vector<Case> cases = {
      {"own output", *location_to_query_value(kMountainView), kMountainView},
      {"missing city and region",
       encoded(R"({"country":"Spain","coordinates":{"longitude":-3.7,"latitude":40}})"), plain},
      {"extra keys ignored",
       encoded(R"({"x":[1,{}],"country":"Spain","region":null,)"
               R"("coordinates":{"latitude":40,"longitude":-3.7,"z":1}})"),
       plain},
      {"array forms", encoded(R"(["Spain",null,null,[-3.7,40]])"), plain},
      {"key given twice",
       encoded(R"({"country":"Spain","country":"Peru","coordinates":[-3.7,40]})"), std::nullopt},
      {"no coordinates", encoded(R"({"country":"Spain"})"), std::nullopt},
      {"no latitude", encoded(R"({"country":"Spain","coordinates":{"longitude":1}})"),
       std::nullopt},
      {"country not a string", encoded(R"({"country":1,"coordinates":[1,2]})"), std::nullopt},
      {"city a number", encoded(R"({"country":"S","city":3,"coordinates":[1,2]})"), std::nullopt},
      {"array too short", encoded(R"(["Spain",null,[1,2]])"), std::nullopt},
      {"coordinates of three", encoded(R"(["Spain",null,null,[1,2,3]])"), std::nullopt},
      {"trailing text", encoded(R"({"country":"S","coordinates":[1,2]} x)"), std::nullopt},
      {"padding", encoded(R"({"country":"S","coordinates":[1,2]}  )") + "=", std::nullopt},
      {"standard alphabet", "+/8", std::nullopt},
      {"not JSON", encoded("nope"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(location_from_query_value(c.value), c.expected);
  }
}

TEST(Location, PathFormFollowsRegionAndCity) {
  using P = LocationPath;
  // The accented names show that slugs are plain ASCII: "Castilla y León" becomes
  // "castilla-y-leon". The page "p" shows that the page text is passed through as given.
  Location only_region{.country = "Espa\u00f1a", .region = "Castilla y Le\u00f3n"};
  Location only_city{.country = "Espa\u00f1a", .city = "Le\u00f3n"};
  Location neither{.country = "Espa\u00f1a"};
  const std::optional<P> full =
      P{P::Full{"united-states-of-america", "california", "mountain-view", "add-offer.html"}};
  const std::optional<P> region = P{P::Region{"espana", "castilla-y-leon", "p"}};
  const std::optional<P> city = P{P::City{"espana", "leon", "p"}};
  EXPECT_EQ(location_path_from_location(kMountainView, "add-offer.html"), full);
  EXPECT_EQ(location_path_from_location(only_region, "p"), region);
  EXPECT_EQ(location_path_from_location(only_city, "p"), city);
  EXPECT_EQ(location_path_from_location(neither, "p"), std::nullopt);
}

TEST(Location, AddOfferUrlCarriesPathAndEncodedPlace) {
  EXPECT_EQ(add_offer_url_for_location(kMountainView, "es"),
            "/es/united-states-of-america/california/mountain-view/add-offer.html?location=" +
                *location_to_query_value(kMountainView));
  // A country alone has no path form, so there is no link even though the place itself can be
  // encoded.
  EXPECT_EQ(add_offer_url_for_location(Location{.country = "Peru"}, "es"), std::nullopt);

  // The capture starts just before the call with the empty language code, so the one record
  // expected can come only from that call.
  log::ScopedCapture capture;
  EXPECT_EQ(add_offer_url_for_location(kMountainView, ""), std::nullopt);
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].level, log::Level::error);
  EXPECT_EQ(capture.sink().records()[0].target, "server::add_offer::route_helpers");
  EXPECT_EQ(capture.sink().records()[0].message, "language_code is empty. Should never happen");
}

TEST(Location, EveryAddOfferUrlMatchesItsRoutePattern) {
  const auto& patterns = add_offer_route_patterns();
  ASSERT_EQ(patterns.size(), 3u);
  EXPECT_EQ(patterns[0].pattern, "/{lang}/{country}/{region}/{city}/add-offer.html");
  EXPECT_EQ(patterns[1].prefix, "/{lang}/{country}/city/{city}/");
  // Comparing addresses proves that a second call returns the same list, not an equal copy.
  EXPECT_EQ(&patterns, &add_offer_route_patterns());  // built once

  http::Router router;
  // Each route answers with its own index, so the response body tells which pattern matched: "1"
  // means the city form.
  for (std::size_t i = 0; i < patterns.size(); ++i) router.get(patterns[i].pattern, http::testing::text(std::to_string(i)));
  const auto handler = std::move(router).into_handler();
  struct Case {
    Location location;
    std::string pattern;
  };
  // A country whose slug has two letters keeps its segment, so its URL still finds its route.
  for (const auto& c : {Case{{.country = "UK", .city = "Leeds", .region = "England"}, "0"},
                        Case{{.country = "US", .city = "Boston"}, "1"},
                        Case{{.country = "Spain", .region = "Madrid"}, "2"}}) {
    // The link still carries its "?location=" query when it becomes the request target, so this
    // also checks that the query does not disturb route matching.
    const auto url = add_offer_url_for_location(c.location, "en");
    ASSERT_TRUE(url);
    http::Request request(http::Method::get, *url, "");
    EXPECT_EQ(http::testing::call(handler, request).body(), c.pattern) << *url;
  }
}

TEST(Location, HobbyPageUrlEncodesTheQuotedId) {
  // The id is given in upper case on purpose; the decoded text below must be lower case.
  auto link = hobby_page_url("0F8FAD5B-D9CB-469F-A165-70867728950E", "pt", "Xadrez R\u00e1pido");
  ASSERT_TRUE(link.has_value());
  const std::string prefix = "/pt/hobbies/xadrez-rapido/";
  // These are assertions that stop the test, because the substr below relies on both ends being
  // present; otherwise its length could wrap around.
  ASSERT_TRUE(link->first.starts_with(prefix)) << link->first;
  ASSERT_TRUE(link->first.ends_with(".html"));
  // The 5 is the length of ".html", so what remains between prefix and ending is the encoded id
  // alone.
  const std::string id =
      link->first.substr(prefix.size(), link->first.size() - prefix.size() - 5);
  EXPECT_EQ(base64url::decode(id), "\"0f8fad5b-d9cb-469f-a165-70867728950e\"");
  // The name comes back with its accent and capitals; only the path uses the slug.
  EXPECT_EQ(link->second, "Xadrez R\u00e1pido");
  EXPECT_EQ(hobby_page_url("0f8fad5b-d9cb-469f-a165-70867728950e", "pt", ""), std::nullopt);
}

}  // namespace
}  // namespace zv::page_url
