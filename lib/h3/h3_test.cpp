/*
 * Checks the latitude/longitude to cell functions against stored answers, a table of chosen points
 * and refused input. The JSON check points and the table hold cells as text, so results are
 * compared through cell_to_string, and the check points also hold the single-resolution call
 * against the run call. Bad input must give the same error kind from both calls.
 */
#include "lib/h3/h3.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Reads the whole string as hexadecimal; a stray character, an empty string or a value beyond 64
// bits fails the expectation. EXPECT is used because the ASSERT macros return without a value and
// can't stand in a function that returns one.
std::uint64_t parse_cell(const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
  return v;
}

// Every point of the fixed oracle at every resolution it lists, one at a time and as one run.
TEST(H3, MatchesCheckPoints) {
  const std::string path = ZV_SOURCE_DIR "/tests/fixtures/h3/check-points.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  auto doc = nlohmann::json::parse(in);
  std::vector<int> resolutions = doc.at("resolutions").get<std::vector<int>>();
  ASSERT_FALSE(resolutions.empty());
  // The run call covers an unbroken range from the first to the last resolution, so a gap such as
  // 3, 5 would shift (*run)[n] away from cells[n].
  for (std::size_t n = 1; n < resolutions.size(); ++n) ASSERT_EQ(resolutions[n], resolutions[n - 1] + 1);
  const auto& points = doc.at("points");
  ASSERT_FALSE(points.empty());

  int failures = 0;
  for (const auto& p : points) {
    double lat = p.at("lat").get<double>();
    double lng = p.at("lng").get<double>();
    const auto& cells = p.at("cells");
    ASSERT_EQ(cells.size(), resolutions.size());
    auto run = h3::lat_lng_to_cells(lat, lng, resolutions.front(), resolutions.back());
    ASSERT_TRUE(run.has_value()) << lat << "," << lng;
    ASSERT_EQ(run->size(), resolutions.size());
    for (std::size_t n = 0; n < resolutions.size(); ++n) {
      int res = resolutions[n];
      std::string want = cells[n].get<std::string>();
      auto got = h3::lat_lng_to_cell(lat, lng, res);
      ASSERT_TRUE(got.has_value());
      bool ok = h3::cell_to_string(*got) == want && *got == parse_cell(want) && (*run)[n] == *got &&
                h3::get_resolution(*got) == res;
      // Mismatches are all counted but only the first 20 are printed, so a broad break doesn't
      // flood the output.
      if (!ok && ++failures <= 20) {
        ADD_FAILURE() << p.at("kind").get<std::string>() << " point " << lat << "," << lng << " res " << res
                      << ": want " << want << ", got " << h3::cell_to_string(*got) << " / run "
                      << h3::cell_to_string((*run)[n]);
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

struct Case {
  double lat, lng;
  int res;
  const char* want;
};

// One row per path: odd/even hexagon, pentagon "rotate again", clockwise and ccw k-axis
// exits, resolution 0, both poles at any longitude, the antimeridian from both sides and
// wrapped, a face centre (the at-centre shortcut). Expected cells are h3-js 4.5.0's.
TEST(H3, KnownCells) {
  // In the first row, 85283473fffffff has 15 digits because the top four bits of the index are
  // zero. The 5 is the resolution at bits 52 to 55, the 28 after it shifted right by one gives
  // base cell 20, and the trailing f digits are child digits past resolution 5, each 7. In the
  // face-centre rows every used child digit is 0.
  const Case cases[] = {
      {37.3615593, -122.0553238, 5, "85283473fffffff"},
      {37.3615593, -122.0553238, 8, "88283472b3fffff"},
      {64.8854450855498, 10.021992742871102, 4, "8408009ffffffff"},
      {23.643651253794495, -58.86003121640466, 4, "844d66dffffffff"},
      {0.3274379646618737, -4.1824921321817765, 3, "83742bfffffffff"},
      {37.3615593, -122.0553238, 0, "8029fffffffffff"},
      {90.0, 0.0, 15, "8f0326233ab0399"},
      {90.0, -180.0, 0, "8001fffffffffff"},
      {-90.0, 0.0, 7, "87f29380effffff"},
      {-90.0, 123.0, 7, "87f29380effffff"},
      {-89.9999999, 45.0, 12, "8cf29380e0d0dff"},
      {10.0, 180.0, 9, "895ba5c698bffff"},
      {10.0, -180.0, 9, "895ba5c698bffff"},
      {10.0, 540.0, 9, "895ba5c698bffff"},
      {0.0, 180.0, 15, "8f7eb57221a2bb0"},
      {46.04189431883771, 71.52790329909924, 8, "8820000001fffff"},
      {46.04189431883771, 71.52790329909924, 15, "8f2000000000000"},
  };
  for (const auto& c : cases) {
    auto got = h3::lat_lng_to_cell(c.lat, c.lng, c.res);
    ASSERT_TRUE(got.has_value()) << c.lat << "," << c.lng;
    EXPECT_EQ(h3::cell_to_string(*got), c.want) << c.lat << "," << c.lng << " res " << c.res;
  }
}

TEST(H3, RefusesBadInput) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  using K = h3::Error::Kind;
  struct Bad {
    double lat, lng;
    int res;
    K kind;
  };
  // The last row breaks both rules: the resolution is checked before the coordinates, so ResDomain
  // is the answer and not LatLngDomain.
  const Bad cases[] = {
      {kNan, 0, 5, K::LatLngDomain},   {0, kNan, 5, K::LatLngDomain},
      {kInf, 0, 5, K::LatLngDomain},   {0, -kInf, 0, K::LatLngDomain},
      {-kInf, kInf, 15, K::LatLngDomain}, {0, 0, -1, K::ResDomain},
      {0, 0, 16, K::ResDomain},        {0, 0, std::numeric_limits<int>::min(), K::ResDomain},
      {kNan, kNan, 16, K::ResDomain},
  };
  for (const auto& c : cases) {
    auto got = h3::lat_lng_to_cell(c.lat, c.lng, c.res);
    ASSERT_FALSE(got.has_value()) << c.lat << "," << c.lng << " res " << c.res;
    EXPECT_EQ(got.error().kind(), c.kind) << c.lat << "," << c.lng << " res " << c.res;
    // The run call makes its own checks, so a run of one resolution must refuse the same input
    // with the same kind.
    auto run = h3::lat_lng_to_cells(c.lat, c.lng, c.res, c.res);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind(), c.kind);
  }
  // A start below 0, an end above 15 and a start after the end are each refused.
  for (auto [first, last] : {std::pair{-1, 8}, {3, 16}, {8, 3}}) {
    auto run = h3::lat_lng_to_cells(0, 0, first, last);
    ASSERT_FALSE(run.has_value()) << first << ".." << last;
    EXPECT_EQ(run.error().kind(), K::ResDomain);
  }
  // Finite values far outside the usual ranges are the caller's to refuse.
  EXPECT_TRUE(h3::lat_lng_to_cell(1e300, -1e300, 15).has_value());
  EXPECT_EQ(h3::Error(K::LatLngDomain).display(), "Latitude or longitude arguments were outside of acceptable range");
  EXPECT_EQ(h3::Error(K::ResDomain).display(), "Resolution argument was outside of acceptable range");
}

}  // namespace
