#pragma once
// A budget of units (bytes of memory, say) shared by coroutines: a claim suspends the coroutine,
// never the thread, until its units are free. Claims are granted in the order they were made,
// so a large one is not starved by a stream of small ones; small ones still share what is free.

#include "lib/channel/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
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
    std::set<std::uint64_t> queued;  // claims not granted yet, oldest first

    bool grantable_locked(std::uint64_t ticket, std::size_t units) const {
      return *queued.begin() == ticket && available >= units;
    }
  };

  // A claim's place in the queue; leaving it ungranted (cancelled, or its coroutine destroyed)
  // lets the next claim go first.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<Core> core) : core_(std::move(core)) {
      std::lock_guard lock(core_->mutex);
      id_ = core_->next_ticket++;
      core_->queued.insert(id_);
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (id_ != 0) detail::change_and_wake_all(*core_, [&] { core_->queued.erase(id_); });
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
    Grant(Grant&& other) noexcept : core_(std::move(other.core_)), units_(other.units_) {}
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    Grant& operator=(Grant&&) = delete;
    ~Grant() {
      if (core_) detail::change_and_wake_all(*core_, [&] { core_->available += units_; });
    }
    std::size_t units() const { return units_; }

   private:
    friend class AsyncBudget;
    Grant(std::shared_ptr<Core> core, std::size_t units) : core_(std::move(core)), units_(units) {}
    std::shared_ptr<Core> core_;
    std::size_t units_;
  };

  explicit AsyncBudget(std::size_t capacity) : core_(std::make_shared<Core>()), capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("a budget needs at least one unit");
    core_->available = capacity;
  }

  // A claim of more than the capacity could never be granted: the caller refuses it first.
  boost::asio::awaitable<Grant> acquire(std::size_t units) {
    if (units > capacity_) throw std::invalid_argument("a claim larger than the whole budget");
    std::shared_ptr<Core> core = core_;
    Ticket ticket(core);
    const std::uint64_t id = ticket.id();
    for (;;) {
      std::vector<detail::Parked> woken;
      bool granted = false;
      {
        std::lock_guard lock(core->mutex);
        if (core->grantable_locked(id, units)) {
          core->available -= units;
          core->queued.erase(id);
          ticket.granted();
          granted = true;
          // The next claim in line may fit in what is left. Only a grant wakes the others: a
          // claim that looked and must wait changed nothing.
          woken = core->wait_list.take_all();
        }
      }
      if (granted) {
        detail::wake(std::move(woken));
        co_return Grant(core, units);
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
