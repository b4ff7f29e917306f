/*
 * Models payload-free signals as a counter: the core counts the signals sent, each subscription
 * holds the number it expects next, and the difference is what is unread. The core's mutex guards
 * the counts, the subscription list and the wait lists. Sending raises the counter and collects
 * the waiters under that lock, then wakes them after unlocking. Receiving tries first, waits if
 * nothing is unread, then tries again. Once the last sender has gone, unread signals are still
 * reported before Closed.
 */
#include "lib/channel/broadcast.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zv::channel {

namespace detail {
struct BroadcastCore {
  std::mutex mutex;
  std::uint64_t sent = 0;  // signals sent so far; the last one is the only one kept
  std::size_t senders = 0;
  // Raw pointers that own nothing: subscribe_locked adds one, and release removes it before the
  // receiver gives up the state.
  std::vector<SubscriptionState*> subscriptions;

  std::vector<Parked> take_all_waiters_locked() {
    std::vector<Parked> out;
    for (auto* s : subscriptions) {
      for (auto& h : s->wait_list.take_all()) out.push_back(std::move(h));
    }
    return out;
  }
};

bool SubscriptionState::ready_locked() const { return next < core->sent || core->senders == 0; }
}  // namespace detail

namespace {
// The caller holds the core's mutex. Starting next at the current count hides earlier signals:
// after 5 sends next is 5, and the sixth send is the first one seen.
std::shared_ptr<detail::SubscriptionState> subscribe_locked(const std::shared_ptr<detail::BroadcastCore>& core) {
  auto state = std::shared_ptr<detail::SubscriptionState>(
      new detail::SubscriptionState{core, core->mutex, {}, core->sent});
  core->subscriptions.push_back(state.get());
  return state;
}
}  // namespace

std::string ReceiveError::text() const {
  return kind == Kind::Closed ? std::string("channel closed") : fmt::format("channel lagged by {}", missed);
}

BroadcastSender::BroadcastSender(std::shared_ptr<detail::BroadcastCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

BroadcastSender::BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.core_) {}

// The parameter is already a counted sender; after the swap its destructor takes one off the count
// of this object's former core.
BroadcastSender& BroadcastSender::operator=(BroadcastSender other) noexcept {
  std::swap(core_, other.core_);
  return *this;
}

BroadcastSender::~BroadcastSender() {
  if (!core_) return;
  std::vector<detail::Parked> woken;
  {
    std::lock_guard lock(core_->mutex);
    // The last sender gone closes the broadcast for every subscription.
    if (--core_->senders == 0) woken = core_->take_all_waiters_locked();
  }
  detail::wake(std::move(woken));
}

std::expected<std::size_t, SendError> BroadcastSender::send() const {
  std::vector<detail::Parked> woken;
  std::size_t count = 0;
  {
    std::lock_guard lock(core_->mutex);
    // A refused send leaves the counter alone, so it cannot show up later as lag.
    if (core_->subscriptions.empty()) return std::unexpected(SendError{});
    ++core_->sent;
    count = core_->subscriptions.size();
    woken = core_->take_all_waiters_locked();
  }
  detail::wake(std::move(woken));
  return count;
}

BroadcastReceiver BroadcastSender::subscribe() const {
  std::lock_guard lock(core_->mutex);
  return BroadcastReceiver(subscribe_locked(core_));
}

std::size_t BroadcastSender::receiver_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->subscriptions.size();
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::SubscriptionState> state) : state_(std::move(state)) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
  if (this != &other) {
    // Unsubscribes first; overwriting state_ alone could leave a dangling pointer in the old
    // core's list.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() { release(); }

void BroadcastReceiver::release() {
  if (!state_) return;
  std::vector<detail::Parked> woken;
  {
    std::lock_guard lock(state_->mutex);
    auto& subs = state_->core->subscriptions;
    subs.erase(std::remove(subs.begin(), subs.end(), state_.get()), subs.end());
    // A wait still pending on this subscription ends rather than hangs.
    woken = state_->wait_list.take_all();
  }
  for (auto& h : woken) detail::complete(std::move(h), boost::asio::error::operation_aborted);
  // Done after unlocking, because this may drop the last owner of the core and with it the mutex
  // held above.
  state_.reset();
}

std::expected<void, TryReceiveBroadcastError> BroadcastReceiver::try_receive() {
  using Kind = TryReceiveBroadcastError::Kind;
  std::lock_guard lock(state_->mutex);
  const auto sent = state_->core->sent;
  if (state_->next == sent) {
    return std::unexpected(TryReceiveBroadcastError{state_->core->senders == 0 ? Kind::Closed : Kind::Empty});
  }
  // Room for one: of several unread signals only the newest is kept.
  if (sent - state_->next > 1) {
    // With sent = 3 and next = 0, missed is 2 and next becomes 2, so the following call takes the
    // third signal.
    const auto missed = sent - state_->next - 1;
    state_->next = sent - 1;
    return std::unexpected(TryReceiveBroadcastError{Kind::Lagged, missed});
  }
  ++state_->next;
  return {};
}

bool BroadcastReceiver::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready_locked();
}

boost::asio::awaitable<std::expected<void, ReceiveError>> BroadcastReceiver::receive() {
  using Kind = TryReceiveBroadcastError::Kind;
  for (;;) {
    auto r = try_receive();
    if (r) co_return std::expected<void, ReceiveError>{};
    switch (r.error().kind) {
      case Kind::Closed:
        co_return std::unexpected(ReceiveError{ReceiveError::Kind::Closed});
      case Kind::Lagged:
        co_return std::unexpected(ReceiveError{ReceiveError::Kind::Lagged, r.error().missed});
      case Kind::Empty:
        break;
    }
    // The wait checks readiness again under the lock, so a signal sent since try_receive is not
    // missed. With use_awaitable an aborted wait throws out of this coroutine.
    co_await async_wait_ready(boost::asio::use_awaitable);
  }
}

std::pair<BroadcastSender, BroadcastReceiver> make_broadcast() {
  auto core = std::make_shared<detail::BroadcastCore>();
  // Built before the lock below is taken: its constructor locks the same mutex, which is not
  // recursive.
  BroadcastSender sender(core);
  std::lock_guard lock(core->mutex);
  BroadcastReceiver receiver(subscribe_locked(core));
  return {std::move(sender), std::move(receiver)};
}

}  // namespace zv::channel
