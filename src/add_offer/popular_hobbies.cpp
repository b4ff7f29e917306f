/*
 * Answers a view with a random few of a language's hobby links out of a list kept in memory.
 * `pick` takes a snapshot of the language's entry under its mutex; with names it picks at once and
 * at most starts a detached refresh, without names it queues on `first_read` and reads. Both ways
 * lead to `refresh`, which reads the rows, has the links made on the refresh executor and then
 * swaps in a new list. A published list never changes, so views still holding the old one need no
 * lock.
 */
#include "src/add_offer/popular_hobbies.hpp"

#include "lib/duration/duration.hpp"
#include "lib/log/log.hpp"
#include "src/core/page_url/location.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "server::add_offer::popular_hobbies";

// One engine per thread, so drawing needs no lock. Use the reference up before any co_await: a
// coroutine may resume on another thread.
std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

db::Uuid random_key() {
  db::Uuid key;
  auto& engine = random_engine();
  // The distribution draws `unsigned` because the standard does not allow it for 8-bit types.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  for (auto& b : key.bytes) b = static_cast<std::uint8_t>(byte(engine));
  return key;
}

}  // namespace

std::vector<std::size_t> random_distinct_indices(std::size_t size, std::size_t count) {
  // Also keeps `size - count` below from wrapping around: size 3 and count 5 give 3 indices, and
  // size 0 gives none.
  count = std::min(count, size);
  auto& engine = random_engine();
  // Floyd's sampling: every set of `count` indices is equally likely; the shuffle then makes
  // every order equally likely.
  std::vector<std::size_t> picked;
  picked.reserve(count);
  // Size 10 and count 3 run j over 7, 8, 9. Draws of 4, 4, 2 give 4, then 8 because 4 is taken,
  // then 2. The fallback j cannot be taken already, since earlier rounds stayed below it.
  for (std::size_t j = size - count; j < size; ++j) {
    const std::size_t t = std::uniform_int_distribution<std::size_t>(0, j)(engine);
    picked.push_back(std::find(picked.begin(), picked.end(), t) == picked.end() ? t : j);
  }
  // Unshuffled, the order would be biased: in the example above index 9 could only come last.
  std::shuffle(picked.begin(), picked.end(), engine);
  return picked;
}

PopularHobbies::Options PopularHobbies::Options::from_config(const config::AppConfig& config,
                                                             asio::any_io_executor refresh_executor) {
  return {duration::capped<std::chrono::seconds>(config.popular_hobbies_config.refresh_interval_secs), {},
          std::move(refresh_executor)};
}

PopularHobbies::PopularHobbies(ReadNames read, Options options)
    : read_(std::move(read)),
      interval_(options.refresh_interval),
      now_(options.now ? std::move(options.now) : std::function<Clock::time_point()>([] { return Clock::now(); })),
      refresh_executor_(std::move(options.refresh_executor)) {
  // Checks the member because the option has been moved from. Without this the mistake would
  // surface only when the first links are made.
  if (!refresh_executor_) throw std::invalid_argument("the popular hobbies need an executor to refresh on");
}

std::shared_ptr<PopularHobbies> PopularHobbies::over(
    std::shared_ptr<const HobbyTranslationRepository> hobby_translations, Options options) {
  return std::make_shared<PopularHobbies>(
      [hobby_translations = std::move(hobby_translations)](std::string language_code) {
        // The key is drawn anew on each call, so every refresh samples from another starting
        // point.
        return hobby_translations->sample_hobby_translations(std::move(language_code), random_key(),
                                                             kPopularHobbySample);
      },
      std::move(options));
}

// The reference outlives the lock: an entry sits behind its own pointer and is never removed, so
// it lives as long as this object.
PopularHobbies::Language& PopularHobbies::language(const std::string& code) {
  std::lock_guard lock(languages_mutex_);
  auto& slot = languages_[code];
  if (!slot) slot = std::make_unique<Language>();
  return *slot;
}

PopularHobbies::Kept PopularHobbies::kept(Language& language) const {
  const auto now = now_();
  std::lock_guard lock(language.mutex);
  if (!language.names) return {nullptr, false, language.reads, language.failure};
  // Strictly less: with an interval of 60 seconds, names are due at exactly 60.
  return {language.names, now < language.read_due, language.reads, std::nullopt};
}

