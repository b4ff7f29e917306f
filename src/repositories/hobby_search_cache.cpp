/*
 * Answers a prefix search from memory when it can. A search looks its key up, awaits the given
 * read on a miss, and keeps a shared copy only when the read succeeded and both key and answer fit
 * their bounds. A miss reserves nothing, so two searches missing on one key at once both read.
 */
#include "src/repositories/hobby_search_cache.hpp"

#include "lib/duration/duration.hpp"
#include "src/queries/rows.hpp"

namespace zv {

namespace {

bool keepable(const HobbySearchCache::Rows& rows) {
  if (rows.size() > HobbySearchCache::kMaxRows) return false;
  std::size_t bytes = 0;
  // The row structs count too, so a single name of 32768 bytes is already over the bound.
  for (const auto& row : rows) bytes += sizeof(row) + row.language_code.size() + row.name.size();
  return bytes <= HobbySearchCache::kMaxAnswerBytes;
}

}  // namespace

HobbySearchCache::Options HobbySearchCache::Options::from_config(const config::AppConfig& config) {
  const auto& c = config.hobby_search_cache_config;
  return {static_cast<std::size_t>(c.capacity), duration::capped<std::chrono::seconds>(c.time_to_live_secs), {}};
}

HobbySearchCache::HobbySearchCache(Options options)
    : answers_({options.capacity, options.time_to_live, std::move(options.now)}) {}

std::size_t HobbySearchCache::KeyHash::operator()(const Key& key) const {
  const std::size_t language = std::hash<std::string>{}(key.language_code);
  return language ^ (std::hash<std::string>{}(key.typed) + 0x9e3779b97f4a7c15ULL + (language << 6) + (language >> 2));
}

HobbySearchCache::Result HobbySearchCache::search(std::string language_code, std::string typed, Read read) {
  Key key{std::move(language_code), std::move(typed)};
  if (auto kept = answers_.get(key)) co_return Rows(**kept);
  auto rows = co_await read(key.language_code, key.typed);
  // The key is moved only now, after the read that borrowed its texts has finished.
  if (rows && key.keepable() && keepable(*rows))
    answers_.insert(std::move(key), std::make_shared<const Rows>(*rows));
  co_return rows;
}

}  // namespace zv
