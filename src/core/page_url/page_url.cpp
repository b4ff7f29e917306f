/*
 * Turns a location path, an optional language and query pairs into the text of a link. The path is
 * written first with its segments percent-encoded, then the language goes in front of that
 * finished text, then the query follows. The builder functions take a PageUrl by value and return
 * the changed one, so calls can be nested. Reading the wizard step back out of a query is separate
 * and touches no link.
 */
#include "src/core/page_url/page_url.hpp"

#include "lib/text/text.hpp"

#include <fmt/format.h>

namespace zv::page_url {

namespace {

using text::percent_encode;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string percent_encode_path_segment(std::string_view text) {
  return percent_encode(text, [](unsigned char c) {
    // The callback says which bytes stay as they are. "/" is escaped so a name cannot add a path
    // level, and "%" is escaped too, so text that is already encoded gets encoded again: "a%20b"
    // becomes "a%2520b".
    if (c < 0x20 || c >= 0x7f) return false;
    switch (c) {
      case ' ': case '"': case '#': case '%': case '/': case '<': case '>': case '?':
      case '`': case '{': case '}':
        return false;
      default:
        return true;
    }
  });
}

std::string percent_encode_query_value(std::string_view text) {
  return percent_encode(text, [](unsigned char c) {
    // "&" and "=" must be escaped or a value could end its pair early; a space becomes "%20", not
    // "+".
    return (c >= '0' && c <= '9') || is_ascii_alpha(static_cast<char>(c)) || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

std::string location_path_to_string(const LocationPath& path) {
  // One overload per alternative: std::visit does not compile if a new path shape is added without
  // one. The fixed words "region" and "city" keep the two three-part shapes apart.
  struct Writer {
    static std::string encode(std::string_view segment) {
      return percent_encode_path_segment(segment);
    }
    std::string operator()(const LocationPath::Full& p) const {
      return fmt::format("/{}/{}/{}/{}", encode(p.country), encode(p.region), encode(p.city),
                         encode(p.page));
    }
    std::string operator()(const LocationPath::Region& p) const {
      return fmt::format("/{}/region/{}/{}", encode(p.country), encode(p.region), encode(p.page));
    }
    std::string operator()(const LocationPath::City& p) const {
      return fmt::format("/{}/city/{}/{}", encode(p.country), encode(p.city), encode(p.page));
    }
    std::string operator()(const LocationPath::Page& p) const {
      return "/" + encode(p.segment);
    }
  };
  return std::visit(Writer{}, path.value);
}

PageUrl page_url_with_query(PageUrl url, std::string_view key, std::string_view value) {
  // Appends without looking for the same key, so repeated keys all stay, in call order.
  url.query.emplace_back(std::string(key), std::string(value));
  return url;
}

PageUrl page_url_with_language(PageUrl url, std::string_view language) {
  url.language = std::string(language);
  return url;
}

PageUrl page_url_clone(const PageUrl& url) { return url; }

std::string page_url_to_string(const PageUrl& url) {
  std::string path = location_path_to_string(url.location_path);
  if (url.language) {
    // This view points into path. The assignments below build the whole new string before path
    // changes, so the view is still valid while it is read.
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    const auto slash = trimmed.find('/');
    const std::string_view head = trimmed.substr(0, slash);
    // Only a page path can start with a language; a location path starts with its country,
    // whose slug may have two letters ("uk") and must stay. Segments are percent-encoded, so a
    // two-byte head is two ASCII characters.
    const bool page_path = std::holds_alternative<LocationPath::Page>(url.location_path.value);
    // Letters of either case count here, so a page "EN" is replaced as well. With "de", page "en"
    // gives "/de", while "eng" is kept and gives "/de/eng".
    if (page_path && head.size() == 2 && is_ascii_alpha(head[0]) && is_ascii_alpha(head[1])) {
      path = slash == std::string_view::npos
                 ? "/" + *url.language
                 : fmt::format("/{}/{}", *url.language, trimmed.substr(slash + 1));
    } else {
      path = fmt::format("/{}/{}", *url.language, trimmed);
    }
  }
  if (url.query.empty()) return path;
  std::string out = std::move(path);
  // The first pair gets "?" and later ones "&".
  char separator = '?';
  for (const auto& [key, value] : url.query) {
    out.push_back(separator);
    separator = '&';
    out += key;
    out.push_back('=');
    out += percent_encode_query_value(value);
  }
  return out;
}

int read_step_query(const QueryPairs& query) {
  for (const auto& [key, value] : query) {
    if (key != "step") continue;
    if (value == "step1") return 0;
    if (value == "step2") return 1;
    if (value == "step3") return 2;
    if (value == "step4") return 3;
    // The first "step" pair decides, even with an unknown value: "x" followed by "step3" gives 0.
    return 0;
  }
  return 0;
}

}  // namespace zv::page_url
