#pragma once
// The popular hobbies of the wizard's first step: a few names of the page's language, picked at
// random for every view from the language's names that this process keeps. Those are read (all
// of them, in the database's random order) on first use and again at most once per refresh
// interval, so a view costs the database nothing however large the catalogue grows.

#include "lib/channel/async_mutex.hpp"
#include "src/core/config/app_config.hpp"
#include "src/repositories/hobby_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv::add_offer {

struct PopularHobby {
  std::string url;
  std::string name;
  bool operator==(const PopularHobby&) const = default;
};

class PopularHobbies {
 public:
  using Clock = std::chrono::steady_clock;
  using Rows = std::vector<HobbyTranslationRow>;
  // Every name of a language; the repository's random read in production.
  using ReadNames = std::function<HobbyTranslationResult<Rows>(std::string language_code)>;

  struct Options {
    Clock::duration refresh_interval = std::chrono::minutes(1);
    std::function<Clock::time_point()> now;  // empty: the steady clock; tests pass a hand-driven one
    static Options from_config(const config::AppConfig& config);
  };

  PopularHobbies(ReadNames read, Options options);
  // Reads through the repository's random statement with no effective limit.
  static std::shared_ptr<PopularHobbies> over(std::shared_ptr<HobbyTranslationRepository> names, Options options);

  // Up to `count` distinct names of the language in random order, each a link; a name that
  // gives no link is dropped after the pick, as a row without one always was. Fails only when
  // the language's names have never been read and reading them fails; a failed refresh keeps
  // the names read before (logged) and tries again an interval later.
  HobbyTranslationResult<std::vector<PopularHobby>> pick(std::string language_code, std::size_t count);

 private:
  using Names = std::vector<std::optional<PopularHobby>>;
  struct Language {
    channel::AsyncMutex reading;  // one read at a time per language
    std::mutex mutex;             // guards the four below
    std::shared_ptr<const Names> names;
    Clock::time_point read_due{};
    std::uint64_t reads = 0;  // reads finished, failed or not
    std::optional<HobbyTranslationRepositoryError> failure;  // the last read's, while no names are kept
  };
  struct Kept {
    std::shared_ptr<const Names> names;
    bool fresh = false;
    std::uint64_t reads = 0;
    std::optional<HobbyTranslationRepositoryError> failure;  // only when there are no names
  };

  Language& language(const std::string& code);
  Kept kept(Language& language) const;
  HobbyTranslationResult<std::shared_ptr<const Names>> refresh(Language& language, const std::string& code);

  ReadNames read_;
  Clock::duration interval_;
  std::function<Clock::time_point()> now_;
  std::mutex languages_mutex_;
  std::map<std::string, std::unique_ptr<Language>> languages_;
};

// `count` distinct indices below `size` (all of them when there are fewer) in random order, in
// time that depends on `count` only.
std::vector<std::size_t> random_distinct_indices(std::size_t size, std::size_t count);

}  // namespace zv::add_offer
