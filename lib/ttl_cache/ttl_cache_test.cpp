/*
 * Checks expiry, eviction order, removal and shared use of the cache. The single-threaded tests
 * read time from a clock that moves only when the test adds to it, so a sixty second life is
 * checked to the second without sleeping. The last test runs on the real steady clock and has
 * eight threads share one cache, checking the size bound and that a key never yields another key's
 * value.
 */
#include "lib/ttl_cache/ttl_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Cache = zv::TtlCache<std::string, int>;

// A clock the test moves by hand.
struct ManualClock {
  Cache::Clock::time_point now{};
  Cache::NowFn fn() {
    // The lambda holds this object's address, so the clock must outlive the cache and stay where
    // it is.
    return [this] { return now; };
  }
};

Cache make(ManualClock& clock, std::size_t capacity, Cache::Clock::duration ttl = 60s) {
  // The cache can be neither copied nor moved; returning it works because the unnamed result is
  // built directly in the caller's variable.
  return Cache(Cache::Options{capacity, ttl, clock.fn()});
}

TEST(TtlCache, EntryLivesItsTimeFromInsertNotFromLookup) {
  ManualClock clock;
  auto cache = make(clock, 10);
  cache.insert("a", 1);
  clock.now += 59s;
  EXPECT_EQ(cache.get("a"), 1);  // a lookup must not extend the entry
  // 59 s + 1 s equals the lifetime, and an entry counts as expired from that very instant on.
  clock.now += 1s;
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(TtlCache, ReinsertReplacesValueAndRestartsLife) {
  ManualClock clock;
  auto cache = make(clock, 10);
  cache.insert("a", 1);
  clock.now += 40s;
  cache.insert("a", 2);
  clock.now += 40s;  // 80 s after the first insert, 40 s after the second
  EXPECT_EQ(cache.get("a"), 2);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(TtlCache, CapacityEvictsOldestInsertAndReinsertCountsAsNew) {
  struct Case {
    const char* name;
    std::vector<std::string> inserts;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Every row runs with capacity 2. In the second, reinserting a leaves the order b, a, so c
  // pushes out b.
  const std::vector<Case> cases = {
      {"third evicts first", {"a", "b", "c"}, {"b", "c"}, {"a"}},
      {"reinsert moves to back", {"a", "b", "a", "c"}, {"a", "c"}, {"b"}},
      {"same key never grows", {"a", "a", "a"}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto cache = make(clock, 2);
    int v = 0;
    for (const auto& k : c.inserts) cache.insert(k, ++v);
    EXPECT_LE(cache.size(), 2u);
    for (const auto& k : c.present) EXPECT_TRUE(cache.get(k).has_value()) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(cache.get(k).has_value()) << k;
  }
}

TEST(TtlCache, ExpiredEntriesMakeRoomBeforeLiveOnesAreEvicted) {
  ManualClock clock;
  auto cache = make(clock, 2);
  cache.insert("old", 1);
  clock.now += 30s;
  cache.insert("young", 2);
  clock.now += 30s;  // "old" has just expired
  cache.insert("new", 3);
  EXPECT_EQ(cache.get("young"), 2);
  EXPECT_EQ(cache.get("new"), 3);
  EXPECT_EQ(cache.get("old"), std::nullopt);
}

TEST(TtlCache, CapacityZeroCachesNothing) {
  ManualClock clock;
  auto cache = make(clock, 0);
  cache.insert("a", 1);
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(TtlCache, RemoveDropsEntry) {
  ManualClock clock;
  auto cache = make(clock, 4);
  cache.insert("a", 1);
  EXPECT_TRUE(cache.remove("a"));
  EXPECT_FALSE(cache.remove("a"));
  EXPECT_EQ(cache.get("a"), std::nullopt);
  cache.insert("a", 2);  // a removed key can come back with a fresh insert
  EXPECT_EQ(cache.get("a"), 2);
}

TEST(TtlCache, ConcurrentUseKeepsBoundAndValues) {
  Cache cache(Cache::Options{64, 1h, {}});
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // 200 possible keys against 64 places force evictions, and since the stored value is the
        // key's number, a mixed-up entry shows.
        const int k = (i * 7 + t) % 200;
        const auto key = std::to_string(k);
        switch (i % 3) {
          case 0: cache.insert(key, k); break;
          case 1:
            if (auto v = cache.get(key); v && *v != k) bad = true;
            break;
          default: cache.remove(key);
        }
        if (cache.size() > 64) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
