/*
 * Turns directive texts into a Filter and decides whether a level may speak for a target. parse()
 * cuts the text at commas and hands named targets to add_directive(), which keeps them longest
 * first; enabled() depends on that order, because it stops at the first match. Levels compare as
 * numbers that grow with verbosity, so passing means being at or below the limit.
 */
#include "lib/log/log.hpp"

#include "lib/text/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zv::log {
namespace {

using text::trim;

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // The parameter is unsigned char because std::isalnum is undefined for negative values, which a
  // plain char above 127 can be.
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// "server" matches "server" and "server::x", never "serverless".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: return "OFF";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ::zv::text::ascii_lower(trim(text));
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool saw_default = false;
  std::size_t pos = 0;
  while (pos <= directives.size()) {
    auto comma = directives.find(',', pos);
    auto part = trim(directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Without a further comma pos moves past size() and ends the loop. After a trailing comma, as
    // in "info,", pos equals size() and one more round sees an empty part, which is skipped.
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names win over targets: a bare "debug" sets the default, and the last such part
      // counts.
      if (auto level = parse_level(part)) {
        filter.default_level_ = *level;
        saw_default = true;
      } else if (valid_target(part)) {
        filter.add_directive(std::string(part), Level::trace);  // a bare target enables all of it
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level = parse_level(part.substr(eq + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    filter.add_directive(std::string(target), *level);
  }
  // A text of nothing but blanks and commas is refused, so from_env_or_default() uses its fallback
  // for an empty variable too.
  if (!saw_default && filter.directives_.empty()) return std::nullopt;
  if (!saw_default) filter.default_level_ = Level::off;  // only the named targets speak
  return filter;
}

Filter Filter::from_env_or_default(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable)) {
    if (auto parsed = parse(value)) return *parsed;
  }
  auto parsed = parse(fallback);
  return parsed ? *parsed : Filter{};
}

void Filter::add_directive(std::string target, Level level) {
  // A repeated target replaces its earlier level, so the later directive wins.
  std::erase_if(directives_, [&](const auto& d) { return d.first == target; });
  directives_.emplace_back(std::move(target), level);
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

bool Filter::enabled(Level level, std::string_view target) const {
  // off is the lowest number and would pass each comparison below.
  if (level == Level::off) return false;
  for (const auto& [prefix, max] : directives_) {
    // The match decides alone, even when stricter than the default: "info,server=error" silences
    // info from "server::db".
    if (target_matches(prefix, target)) return level <= max;
  }
  return level <= default_level_;
}

Level Filter::max_level() const {
  Level max = default_level_;
  for (const auto& d : directives_) max = std::max(max, d.second);
  return max;
}

}  // namespace zv::log
