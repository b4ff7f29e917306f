#pragma once
// A bounded in-memory cache whose entries live a fixed time after their last insert.
// Lookups never extend an entry's life; when full, the entry inserted longest ago goes first.
// Safe for concurrent use: every operation takes one short lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zv {

template <typename Key, typename Value, typename Hash = std::hash<Key>, typename Equal = std::equal_to<Key>>
class TtlCache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  struct Options {
    std::size_t capacity = 0;
    Clock::duration time_to_live{};
    NowFn now;  // empty: the steady clock; tests pass a hand-driven one
  };

  explicit TtlCache(Options options)
      : capacity_(options.capacity),
        ttl_(options.time_to_live),
        now_(options.now ? std::move(options.now) : NowFn([] { return Clock::now(); })) {}

  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  // A copy of the live entry, if any. An expired entry is removed on the way.
  std::optional<Value> get(const Key& key) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (expired(*it->second, now)) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    return it->second->value;
  }

  // Inserts or replaces; either way the entry's life starts again.
  void insert(Key key, Value value) {
    if (capacity_ == 0) return;
    const auto now = now_();
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    // Entries are kept in insertion order and share one lifetime, so the expired ones
    // are always at the front.
    while (!order_.empty() && expired(order_.front(), now)) pop_front();
    while (index_.size() >= capacity_) pop_front();
    order_.push_back(Entry{std::move(key), std::move(value), now + ttl_});
    auto last = std::prev(order_.end());
    index_.emplace(last->key, last);
  }

  // Returns whether a (possibly expired) entry was there.
  bool remove(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Entries held, expired ones not yet swept included.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    Key key;
    Value value;
    Clock::time_point expires_at;
  };
  using Order = std::list<Entry>;

  static bool expired(const Entry& entry, Clock::time_point now) { return now >= entry.expires_at; }

  void pop_front() {
    index_.erase(order_.front().key);
    order_.pop_front();
  }

  const std::size_t capacity_;
  const Clock::duration ttl_;
  const NowFn now_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<Key, typename Order::iterator, Hash, Equal> index_;
};

}  // namespace zv
