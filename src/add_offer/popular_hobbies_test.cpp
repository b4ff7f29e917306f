#include "src/add_offer/popular_hobbies.hpp"

#include "lib/channel/async_mutex.hpp"
#include "lib/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;
using Clock = PopularHobbies::Clock;
using Rows = PopularHobbies::Rows;

HobbyTranslationRow row(int n, std::string name) {
  auto id = db::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
  return {*id, "en", std::move(name), 0};
}

Rows rows(int count) {
  Rows out;
  for (int n = 1; n <= count; ++n) out.push_back(row(n, fmt::format("Hobby {}", n)));
  return out;
}

// A database stand-in: answers the rows it holds or fails, counts its reads, and takes a
// millisecond per read so that views arriving meanwhile meet a read in flight. While `held`,
// a read also waits until the test lets go of the gate.
struct Names {
  Rows rows;
  bool fails = false;
  bool held = false;
  channel::AsyncMutex gate;
  int reads = 0;
  std::vector<std::string> languages;

  PopularHobbies::ReadNames reader() {
    return [this](std::string language) -> HobbyTranslationResult<Rows> {
      ++reads;
      languages.push_back(language);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      if (held) co_await gate.lock();
      if (fails) co_return std::unexpected(HobbyTranslationRepositoryError::database({db::DbError::Kind::Closed, "gone"}));
      co_return rows;
    };
  }
};

class PopularHobbiesTest : public ::testing::Test {
 protected:
  std::shared_ptr<PopularHobbies> make(std::chrono::seconds interval = std::chrono::seconds(60)) {
    return std::make_shared<PopularHobbies>(names_.reader(),
                                            PopularHobbies::Options{interval, [this] { return now_; }, refresh_});
  }

  using Pick = std::expected<std::vector<PopularHobby>, HobbyTranslationRepositoryError>;

  // Runs the picks, all started at once, to the end.
  std::vector<Pick> run(PopularHobbies& hobbies, int views, std::size_t count = 5, std::string language = "en") {
    auto out = start(hobbies, views, count, language);
    io_.restart();
    io_.run();
    return *out;
  }

  // Runs the picks only as far as they go without waiting for any timer or read: a view that
  // waits for a read is missing from the answers.
  std::vector<Pick> run_ready(PopularHobbies& hobbies, int views) {
    auto out = start(hobbies, views, 5, "en");
    io_.restart();
    while (io_.poll() > 0) {
    }
    return *out;
  }

  std::shared_ptr<std::vector<Pick>> start(PopularHobbies& hobbies, int views, std::size_t count,
                                           std::string language) {
    auto out = std::make_shared<std::vector<Pick>>();
    for (int i = 0; i < views; ++i) {
      asio::co_spawn(
          io_,
          [&hobbies, out, count, language]() -> asio::awaitable<void> {
            out->push_back(co_await hobbies.pick(language, count));
          },
          asio::detached);
    }
    return out;
  }

  Names names_;
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
  // After the names: a read still parked when the test ends goes with the context.
  asio::io_context io_;
  asio::any_io_executor refresh_ = io_.get_executor();
};

TEST_F(PopularHobbiesTest, ViewsWithinTheIntervalShareOneReadAndALaterViewReadsAgain) {
  names_.rows = rows(20);
  auto hobbies = make();
  // A crowd of first views: one read, every view answered from it.
  auto first = run(*hobbies, 16);
  EXPECT_EQ(names_.reads, 1);
  EXPECT_EQ(names_.languages, std::vector<std::string>{"en"});
  ASSERT_EQ(first.size(), 16u);
  for (const auto& pick : first) {
    ASSERT_TRUE(pick.has_value());
    EXPECT_EQ(pick->size(), 5u);
  }
  now_ += std::chrono::seconds(59);
  run(*hobbies, 3);
  EXPECT_EQ(names_.reads, 1);
  // Once the interval has passed the names are read again: the view that finds them due is
  // answered from the kept ones, and a new name shows up after the read.
  names_.rows = {row(99, "Kite flying")};
  now_ += std::chrono::seconds(1);
  auto due = run(*hobbies, 1);
  EXPECT_EQ(names_.reads, 2);
  ASSERT_TRUE(due[0].has_value());
  EXPECT_EQ(due[0]->size(), 5u);
  auto later = run(*hobbies, 1);
  EXPECT_EQ(names_.reads, 2);
  ASSERT_TRUE(later[0].has_value());
  EXPECT_EQ(later[0]->size(), 1u);
  EXPECT_EQ(later[0]->at(0).name, "Kite flying");
  // Each language keeps its own names.
  run(*hobbies, 1, 5, "es");
  EXPECT_EQ(names_.reads, 3);
  EXPECT_EQ(names_.languages.back(), "es");
}

