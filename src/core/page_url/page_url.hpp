#pragma once
// Links the server-rendered pages write to themselves: a location part, an optional language
// segment put in front, and query pairs, turned into text by one rule.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zv::page_url {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Each text is one path segment, percent-encoded when written.
struct LocationPath {
  struct Full {
    std::string country, region, city, page;
    friend bool operator==(const Full&, const Full&) = default;
  };
  struct Region {
    std::string country, region, page;
    friend bool operator==(const Region&, const Region&) = default;
  };
  struct City {
    std::string country, city, page;
    friend bool operator==(const City&, const City&) = default;
  };
  struct Page {
    std::string segment;
    friend bool operator==(const Page&, const Page&) = default;
  };
  std::variant<Full, Region, City, Page> value;

  friend bool operator==(const LocationPath&, const LocationPath&) = default;
};

// "/{country}/{region}/{city}/{page}", "/{country}/region/{region}/{page}",
// "/{country}/city/{city}/{page}" or "/{page}".
std::string location_path_to_string(const LocationPath& path);

struct PageUrl {
  QueryPairs query;
  std::optional<std::string> language;
  LocationPath location_path;

  friend bool operator==(const PageUrl&, const PageUrl&) = default;
};

PageUrl page_url_with_query(PageUrl url, std::string_view key, std::string_view value);
// Replaces any earlier language.
PageUrl page_url_with_language(PageUrl url, std::string_view language);
PageUrl page_url_clone(const PageUrl& url);
// A page path whose first segment is two letters already has a language there, which is
// replaced; otherwise (and always for a location path) the language goes in front. Query keys are written as they are, values encoded.
std::string page_url_to_string(const PageUrl& url);

// WHATWG path-segment set: controls, space, " # % / < > ? ` { } DEL and non-ASCII.
std::string percent_encode_path_segment(std::string_view text);
// Everything but A-Z a-z 0-9 - . _ ~ is escaped.
std::string percent_encode_query_value(std::string_view text);

// "step1".."step4" in the "step" pair give 0..3; anything else gives 0.
int read_step_query(const QueryPairs& query);

}  // namespace zv::page_url
