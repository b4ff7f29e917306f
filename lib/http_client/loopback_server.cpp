/*
 * Runs an HTTP server on background threads, for tests that need a real peer. The accept loop
 * spawns one session coroutine per connection; a session reads a request, records it, asks the
 * handler for a reply and writes it, then reads on while the connection is kept alive. Scripted
 * replies are one such handler, installed by the default constructor. Test threads and sessions
 * share the recorded requests and the scripts under one mutex, and a condition variable announces
 * arrivals. The handler must be in place before start(), since requests can arrive from then on.
 */
#include "lib/http_client/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <pthread.h>

#include <deque>
#include <map>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zv::http_client::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string_view> ReceivedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

// Without a "?" find() gives npos and substr() returns the whole target. The view points into
// target, so it must not outlive the request.
std::string_view ReceivedRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view ReceivedRequest::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

Reply Reply::json(std::string body, int status) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Members are built in order of declaration, and the acceptor needs io to exist first. The mutex
// guards received and scripts; released is atomic because sessions poll it without the lock.
struct LoopbackServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<ReceivedRequest> received;
  std::map<std::string, std::deque<Reply>, std::less<>> scripts;
  std::atomic<bool> released{false};
  std::vector<std::thread> threads;

  Reply scripted(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    auto it = scripts.find(r.path());
    // A path scripted with an empty list is treated like an unknown one.
    if (it == scripts.end() || it->second.empty()) return Reply{404, {}, "no script for this path"};
    Reply reply = it->second.front();
    // The last reply stays in the queue and so answers from then on: of two replies, the first is
    // given once and the second to each later request.
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // The buffer belongs to the connection, not to one request, because a read may already bring
    // in bytes of the next request.
    buffer.reserve(256 * 1024);  // export batches arrive in few reads
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);  // the limit lives on the parser, not on the message
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // Also the normal way out: a client closing its connection shows up as a read error.
      if (ec) co_return;
      auto req = parser.release();
      ReceivedRequest r{std::string(req.method_string()), std::string(req.target()), {}, std::move(req.body())};
      for (const auto& f : req) r.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
      {
        std::lock_guard lock(mutex);
        // Recorded before the handler runs, so wait_for_requests() also counts requests whose
        // answers are held or hang.
        received.push_back(r);
      }
      arrived.notify_all();
      // Called without the lock: scripted() takes the same mutex, and locking it twice on one
      // thread would deadlock. With two threads running the context, handler calls can overlap.
      Reply reply = handler(r);
      // Polls every 5 ms. The coroutine is suspended between ticks, so a held answer ties up no
      // thread.
      while (reply.held && !released) {
        asio::steady_timer tick(stream.get_executor(), std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (reply.hang) {
        // A timer that does not expire in practice keeps the connection open and silent; the
        // coroutine goes away with the context.
        asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& h : reply.headers) res.set(h.name, h.value);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      // Has to follow the body, from whose size it works out Content-Length.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  void start() {
    // Spawned before the threads start, so that run() finds work and does not return at once.
    asio::co_spawn(io, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "loopback");  // tells the stub apart in profiles
        io.run();
      });
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  // The plain pointer stays valid because the Impl it points to owns this handler and keeps its
  // address on the heap.
  impl_->handler = [impl = impl_.get()](const ReceivedRequest& r) { return impl->scripted(r); };
  impl_->start();
}

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->start();
}

// The threads are joined before impl_ is destroyed, because they use its context and its members.
LoopbackServer::~LoopbackServer() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

unsigned short LoopbackServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

// Returns a copy taken under the lock, so the caller can read it while more requests arrive.
std::vector<ReceivedRequest> LoopbackServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

void LoopbackServer::script(std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)] = std::deque<Reply>(replies.begin(), replies.end());
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting and after each wake-up, so requests that came in
  // earlier count too. On timeout its last value is returned.
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->received.size() >= count; });
}

// The flag is not reset, so later held replies go straight out; those already waiting notice it at
// their next tick.
void LoopbackServer::release() { impl_->released = true; }

}  // namespace zv::http_client::testing
