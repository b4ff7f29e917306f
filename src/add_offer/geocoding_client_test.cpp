/*
 * Exercises the geocoding client in two ways: the readers get JSON bodies directly, while whole
 * calls go over HTTP to a loopback server that records what it receives. Bodies are built from
 * text: a property fragment goes through `feature`, then `collection`, and is either parsed at
 * once or sent back by the server of a `Stub`. Bad bodies are made by editing the valid Berlin
 * fragment, so each differs from an accepted one in a single respect. `run` drives each coroutine
 * to its result before the server's record is inspected.
 */
#include "src/add_offer/geocoding_client.hpp"

#include "lib/http/testing.hpp"
#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"

#include <gtest/gtest.h>

namespace zv::add_offer {
namespace {
namespace asio = boost::asio;
using http_client::testing::LoopbackServer;
using http_client::testing::Reply;

using http::testing::run;

// `properties` is the inside of an object without its braces, which lets a case append, cut or
// replace members. Coordinates are raw JSON with longitude first, so the default means 13.405 east
// and 52.52 north.
std::string feature(std::string_view properties, std::string_view coordinates = "[13.405, 52.52]") {
  return fmt::format(R"({{"type":"Feature","properties":{{"geocoding":{{{}}}}},"geometry":{{"type":"Point","coordinates":{}}}}})",
                     properties, coordinates);
}

// Some cases edit this text by position: offset 11 is the digit of the place id, since
// `"place_id":` takes 11 characters. Reordering or rewording the members changes what those edits
// hit. The type "city" is what makes the reader also report the name as the city.
constexpr std::string_view kBerlin =
    R"("place_id":1,"osm_type":"relation","osm_id":62422,"osm_key":"place","osm_value":"city","type":"city",)"
    R"("label":"Berlin, Germany","name":"Berlin","county":null,"country":"Germany","country_code":"de","admin":{})";

// Joins the features with commas, none before the first, so an empty list gives `"features":[]`.
// The surrounding metadata is complete because the reader refuses a body that lacks, for example,
// the licence.
std::string collection(const std::vector<std::string>& features) {
  std::string list;
  for (const auto& f : features) list += (list.empty() ? "" : ",") + f;
  return R"({"type":"FeatureCollection","geocoding":{"version":"0.1.0","attribution":"a","licence":"ODbL","query":"q"},"features":[)" +
         list + "]}";
}

// The server must be declared before the client: members are initialised in declaration order, and
// the client's base URL is asked of the running server. The added "/geo" shows up at the start of
// every expected target, proving that a path in the base URL is kept.
struct Stub {
  LoopbackServer server;
  GeocodingClient client;
  explicit Stub(LoopbackServer::Handler handler, std::optional<std::string> key = "secret",
                http_client::Limits limits = GeocodingClient::default_limits())
      : server(std::move(handler)),
        client(server.base_url() + "/geo", "zelvora-test", std::move(key),
               std::make_shared<const http_client::Client>(
                   http_client::Client::Options{.limits = limits})) {}
};

TEST(Geocoding, RequestsCarryTheEncodedQueryTheLanguageTheKeyAndTheUserAgent) {
  // Each request gets an empty collection, reverse ones included. That body has no address, so the
  // reverse calls below are judged by their targets alone.
  Stub stub([](const auto&) { return Reply{.body = collection({})}; });
  struct Case {
    std::string query, language;
    std::optional<std::string> key;
    std::string target;
  };
  // An empty key still sends `&api_key=`, while no key leaves the pair out. Encoding works on
  // UTF-8 bytes, so the two bytes of "ü" become %C3%BC, and a query of two spaces is sent as
  // %20%20 rather than trimmed.
  const std::vector<Case> cases = {
      {"Main St & 5th", "en", "secret",
       "/geo/search?q=Main%20St%20%26%205th&layer=address&format=geocodejson&accept-language=en&addressdetails=1&api_key=secret"},
      {"Z\xc3\xbcrich", "de", "", "/geo/search?q=Z%C3%BCrich&layer=address&format=geocodejson&accept-language=de&addressdetails=1&api_key="},
      {"  ", "es", std::nullopt, "/geo/search?q=%20%20&layer=address&format=geocodejson&accept-language=es&addressdetails=1"},
      // A hostile language code cannot add or cut query pairs.
      {"x", "en&api_key=x#", "secret",
       "/geo/search?q=x&layer=address&format=geocodejson&accept-language=en%26api_key%3Dx%23&addressdetails=1&api_key=secret"},
  };
  for (const auto& c : cases) {
    // The key is fixed when a client is built, so each case needs its own; all of them talk to the
    // same server, whose last record is then this case's request.
    GeocodingClient client(stub.client.base_url(), "zelvora-test", c.key,
                           std::make_shared<const http_client::Client>(
                               http_client::Client::Options{}));
    auto places = run(nominatim_search(client, c.query, c.language));
    ASSERT_TRUE(places) << c.query;
    EXPECT_TRUE(places->empty());
    EXPECT_EQ(stub.server.received().back().target, c.target);
  }
  auto address = run(nominatim_reverse(stub.client, Coordinates{52.52, 13.405}, "de"));
  EXPECT_EQ(stub.server.received().back().target,
            "/geo/reverse?lat=52.52&lon=13.405&format=json&accept-language=de&api_key=secret");
  // Whole degrees are written without a fraction, 48.0 as "48", and a negative longitude keeps its
  // sign.
  run(nominatim_reverse(stub.client, Coordinates{48.0, -2.5}, "en"));
  EXPECT_EQ(stub.server.received().back().target,
            "/geo/reverse?lat=48&lon=-2.5&format=json&accept-language=en&api_key=secret");
  // By now the record holds both forward and reverse requests, so the method and the user agent
  // are checked for both kinds.
  for (const auto& r : stub.server.received()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent").value_or(""), "zelvora-test");
  }
}

TEST(Geocoding, ForwardReaderIsStrictAboutTheMembersItReads) {
  const auto berlin = feature(kBerlin);
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::size_t> places;  // none: FailToParseJson
  };
  // The replacement lengths match the text they remove: 16 characters for the name member with its
  // comma, 17 for the quoted label. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. A feature may also come as an array, its values then taken by position. A null
  // county is accepted, but a repeated or missing required member is not.
  const std::vector<Case> cases = {
      {"one feature", collection({berlin}), 1},
      {"no features", collection({}), 0},
      {"district missing, county null", collection({berlin, berlin}), 2},
      {"feature as an array", collection({fmt::format(R"(["Feature",{{"geocoding":{{{}}}}},["Point",[1,2]]])", kBerlin)}), 1},
      {"integer place id only", collection({feature(std::string(kBerlin).replace(11, 1, "1.5"))}), std::nullopt},
      {"place id above i64", collection({feature(std::string(kBerlin).replace(11, 1, "9223372036854775808"))}), std::nullopt},
      {"name missing", collection({feature(std::string(kBerlin).replace(std::string(kBerlin).find(R"("name":"Berlin",)"), 16, ""))}),
       std::nullopt},
      {"member twice", collection({feature(std::string(kBerlin) + R"(,"label":"Other")")}), std::nullopt},
      {"admin missing", collection({feature(std::string(kBerlin).substr(0, std::string(kBerlin).find(R"(,"admin")")))}),
       std::nullopt},
      {"label of wrong type", collection({feature(std::string(kBerlin).replace(std::string(kBerlin).find(R"("Berlin, Germany")"), 17, "5"))}),
       std::nullopt},
      {"three coordinates", collection({feature(kBerlin, "[1,2,3]")}), std::nullopt},
      {"text coordinates", collection({feature(kBerlin, R"(["1","2"])")}), std::nullopt},
      {"features missing", R"({"type":"FeatureCollection","geocoding":{"version":"","attribution":"","licence":"","query":""}})",
       std::nullopt},
      {"licence missing", R"({"type":"x","geocoding":{"version":"","attribution":"","query":""},"features":[]})", std::nullopt},
      {"trailing text", collection({}) + " x", std::nullopt},
      {"empty body", "", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_feature_collection(c.body);
    // The ASSERT forms leave the test at once, which keeps the lines after them from reading a
    // value or an error that is not there.
    if (c.places) {
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(read->size(), *c.places) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), GeocodeError::FailToParseJson) << c.name;
    }
  }
  // Integer coordinates are accepted and become doubles. Comparing the whole struct also pins the
  // order, 13 as longitude and 52 as latitude, and a null county as no value.
  auto place = read_feature_collection(collection({feature(kBerlin, "[13, 52]")}));
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)[0], (GeocodedPlace{.label = "Berlin, Germany", .longitude = 13.0, .latitude = 52.0, .name = "Berlin",
                                        .country = "Germany", .county = std::nullopt, .city = "Berlin"}));
}