TEST_F(PopularHobbiesTest, ViewsThatFindTheNamesDueAreAnsweredFromThemWhileTheRefreshIsHeld) {
  names_.rows = rows(20);
  auto hobbies = make();
  ASSERT_TRUE(run(*hobbies, 1).at(0).has_value());
  std::optional<channel::AsyncMutex::Guard> holding;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { holding.emplace(co_await names_.gate.lock()); }, asio::detached);
  io_.run();
  names_.held = true;
  names_.rows = {row(99, "Kite flying")};
  now_ += std::chrono::minutes(1);
  // The refresh the first of them starts cannot finish, yet every view is answered.
  auto held = run_ready(*hobbies, 6);
  ASSERT_EQ(held.size(), 6u);
  for (const auto& pick : held) {
    ASSERT_TRUE(pick.has_value());
    EXPECT_EQ(pick->size(), 5u);
    for (const auto& hobby : *pick) EXPECT_NE(hobby.name, "Kite flying");
  }
  EXPECT_EQ(names_.reads, 2);  // one refresh for all of them
  holding.reset();
  run(*hobbies, 0);
  auto after = run(*hobbies, 1);
  ASSERT_TRUE(after.at(0).has_value());
  ASSERT_EQ(after[0]->size(), 1u);
  EXPECT_EQ(after[0]->at(0).name, "Kite flying");
  EXPECT_EQ(names_.reads, 2);
}

TEST_F(PopularHobbiesTest, AFailedFirstReadFailsTheViewAndAFailedRefreshKeepsTheNames) {
  names_.rows = rows(3);
  names_.fails = true;
  auto hobbies = make();
  // A crowd of first views while the database fails: one read, its failure for all of them,
  // not a read after another for each view that waited.
  auto failed = run(*hobbies, 8);
  EXPECT_EQ(names_.reads, 1);
  ASSERT_EQ(failed.size(), 8u);
  for (const auto& pick : failed) {
    ASSERT_FALSE(pick.has_value());
    EXPECT_EQ(pick.error().display(), "Database error: gone");
  }
  // Nothing was kept, so the next view reads again and succeeds.
  names_.fails = false;
  auto ok = run(*hobbies, 1);
  ASSERT_TRUE(ok[0].has_value());
  EXPECT_EQ(ok[0]->size(), 3u);
  EXPECT_EQ(names_.reads, 2);

  names_.fails = true;
  now_ += std::chrono::minutes(2);
  log::ScopedCapture capture("warn");
  auto kept = run(*hobbies, 1);
  ASSERT_TRUE(kept[0].has_value());
  EXPECT_EQ(kept[0]->size(), 3u);
  EXPECT_EQ(names_.reads, 3);
  EXPECT_EQ(capture.sink().messages(),
            std::vector<std::string>{"Keeping the 3 popular hobby names of en: reading them again failed: "
                                     "Database error: gone"});
  // The failure is not tried again on every view: the next try is an interval later.
  run(*hobbies, 2);
  EXPECT_EQ(names_.reads, 3);
}

TEST_F(PopularHobbiesTest, APickIsDistinctRandomAndDropsNamesWithoutALink) {
  names_.rows = rows(10);
  names_.rows[3].name = "!!!";  // no slug, so no link
  auto hobbies = make();
  std::set<std::string> seen;
  std::set<std::string> first_places;
  bool some_pick_dropped = false;
  for (const auto& pick : run(*hobbies, 300)) {
    ASSERT_TRUE(pick.has_value());
    std::set<std::string> distinct;
    for (const auto& hobby : *pick) {
      distinct.insert(hobby.name);
      EXPECT_TRUE(hobby.url.starts_with("/en/hobbies/")) << hobby.url;
    }
    EXPECT_EQ(distinct.size(), pick->size());
    some_pick_dropped = some_pick_dropped || pick->size() == 4;
    EXPECT_GE(pick->size(), 4u);
    seen.insert(distinct.begin(), distinct.end());
    first_places.insert(pick->front().name);
  }
  EXPECT_EQ(names_.reads, 1);
  EXPECT_TRUE(some_pick_dropped);
  EXPECT_EQ(seen.size(), 9u);          // every linkable name turns up
  EXPECT_EQ(first_places.size(), 9u);  // in every place of the list
  EXPECT_FALSE(seen.contains("!!!"));
}

TEST(RandomDistinctIndices, GivesCountIndicesBelowSizeOrAllOfThem) {
  struct Case {
    std::size_t size, count, expected;
  };
  for (const auto& c : {Case{0, 5, 0}, Case{3, 5, 3}, Case{5, 5, 5}, Case{100000, 5, 5}, Case{7, 0, 0}}) {
    auto picked = random_distinct_indices(c.size, c.count);
    EXPECT_EQ(picked.size(), c.expected) << c.size;
    std::set<std::size_t> distinct(picked.begin(), picked.end());
    EXPECT_EQ(distinct.size(), picked.size()) << c.size;
    EXPECT_TRUE(std::all_of(picked.begin(), picked.end(), [&](std::size_t i) { return i < c.size; })) << c.size;
  }
}

}  // namespace
}  // namespace zv::add_offer
