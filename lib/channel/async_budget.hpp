#pragma once
// A budget of units (bytes of memory, say) shared by coroutines: a claim suspends the coroutine,
// never the thread, until its units are free. Claims are granted in the order they were made,
// so a large one is not starved by a stream of small ones; small ones still share what is free.
// A claim may go ahead of older ones that wait only when that delays none of them: it fits in
// what is free, and every claim granted ahead of older ones, held together, leaves room for the
// largest claim waiting. So a small claim does not wait for a large one that waits in turn.

#include "lib/channel/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace zv::channel {

class AsyncBudget {
  struct Core {
    std::mutex mutex;
    detail::WaitList wait_list;
    std::size_t available = 0;
    std::uint64_t next_ticket = 1;
    std::map<std::uint64_t, std::size_t> queued;  // claims not granted yet, oldest first, and their units
    std::multiset<std::size_t> queued_units;
    std::size_t capacity = 0;
    std::size_t held_ahead = 0;  // by claims granted while an older one waited

    bool first_locked(std::uint64_t ticket) const { return queued.begin()->first == ticket; }

    bool grantable_locked(std::uint64_t ticket, std::size_t units) const {
      if (available < units) return false;
      if (first_locked(ticket)) return true;
      // The largest claim waiting beside this one (which is among them).
      auto largest = queued_units.rbegin();
      if (*largest == units) ++largest;
      const std::size_t other = largest == queued_units.rend() ? 0 : *largest;
      // held_ahead + units + other <= capacity, without overflow (each is at most the capacity).
      return units <= capacity - held_ahead && other <= capacity - held_ahead - units;
    }

    void leave_queue_locked(std::uint64_t ticket) {
      const auto at = queued.find(ticket);
      queued_units.erase(queued_units.find(at->second));
      queued.erase(at);
    }
  };

  // A claim's place in the queue; leaving it ungranted (cancelled, or its coroutine destroyed)
  // lets the next claim go first.
  class Ticket {
   public:
    Ticket(std::shared_ptr<Core> core, std::size_t units) : core_(std::move(core)) {
      std::lock_guard lock(core_->mutex);
      id_ = core_->next_ticket++;
      core_->queued.emplace(id_, units);
      core_->queued_units.insert(units);
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (id_ != 0) detail::change_and_wake_all(*core_, [&] { core_->leave_queue_locked(id_); });
    }
    std::uint64_t id() const { return id_; }
    void granted() { id_ = 0; }

   private:
    std::shared_ptr<Core> core_;
    std::uint64_t id_ = 0;
  };

 public:
  // Gives its units back when it goes out of scope.
  class Grant {
   public:
    Grant(Grant&& other) noexcept : core_(std::move(other.core_)), units_(other.units_), ahead_(other.ahead_) {}
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    Grant& operator=(Grant&&) = delete;
    ~Grant() {
      if (core_) {
        detail::change_and_wake_all(*core_, [&] {
          core_->available += units_;
          if (ahead_) core_->held_ahead -= units_;
        });
      }
    }
    std::size_t units() const { return units_; }

   private:
    friend class AsyncBudget;
    Grant(std::shared_ptr<Core> core, std::size_t units, bool ahead)
        : core_(std::move(core)), units_(units), ahead_(ahead) {}
    std::shared_ptr<Core> core_;
    std::size_t units_;
    bool ahead_;  // granted while an older claim waited
  };

  explicit AsyncBudget(std::size_t capacity) : core_(std::make_shared<Core>()), capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("a budget needs at least one unit");
    core_->available = capacity;
    core_->capacity = capacity;
  }

  // A claim of more than the capacity could never be granted: the caller refuses it first.
  boost::asio::awaitable<Grant> acquire(std::size_t units) {
    if (units > capacity_) throw std::invalid_argument("a claim larger than the whole budget");
    std::shared_ptr<Core> core = core_;
    Ticket ticket(core, units);
    const std::uint64_t id = ticket.id();
    for (;;) {
      std::vector<detail::Parked> woken;
      bool granted = false;
      bool ahead = false;
      {
        std::lock_guard lock(core->mutex);
        if (core->grantable_locked(id, units)) {
          ahead = !core->first_locked(id);
          core->available -= units;
          if (ahead) core->held_ahead += units;
          core->leave_queue_locked(id);
          ticket.granted();
          granted = true;
          // The next claim in line may fit in what is left. Only a grant wakes the others: a
          // claim that looked and must wait changed nothing.
          woken = core->wait_list.take_all();
        }
      }
      if (granted) {
        detail::wake(std::move(woken));
        co_return Grant(core, units, ahead);
      }
      Core* raw = core.get();
      co_await detail::async_wait_until(core, [raw, id, units] { return raw->grantable_locked(id, units); },
                                        boost::asio::use_awaitable);
    }
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t available() const {
    std::lock_guard lock(core_->mutex);
    return core_->available;
  }
  // Claims waiting for their units.
  std::size_t waiting() const {
    std::lock_guard lock(core_->mutex);
    return core_->queued.size();
  }

 private:
  std::shared_ptr<Core> core_;
  std::size_t capacity_;
};

}  // namespace zv::channel
