#pragma once
// A stream socket with one deadline for whatever operation is pending, as the connection loop
// needs it. Beast's basic_stream arms and cancels its timer on every read and write, which
// costs several scheduler operations per request; here the deadline is a time point, and the
// one timer of the connection only wakes when it may have passed, to re-arm itself for a later
// deadline or to close the socket. Not part of the library's interface.
//
// Not thread-safe: every call, and every completion, runs on the socket's executor (the
// connection's strand).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace zv::http::detail {

template <class Protocol>
class DeadlineStream {
 public:
  using socket_type = boost::asio::basic_stream_socket<Protocol, boost::asio::any_io_executor>;
  using executor_type = boost::asio::any_io_executor;
  using clock = std::chrono::steady_clock;

  explicit DeadlineStream(socket_type socket) : state_(std::make_shared<State>(std::move(socket))) {}
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;
  ~DeadlineStream() { close(); }

  // Also ends the timer's wait, which holds the state and keeps the executor busy.
  void close() {
    state_->timer.cancel();
    state_->deadline = clock::time_point::max();
    boost::system::error_code ec;
    state_->socket.close(ec);
  }

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  socket_type& socket() noexcept { return state_->socket; }
  void cancel() {
    boost::system::error_code ec;
    state_->socket.cancel(ec);
  }

  // What the deadline does to an operation pending when it passes: closing ends the connection;
  // cancelling ends only the operation, so that an answer can still be written.
  enum class OnExpiry { close, cancel };

  // Operations pending now or started later fail with beast's timeout once `limit` has passed.
  void expires_after(clock::duration limit, OnExpiry on_expiry = OnExpiry::close) {
    expires_at(clock::now() + limit, on_expiry);
  }
  void expires_at(clock::time_point deadline, OnExpiry on_expiry = OnExpiry::close) {
    State& s = *state_;
    s.deadline = deadline;
    s.on_expiry = on_expiry;
    s.expired = false;
    // A wait that ends before the new deadline re-arms itself then; only an earlier deadline
    // needs the timer moved now.
    if (!s.waiting || s.deadline < s.timer.expiry()) arm(state_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<Read>(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<Write>(buffers, std::forward<Token>(token));
  }

 private:
  struct State {
    explicit State(socket_type s) : socket(std::move(s)), timer(socket.get_executor()) {}
    socket_type socket;
    boost::asio::steady_timer timer;
    clock::time_point deadline = clock::time_point::max();
    std::uint64_t generation = 0;  // of the latest wait; older waits were moved and do nothing
    bool waiting = false;
    bool expired = false;  // the deadline passed with nothing pending
    OnExpiry on_expiry = OnExpiry::close;
    int pending = 0;
  };
  struct Read {};
  struct Write {};

  static void arm(const std::shared_ptr<State>& state) {
    State& s = *state;
    s.waiting = true;
    const auto generation = ++s.generation;
    s.timer.expires_at(s.deadline);
    s.timer.async_wait([state, generation](boost::system::error_code ec) { on_timer(state, generation, ec); });
  }

  static void on_timer(const std::shared_ptr<State>& state, std::uint64_t generation, boost::system::error_code ec) {
    State& s = *state;
    if (generation != s.generation) return;
    s.waiting = false;
    if (ec || s.deadline == clock::time_point::max()) return;
    // The deadline moved later since this wait began.
    if (clock::now() < s.deadline) return arm(state);
    s.deadline = clock::time_point::max();
    s.expired = true;
    if (s.pending == 0) return;
    boost::system::error_code ignored;
    if (s.on_expiry == OnExpiry::cancel)
      s.socket.cancel(ignored);
    else
      s.socket.close(ignored);
  }

  template <class Kind, class Buffers, class Token>
  auto start(const Buffers& buffers, Token&& token) {
    auto initiation = [this](auto handler, const Buffers& buffers) {
      State& s = *state_;
      auto ex = boost::asio::get_associated_executor(handler, s.socket.get_executor());
      if (s.expired) {
        boost::asio::post(ex, [h = std::move(handler)]() mutable {
          std::move(h)(boost::beast::error::timeout, std::size_t{0});
        });
        return;
      }
      ++s.pending;
      auto done = [state = state_, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
        --state->pending;
        // A socket closed or cancelled by the deadline reports the deadline.
        if (ec && state->expired) ec = boost::beast::error::timeout;
        std::move(h)(ec, n);
      };
      if constexpr (std::is_same_v<Kind, Read>)
        s.socket.async_read_some(buffers, boost::asio::bind_executor(ex, std::move(done)));
      else
        s.socket.async_write_some(buffers, boost::asio::bind_executor(ex, std::move(done)));
    };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(initiation, token, buffers);
  }

  std::shared_ptr<State> state_;
};

}  // namespace zv::http::detail
