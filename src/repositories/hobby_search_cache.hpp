#pragma once
// The hobby prefix search's answers, kept per process for a short while by (language, typed
// text). On a large catalogue the statement is planned afresh for every call, since the index
// range depends on the typed prefix, while people type the same few prefixes over and over.
// Only short answers for short texts are kept, so the cache's memory has a fixed bound.

#include "lib/ttl_cache/ttl_cache.hpp"
#include "src/core/config/app_config.hpp"
#include "src/repositories/repository_error.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zv {

namespace queries {
struct HobbyTranslationKeyRow;
}

class HobbySearchCache {
 public:
  using Rows = std::vector<queries::HobbyTranslationKeyRow>;
  using Result = repo::RepoResult<Rows, repo::HobbyTranslationRepositoryError>;
  // The search itself: the statement in production.
  using Read = std::function<Result(const std::string& language_code, const std::string& typed)>;
  using Clock = std::chrono::steady_clock;

  // Bounds of what one kept answer may hold; a longer one is read every time.
  static constexpr std::size_t kMaxRows = 200;
  static constexpr std::size_t kMaxAnswerBytes = 32 * 1024;
  static constexpr std::size_t kMaxKeyBytes = 256;

  struct Options {
    std::size_t capacity = 2048;
    Clock::duration time_to_live = std::chrono::minutes(1);
    std::function<Clock::time_point()> now;  // empty: the steady clock; tests pass a hand-driven one
    static Options from_config(const config::AppConfig& config);
  };

  explicit HobbySearchCache(Options options);

  // The kept answer for exactly this language and text while it lives; otherwise `read`'s,
  // kept when it succeeded and is within the bounds. A failure is never kept.
  Result search(std::string language_code, std::string typed, Read read);

  std::size_t size() const { return answers_.size(); }

  // What an answer is kept under; callers that keep their own form of the answers use it too.
  struct Key {
    std::string language_code;
    std::string typed;
    bool operator==(const Key&) const = default;
    bool keepable() const { return language_code.size() + typed.size() <= kMaxKeyBytes; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

 private:

  TtlCache<Key, std::shared_ptr<const Rows>, KeyHash> answers_;
};

}  // namespace zv
