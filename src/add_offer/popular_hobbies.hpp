#pragma once
// The popular hobbies of the wizard's first step: a few names of the page's language, picked at
// random for every view from a sample of the language's names that this process keeps. The
// sample (a few thousand names from a random hobby id on) is read on first use and again once
// per refresh interval in the background, its links made on the refresh executor, so a view
// costs the database nothing and waits for no refresh, however large the catalogue grows.

#include "lib/channel/async_mutex.hpp"
#include "src/core/config/app_config.hpp"
#include "src/repositories/hobby_repository.hpp"

#include <boost/asio/any_io_executor.hpp>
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

// How many names of a language a process keeps to pick from.
inline constexpr std::size_t kPopularHobbySample = 2000;

class PopularHobbies : public std::enable_shared_from_this<PopularHobbies> {
 public:
  using Clock = std::chrono::steady_clock;
  using Rows = std::vector<HobbyTranslationRow>;
  // A bounded sample of a language's names; the repository's sample in production.
  using ReadNames = std::function<HobbyTranslationResult<Rows>(std::string language_code)>;

  struct Options {
    Clock::duration refresh_interval = std::chrono::minutes(1);
    std::function<Clock::time_point()> now;  // empty: the steady clock; tests pass a hand-driven one
    // Where the names' links are made: the blocking pool, not an I/O thread.
    boost::asio::any_io_executor refresh_executor;
    static Options from_config(const config::AppConfig& config, boost::asio::any_io_executor refresh_executor);
  };

  // Throws std::invalid_argument without a refresh executor.
  PopularHobbies(ReadNames read, Options options);
  // Reads samples of kPopularHobbySample names from a random hobby id on.
  static std::shared_ptr<PopularHobbies> over(std::shared_ptr<const HobbyTranslationRepository> hobby_translations,
                                              Options options);

  // Up to `count` distinct names of the language in random order, each a link; a name that
  // gives no link is dropped after the pick, as a row without one always was. Fails only when
  // the language's names have never been read and reading them fails. Names older than the
  // interval are still picked from while a refresh reads new ones; a failed refresh keeps them
  // (logged) and tries again an interval later.
  HobbyTranslationResult<std::vector<PopularHobby>> pick(std::string language_code, std::size_t count);

 private:
  using Names = std::vector<std::optional<PopularHobby>>;
  struct Language {
    channel::AsyncMutex first_read;  // views wait for a first read, one at a time
    std::mutex mutex;                // guards the five below
    std::shared_ptr<const Names> names;
    Clock::time_point read_due{};
    bool refreshing = false;  // a refresh of kept names is in flight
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
  void refresh_in_background(boost::asio::any_io_executor executor, Language& language, const std::string& code);
  HobbyTranslationResult<std::shared_ptr<const Names>> refresh(Language& language, std::string code);
  // Coroutines with parameters, not lambdas with captures: g++ 12 destroys the callable handed
  // through co_spawn twice.
  static boost::asio::awaitable<void> refresh_kept(std::shared_ptr<PopularHobbies> self, Language& language,
                                                   std::string code);
  boost::asio::awaitable<std::shared_ptr<const Names>> linked(Rows rows, std::string code);
  static boost::asio::awaitable<std::shared_ptr<const Names>> links(Rows rows, std::string code);

  ReadNames read_;
  Clock::duration interval_;
  std::function<Clock::time_point()> now_;
  boost::asio::any_io_executor refresh_executor_;
  std::mutex languages_mutex_;
  std::map<std::string, std::unique_ptr<Language>> languages_;
};

// `count` distinct indices below `size` (all of them when there are fewer) in random order, in
// time that depends on `count` only.
std::vector<std::size_t> random_distinct_indices(std::size_t size, std::size_t count);

}  // namespace zv::add_offer