void PopularHobbies::refresh_in_background(asio::any_io_executor executor, Language& language,
                                           const std::string& code) {
  {
    // Test and set under one lock, so of several views that find the names due just one starts a
    // refresh.
    std::lock_guard lock(language.mutex);
    if (language.refreshing) return;
    language.refreshing = true;
  }
  // The coroutine owns a share of this object, which keeps `language` valid after the view has
  // ended. It also means the object must be held by a shared_ptr.
  asio::co_spawn(executor, refresh_kept(shared_from_this(), language, code), asio::detached);
}

asio::awaitable<void> PopularHobbies::refresh_kept(std::shared_ptr<PopularHobbies> self, Language& language,
                                                   std::string code) {
  co_await self->refresh(language, std::move(code));
}

asio::awaitable<std::shared_ptr<const PopularHobbies::Names>> PopularHobbies::linked(Rows rows, std::string code) {
  // On the refresh executor: a few thousand links take milliseconds, which no request on an I/O
  // thread should wait for. The read itself only waits, so it stays on the caller's thread, and
  // nothing on the refresh executor waits on a socket that may close before it.
  auto making = links(std::move(rows), std::move(code));
  // The links coroutine does not start until it is spawned here, so its work runs on the refresh
  // executor; the caller then resumes on its own.
  co_return co_await asio::co_spawn(refresh_executor_, std::move(making), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<const PopularHobbies::Names>> PopularHobbies::links(Rows rows, std::string code) {
  auto names = std::make_shared<Names>();
  names->reserve(rows.size());
  for (const auto& row : rows) {
    auto link = page_url::hobby_page_url(row.hobby_id.to_string(), code, row.name);
    // A row without a link keeps an empty slot, so it can still be drawn: a pick of 5 that hits
    // one returns 4.
    if (link) names->push_back(PopularHobby{std::move(link->first), std::move(link->second)});
    else names->push_back(std::nullopt);
  }
  co_return names;
}

HobbyTranslationResult<std::shared_ptr<const PopularHobbies::Names>> PopularHobbies::refresh(Language& language,
                                                                                              std::string code) {
  auto rows = co_await read_(code);
  // Counted from the end of the read, so a slow read does not eat into the interval.
  const auto due = now_() + interval_;
  if (!rows) {
    std::shared_ptr<const Names> names;
    {
      std::lock_guard lock(language.mutex);
      ++language.reads;
      language.refreshing = false;
      if (!language.names) {
        // Copied before the move below: the views waiting in `pick` get this copy.
        language.failure = rows.error();
        co_return std::unexpected(std::move(rows.error()));
      }
      // A failed refresh moves the due time as well, otherwise every following view would start
      // another read.
      language.read_due = due;
      names = language.names;
    }
    // Logged outside the lock: a warning waits for the console, the views must not.
    log::warn(kTarget, "Keeping the {} popular hobby names of {}: reading them again failed: {}", names->size(),
              code, rows.error().display());
    co_return names;
  }
  // The links are made once here, not per view.
  auto kept_names = co_await linked(std::move(*rows), code);
  // Taken after the last co_await: a std::mutex must be released by the thread that locked it.
  std::lock_guard lock(language.mutex);
  ++language.reads;
  language.refreshing = false;
  language.failure.reset();
  language.names = kept_names;
  language.read_due = due;
  co_return kept_names;
}

HobbyTranslationResult<std::vector<PopularHobby>> PopularHobbies::pick(std::string language_code, std::size_t count) {
  Language& entry = language(language_code);
  const Kept first = kept(entry);
  auto names = first.names;
  if (names) {
    // Kept names are picked from while newer ones are read.
    if (!first.fresh) {
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      refresh_in_background(here, entry, language_code);
    }
  } else {
    auto guard = co_await entry.first_read.lock();
    // Looks again, since an earlier holder of the lock may have read meanwhile. With eight first
    // views and a failing database, the first raises `reads` from 0 to 1; the other seven came
    // with 0, see 1 and return its failure. A view arriving later starts with 1 and reads again.
    auto again = kept(entry);
    names = again.names;
    // A first read that failed while this view waited is its answer too: in an outage the
    // waiting views must not each try in turn, one time limit after another.
    if (!names && again.reads != first.reads && again.failure) co_return std::unexpected(std::move(*again.failure));
    if (!names) {
      auto read = co_await refresh(entry, language_code);
      if (!read) co_return std::unexpected(std::move(read.error()));
      names = std::move(*read);
    }
  }
  std::vector<PopularHobby> out;
  // Copies, because the list is shared with other views.
  for (const std::size_t i : random_distinct_indices(names->size(), count))
    if ((*names)[i]) out.push_back(*(*names)[i]);
  co_return out;
}

}  // namespace zv::add_offer
