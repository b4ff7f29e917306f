// The local run's geocoding stand-in answers in the forms the geocoding client reads.

#include "lib/http/testing.hpp"
#include "src/add_offer/geocoding_client.hpp"
#include "tests/process/child.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

namespace zv {
namespace {

std::string find_node() {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / "node";
    if (std::filesystem::exists(candidate)) return candidate.string();
  }
  return {};
}

TEST(GeocoderStandIn, SearchAndReverseReadBackThroughTheClient) {
  const std::string node = find_node();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  testing::RunningChild standin({.program = node,
                                 .cwd = ZV_SOURCE_DIR,
                                 .stdin_kind = testing::ChildOptions::Stdin::OpenPipe,
                                 .args = {"scripts/geocoder-standin.js", "0"}});
  ASSERT_TRUE(standin.wait_for_output("/\n", std::chrono::seconds(10))) << standin.out();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(standin.out(), port, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) << standin.out();

  add_offer::GeocodingClient client(config::MapscoConfig{"http://127.0.0.1:" + port[1].str(), "zelvora-test", "local-unset"});
  auto places = http::testing::run(add_offer::nominatim_search(client, "zur", "en"));
  ASSERT_TRUE(places);
  ASSERT_EQ(places->size(), 1u);
  // The bytes c3 bc are the UTF-8 form of ü, so this also shows that the label's encoding survives
  // the trip.
  EXPECT_EQ(places->front().label, "Z\xc3\xbcrich, Zurich, Switzerland");
  EXPECT_EQ(places->front().latitude, 47.3769);

  // A search without a hit is a success with an empty list, not an error.
  auto none = http::testing::run(add_offer::nominatim_search(client, "qqqq", "en"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto address = http::testing::run(add_offer::nominatim_reverse(client, Coordinates{52.5, 13.4}, "es"));
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, (add_offer::Address{"Germany", "de", "Berlin", std::nullopt}));
}

}  // namespace
}  // namespace zv
