#include "src/repositories/hobby_search_cache.hpp"

#include "src/queries/rows.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

namespace zv {
namespace {

namespace asio = boost::asio;
using Rows = HobbySearchCache::Rows;
using Clock = HobbySearchCache::Clock;
using Answer = std::expected<Rows, repo::HobbyTranslationRepositoryError>;

queries::HobbyTranslationKeyRow row(std::string language, std::string name) {
  return {*db::Uuid::parse("00000000-0000-4000-8000-000000000001"), std::move(language), std::move(name)};
}

// A database stand-in: counts its reads and names its one row after the search and the read's
// number, so an answer shows which read it came from. `rows` answers that many rows instead,
// `name_bytes` long each.
struct Table {
  int reads = 0;
  bool fails = false;
  std::optional<std::size_t> rows;
  std::size_t name_bytes = 0;

  HobbySearchCache::Read reader() {
    return [this](const std::string& language, const std::string& typed) -> HobbySearchCache::Result {
      ++reads;
      if (fails) co_return std::unexpected(repo::HobbyTranslationRepositoryError::database({db::DbError::Kind::Closed, "gone"}));
      if (!rows) co_return Rows{row(language, fmt::format("{}|{}|{}", language, typed, reads))};
      co_return Rows(*rows, row(language, std::string(name_bytes, 'x')));
    };
  }
};

class HobbySearchCacheTest : public ::testing::Test {
 protected:
  HobbySearchCache make(std::size_t capacity = 16) {
    return HobbySearchCache({capacity, std::chrono::seconds(60), [this] { return now_; }});
  }

  Answer search(HobbySearchCache& cache, std::string language, std::string typed) {
    std::optional<Answer> out;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out = co_await cache.search(std::move(language), std::move(typed), table_.reader());
        },
        asio::detached);
    io.run();
    return std::move(*out);
  }

  // The name of the one row answered, "" when the answer is not one row.
  std::string name_of(HobbySearchCache& cache, std::string language, std::string typed) {
    auto answer = search(cache, std::move(language), std::move(typed));
    EXPECT_TRUE(answer);
    return answer && answer->size() == 1 ? answer->front().name : "";
  }

  Table table_;
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
};

// Each search in turn, the clock moved first: the answer names the read it came from.
TEST_F(HobbySearchCacheTest, KeepsEachLanguageAndTextApartUntilTheTimeToLive) {
  auto cache = make();
  struct Case {
    int seconds_later;
    std::string language, typed, answer;
  };
  const Case cases[] = {
      {0, "en", "Ch", "en|Ch|1"},
      {0, "en", "Ch", "en|Ch|1"},   // kept
      {0, "uk", "Ch", "uk|Ch|2"},   // another language
      {0, "en", "ch", "en|ch|3"},   // the text exactly as typed
      {0, "en", "Ch ", "en|Ch |4"},
      {0, "e", "nCh", "e|nCh|5"},   // not the same as ("en", "Ch") run together
      {0, "en", "%", "en|%|6"},
      {59, "en", "Ch", "en|Ch|1"},  // still alive
      {1, "en", "Ch", "en|Ch|7"},   // a minute after it was read: read again
      {30, "en", "Ch", "en|Ch|7"},
      {0, "uk", "Ch", "uk|Ch|8"},
  };
  for (const auto& c : cases) {
    now_ += std::chrono::seconds(c.seconds_later);
    EXPECT_EQ(name_of(cache, c.language, c.typed), c.answer) << c.language << " " << c.typed;
  }
  EXPECT_EQ(table_.reads, 8);
}

TEST_F(HobbySearchCacheTest, AFailureIsNeverKept) {
  auto cache = make();
  table_.fails = true;
  EXPECT_FALSE(search(cache, "en", "Ch"));
  EXPECT_FALSE(search(cache, "en", "Ch"));
  table_.fails = false;
  EXPECT_EQ(name_of(cache, "en", "Ch"), "en|Ch|3");
  table_.fails = true;
  EXPECT_EQ(name_of(cache, "en", "Ch"), "en|Ch|3");
  EXPECT_EQ(table_.reads, 3);
  EXPECT_EQ(cache.size(), 1u);
}

// Long answers and long texts are read every time, so the memory kept has a fixed bound.
TEST_F(HobbySearchCacheTest, KeepsOnlyShortAnswersForShortTexts) {
  struct Case {
    std::string name;
    std::size_t rows, name_bytes, typed_bytes;
    bool kept;
  };
  const std::size_t key_room = HobbySearchCache::kMaxKeyBytes - 2;  // "en"
  const Case cases[] = {
      {"200 short names", 200, 20, 2, true},
      {"201 short names", 201, 20, 2, false},
      {"one name of the answer's bound", 1, HobbySearchCache::kMaxAnswerBytes, 2, false},
      {"200 names of 100 bytes", 200, 100, 2, false},
      {"a text of the key's bound", 1, 5, key_room, true},
      {"a text past the key's bound", 1, 5, key_room + 1, false},
      {"no rows", 0, 0, 2, true},
  };
  for (const auto& c : cases) {
    auto cache = make();
    table_ = Table{.rows = c.rows, .name_bytes = c.name_bytes};
    const std::string typed(c.typed_bytes, 'C');
    for (int i = 0; i < 2; ++i) {
      auto answer = search(cache, "en", typed);
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->size(), c.rows) << c.name;
    }
    EXPECT_EQ(table_.reads, c.kept ? 1 : 2) << c.name;
  }
}

TEST_F(HobbySearchCacheTest, TheOldestAnswerMakesRoom) {
  auto cache = make(2);
  EXPECT_EQ(name_of(cache, "en", "Aa"), "en|Aa|1");
  EXPECT_EQ(name_of(cache, "en", "Bb"), "en|Bb|2");
  EXPECT_EQ(name_of(cache, "en", "Cc"), "en|Cc|3");
  EXPECT_EQ(name_of(cache, "en", "Bb"), "en|Bb|2");
  EXPECT_EQ(name_of(cache, "en", "Aa"), "en|Aa|4");
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace zv