TEST(Geocoding, ReverseReaderTakesTheAddressMemberAndFoldsTownIntoCity) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<Address> address;  // none: FailToParseJson
  };
  // Expected addresses list country, code, city, county. A city wins over a town, as "Berlin" does
  // over "x", and members such as the state are ignored. In the array form the second value ends
  // up as the city and the last two as country and code.
  const std::vector<Case> cases = {
      {"city", R"({"address":{"city":"Berlin","town":"x","country":"Deutschland","country_code":"de","state":"Berlin"}})",
       Address{"Deutschland", "de", "Berlin", std::nullopt}},
      {"town when no city", R"({"place_id":1,"address":{"town":"Ely","county":"Cambs","country":"UK","country_code":"gb"}})",
       Address{"UK", "gb", "Ely", "Cambs"}},
      {"only country and code", R"({"address":{"country":"France","country_code":"fr","state":"x"}})",
       Address{"France", "fr", std::nullopt, std::nullopt}},
      {"address as an array", R"({"address":[null,"Ely",null,"UK","gb"]})", Address{"UK", "gb", "Ely", std::nullopt}},
      {"only an error member", R"({"error":"Unable to geocode"})", std::nullopt},
      {"only country code", R"({"address":{"country_code":"de"}})", std::nullopt},
      {"country twice", R"({"address":{"country":"a","country":"b","country_code":"de"}})", std::nullopt},
      {"country code of wrong type", R"({"address":{"country":"a","country_code":1}})", std::nullopt},
      {"not an object", "[1,2]", std::nullopt},
      {"not JSON", "nope", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_reverse_answer(c.body);
    if (c.address) {
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(*read, *c.address) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), GeocodeError::FailToParseJson) << c.name;
    }
  }
  // The capture has to exist before the read whose log line it collects. An answer without an
  // address is reported as if the address were null, which is why the text speaks of a null type.
  log::ScopedCapture capture;
  (void)read_reverse_answer(R"({"error":"Unable to geocode"})");
  EXPECT_TRUE(capture.sink().contains("Failed to convert response to address: invalid type: null, expected struct Address"));
}

