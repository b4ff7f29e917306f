#include "lib/channel/async_budget.hpp"
#include "lib/channel/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using zv::channel::AsyncBudget;

// Holds its units until `release` is set, noting when it got them.
struct Claim {
  std::size_t units;
  bool granted = false;
  bool release = false;
  bool done = false;
};

void spawn_claim(asio::io_context& io, AsyncBudget& budget, Claim& claim, std::vector<std::size_t>* order = nullptr,
                 asio::cancellation_signal* cancel = nullptr) {
  auto body = [&io, &budget, &claim, order]() -> asio::awaitable<void> {
    auto grant = co_await budget.acquire(claim.units);
    claim.granted = true;
    if (order) order->push_back(claim.units);
    while (!claim.release) co_await asio::post(io, asio::use_awaitable);
    claim.done = true;
  };
  if (cancel) asio::co_spawn(io, body, asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  else asio::co_spawn(io, body, asio::detached);
}

// Runs ready handlers one at a time until `until` holds (a holder posts itself again and
// again, so the queue is never empty); every step is driven by what the budget shows.
template <typename F>
bool run_until(asio::io_context& io, F until) {
  for (int i = 0; i < 100000 && !until(); ++i) {
    io.restart();
    io.poll_one();
  }
  return until();
}

// Claims of mixed sizes from several threads: what is held never exceeds the budget, every
// claim is granted, and all units come back.
TEST(AsyncBudget, HeldUnitsNeverExceedTheBudgetAcrossThreads) {
  asio::io_context io;
  AsyncBudget budget(10);
  std::size_t held = 0, max_held = 0;
  int done = 0;
  std::mutex counters;
  for (int i = 0; i < 60; ++i) {
    const std::size_t units = std::size_t{1} + static_cast<std::size_t>(i * 7 % 10);
    asio::co_spawn(io, [&, units]() -> asio::awaitable<void> {
      auto grant = co_await budget.acquire(units);
      {
        std::lock_guard l(counters);
        max_held = std::max(max_held, held += units);
      }
      for (int k = 0; k < 3; ++k) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::lock_guard l(counters);
      held -= units;
      ++done;
    }, asio::detached);
  }
  zv::channel::testing::run_on_threads(io, 4);
  EXPECT_EQ(done, 60);
  EXPECT_LE(max_held, 10u);
  EXPECT_EQ(budget.available(), 10u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// Small claims that fit together are held together.
TEST(AsyncBudget, SmallClaimsAreHeldAtOnce) {
  asio::io_context io;
  AsyncBudget budget(10);
  std::vector<Claim> claims(5, Claim{2});
  for (auto& c : claims) spawn_claim(io, budget, c);
  EXPECT_TRUE(run_until(io, [&] { return std::all_of(claims.begin(), claims.end(), [](auto& c) { return c.granted; }); }));
  EXPECT_EQ(budget.available(), 0u);
  for (auto& c : claims) c.release = true;
  io.run();
  EXPECT_EQ(budget.available(), 10u);
}

// A large claim waiting for its units is not overtaken by a small one made after it, though
// the small one would fit in what is free.
TEST(AsyncBudget, ClaimsAreGrantedInTheOrderMade) {
  asio::io_context io;
  AsyncBudget budget(10);
  std::vector<std::size_t> order;
  Claim holder{6}, large{10}, small{2};
  spawn_claim(io, budget, holder, &order);
  ASSERT_TRUE(run_until(io, [&] { return holder.granted; }));
  spawn_claim(io, budget, large, &order);
  spawn_claim(io, budget, small, &order);
  ASSERT_TRUE(run_until(io, [&] { return budget.waiting() == 2; }));
  EXPECT_FALSE(run_until(io, [&] { return small.granted; }));

  holder.release = true;
  ASSERT_TRUE(run_until(io, [&] { return large.granted; }));
  EXPECT_FALSE(small.granted);
  large.release = true;
  small.release = true;
  io.run();
  EXPECT_EQ(order, (std::vector<std::size_t>{6, 10, 2}));
  EXPECT_EQ(budget.available(), 10u);
}

// A claim goes ahead of an older one that waits where it fits beside it: the older one is granted
// as soon as the holder before it leaves, while the one that went ahead still holds its units. A
// second one would leave no room for the older one beside the first, and waits its turn.
TEST(AsyncBudget, ClaimsGoAheadOnlyWhereTheyDelayNoOlderOne) {
  asio::io_context io;
  AsyncBudget budget(10);
  std::vector<std::size_t> order;
  Claim holder{6}, large{7}, small{2}, second{2};
  spawn_claim(io, budget, holder, &order);
  ASSERT_TRUE(run_until(io, [&] { return holder.granted; }));
  spawn_claim(io, budget, large, &order);
  spawn_claim(io, budget, small, &order);
  spawn_claim(io, budget, second, &order);
  ASSERT_TRUE(run_until(io, [&] { return small.granted && budget.waiting() == 2; }));
  EXPECT_FALSE(run_until(io, [&] { return second.granted; }));

  holder.release = true;
  ASSERT_TRUE(run_until(io, [&] { return large.granted; }));
  EXPECT_FALSE(small.done);
  EXPECT_FALSE(second.granted);
  small.release = true;
  ASSERT_TRUE(run_until(io, [&] { return second.granted; }));
  large.release = true;
  second.release = true;
  io.run();
  EXPECT_EQ(order, (std::vector<std::size_t>{6, 2, 7, 2}));
  EXPECT_EQ(budget.available(), 10u);
}

// A cancelled wait (its request went away) takes nothing and gives nothing back; when it was
// first in line, the claim behind it goes at once if it fits.
TEST(AsyncBudget, CancelledClaimLeavesTheBudgetAsItWas) {
  asio::io_context io;
  AsyncBudget budget(10);
  Claim holder{6}, cancelled{10}, behind{3};
  asio::cancellation_signal cancel;
  spawn_claim(io, budget, holder);
  ASSERT_TRUE(run_until(io, [&] { return holder.granted; }));
  spawn_claim(io, budget, cancelled, nullptr, &cancel);
  spawn_claim(io, budget, behind);
  ASSERT_TRUE(run_until(io, [&] { return budget.waiting() == 2; }));

  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(run_until(io, [&] { return behind.granted; }));
  EXPECT_FALSE(cancelled.granted);
  EXPECT_EQ(budget.available(), 1u);
  EXPECT_EQ(budget.waiting(), 0u);
  holder.release = true;
  behind.release = true;
  io.run();
  EXPECT_EQ(budget.available(), 10u);
}

// Units come back when the holder fails, and a claim beyond the whole budget is refused at once.
TEST(AsyncBudget, UnitsComeBackOnFailureAndOversizedClaimsAreRefused) {
  asio::io_context io;
  AsyncBudget budget(10);
  std::optional<std::string> thrown;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto grant = co_await budget.acquire(7);
    throw std::runtime_error("work failed");
  }, [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::runtime_error& error) {
      thrown = error.what();
    }
  });
  bool refused = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      auto grant = co_await budget.acquire(11);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(thrown, "work failed");
  EXPECT_TRUE(refused);
  EXPECT_EQ(budget.available(), 10u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