TEST(Geocoding, EachKindOfFailureThroughTheWire) {
  // Declared before the stub because the handler holds it by reference and the server may use it
  // for as long as the stub lives.
  const auto good = collection({feature(kBerlin)});
  Stub stub(
      [&](const http_client::testing::ReceivedRequest& r) {
        // The body is valid on purpose: the call must still fail, which shows that the status
        // decides before the body is read.
        if (r.target.find("q=404") != std::string::npos) return Reply{.status = 404, .body = good};
        if (r.target.find("q=503") != std::string::npos) return Reply{.status = 503};
        // 204 counts as a successful status, so the empty body reaches the reader and the failure
        // is one of parsing, unlike 503.
        if (r.target.find("q=204") != std::string::npos) return Reply{.status = 204};
        // No answer comes, so the 300 ms total limit given to this stub ends the request; the
        // default limits would make the test wait for theirs.
        if (r.target.find("q=slow") != std::string::npos) return Reply{.hang = true};
        // The label's "Berlin" is replaced by "Köln" with ö as the single byte F6, which is not
        // valid UTF-8. The call succeeds only if the declared charset is honoured.
        if (r.target.find("q=latin") != std::string::npos)
          return Reply{.headers = {{"Content-Type", "application/json; charset=ISO-8859-1"}},
                       .body = collection({feature(std::string(kBerlin).replace(std::string(kBerlin).find("Berlin, Germany"), 6,
                                                                                 "K\xf6ln"))})};
        if (r.target.find("q=bad") != std::string::npos) return Reply{.status = 200, .body = "{\"type\":"};
        if (r.target.find("q=unknown") != std::string::npos)
          return Reply{.headers = {{"Content-Type", "application/json; charset=no-such-set"}}, .body = good};
        return Reply{.headers = {{"Content-Type", "application/json"}}, .body = good};
      },
      "secret", http_client::Limits{.connect_timeout = std::chrono::seconds(2), .total_timeout = std::chrono::milliseconds(300)});
  struct Case {
    std::string query;
    std::optional<GeocodeError> error;
  };
  for (const auto& c : std::vector<Case>{{"ok", std::nullopt},
                                         {"404", GeocodeError::RequestFailed},
                                         {"503", GeocodeError::RequestFailed},
                                         {"204", GeocodeError::FailToParseJson},
                                         {"bad", GeocodeError::FailToParseJson},
                                         {"unknown", std::nullopt},  // read as UTF-8
                                         {"slow", GeocodeError::RequestFailed}}) {
    auto result = run(nominatim_search(stub.client, c.query, "en"));
    if (c.error) {
      ASSERT_FALSE(result) << c.query;
      EXPECT_EQ(result.error(), *c.error) << c.query;
    } else {
      ASSERT_TRUE(result) << c.query;
      EXPECT_EQ(result->at(0).label, "Berlin, Germany");
    }
  }
  // Kept out of the table because its label differs. The byte F6 must come back as the UTF-8 pair
  // C3 B6.
  auto latin = run(nominatim_search(stub.client, "latin", "en"));
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->at(0).label, "K\xc3\xb6ln, Germany");

  // Relies on nothing listening on port 1 of the local machine: a connection that cannot be made
  // gives the same error as a bad status or a timeout.
  GeocodingClient refused("http://127.0.0.1:1", "ua", std::nullopt,
                          std::make_shared<const http_client::Client>(
                              http_client::Client::Options{}));
  auto down = run(nominatim_reverse(refused, Coordinates{1, 2}, "en"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), GeocodeError::RequestFailed);
}

}  // namespace
}  // namespace zv::add_offer
