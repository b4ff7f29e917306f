#include "lib/http/server.hpp"

#include "lib/http/connection_quota.hpp"
#include "lib/http/deadline_stream.hpp"
#include "lib/http/h2_session.hpp"
#include "lib/http/session.hpp"
#include "lib/log/log.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <optional>

namespace zv::http {

void detail::report_failure(std::string_view what) { log::error("http::server", "{}", what); }

using tcp = asio::ip::tcp;
using Stream = detail::DeadlineStream<tcp>;

// While connections are refused past the limit, one line says so this often.
constexpr std::chrono::minutes kRefusalLogInterval{1};

struct Connection {
  asio::any_io_executor executor;
  detail::ConnectionControl control;
};

struct Waiter {
  asio::any_io_executor executor;
  asio::any_completion_handler<void()> handler;
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions options;

  std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;
  bool accepting = false;
  bool stopped = false;
  std::vector<Waiter> waiters;

  ConnectionQuota quota;

  // Connections closed past a limit since the last line that said so, per limit; on the accept
  // strand.
  struct Refusals {
    std::uint64_t count = 0;
    std::optional<std::chrono::steady_clock::time_point> logged;
  };
  Refusals refused_total;
  Refusals refused_address;

  State(asio::any_io_executor ex, Handler h, ServerOptions o)
      : executor(ex),
        accept_strand(asio::make_strand(ex)),
        acceptor(accept_strand),
        handler(std::move(h)),
        options(o),
        quota({o.max_connections, o.max_connections_per_address, o.proxy_addresses}) {}

  // Called with the mutex held; hands the waiters out to run once it is released.
  std::vector<Waiter> take_waiters_if_done() {
    if (!stopped || accepting || !connections.empty()) return {};
    return std::move(waiters);
  }

  static void notify(std::vector<Waiter> ready) {
    for (auto& w : ready) asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }

  // Over the io_context's own executor where it is one: a strand around the type-erased
  // executor pays for the erasure twice on every completion.
  asio::any_io_executor connection_strand() const {
    if (auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(executor);
  }

  // `keep` holds the state (and so the handler) for as long as the connection lives.
  // `slot` is the connection's place in the quota, given back when the session ends.
  asio::awaitable<void> session([[maybe_unused]] std::shared_ptr<State> keep, tcp::socket socket, tcp::endpoint remote,
                                ConnectionQuota::Slot slot, std::shared_ptr<Connection> conn,
                                std::list<std::shared_ptr<Connection>>::iterator self) {
    boost::beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    Stream stream(std::move(socket));
    conn->control.cancel = [&stream] { stream.cancel(); };
    try {
      // The first bytes choose the protocol: the HTTP/2 preface, or HTTP/1.1.
      switch (co_await detail::sniff_protocol(stream, options, conn->control)) {
        case detail::Protocol::http2:
          co_await detail::serve_h2_connection(stream, handler, options, conn->control, remote);
          break;
        case detail::Protocol::http1:
          co_await detail::serve_connection(stream, handler, options, conn->control, remote);
          break;
        case detail::Protocol::none:
          break;
      }
    } catch (const std::exception& e) {
      log::error("http::server", "Connection failed: {}", e.what());
    }
    conn->control.cancel = nullptr;
    // Given back before the connection leaves the count, so that a count of connections never
    // shows room the quota has not got yet.
    { auto released = std::move(slot); }
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mutex);
      connections.erase(self);
      ready = take_waiters_if_done();
    }
    notify(std::move(ready));
  }

  // Closed at once and unread: reading it would take the memory and time the limit keeps.
  void refuse_connection(tcp::socket& socket, const tcp::endpoint& remote, ConnectionQuota::Refusal why) {
    auto& refused = why == ConnectionQuota::Refusal::total ? refused_total : refused_address;
    ++refused.count;
    boost::beast::error_code ec;
    const auto now = std::chrono::steady_clock::now();
    if (!refused.logged || now - *refused.logged >= kRefusalLogInterval) {
      const auto local = acceptor.local_endpoint(ec);
      // Not "http::server", which the site silences with the server's internals.
      if (why == ConnectionQuota::Refusal::total)
        log::warn("http::connections", "Open connections at the limit of {} on {}:{}: closed {} new connections unread",
                  options.max_connections, local.address().to_string(), local.port(), refused.count);
      else
        log::warn("http::connections",
                  "Connections of one client at the limit of {} on {}:{} (the last from {}): closed {} new "
                  "connections unread",
                  options.max_connections_per_address, local.address().to_string(), local.port(),
                  remote.address().to_string(), refused.count);
      refused.logged = now;
      refused.count = 0;
    }
    socket.close(ec);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto strand = connection_strand();
      auto [ec, socket] = co_await acceptor.async_accept(strand, detail::kTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        log::warn("http::server", "Accept failed: {}", ec.message());
        asio::steady_timer pause(accept_strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(detail::kTuple);
        continue;
      }
      boost::beast::error_code peer_ec;
      const auto remote = socket.remote_endpoint(peer_ec);
      if (peer_ec) continue;  // gone already
      // Counted once here, whatever the connection speaks from now on.
      auto slot = quota.admit(remote.address());
      if (!slot) {
        refuse_connection(socket, remote, slot.error());
        continue;
      }
      auto conn = std::make_shared<Connection>();
      conn->executor = strand;
      std::list<std::shared_ptr<Connection>>::iterator it;
      {
        std::lock_guard lock(mutex);
        if (stopped) break;
        it = connections.insert(connections.end(), conn);
      }
      asio::co_spawn(strand, session(self, std::move(socket), remote, std::move(*slot), conn, it), asio::detached);
    }
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mutex);
      accepting = false;
      ready = take_waiters_if_done();
    }
    notify(std::move(ready));
  }
};

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, ServerError> Server::bind(asio::any_io_executor executor, tcp::endpoint endpoint,
                                                                 Handler handler, ServerOptions options) {
  auto state = std::make_shared<State>(executor, std::move(handler), options);
  boost::beast::error_code ec;
  auto fail = [&](std::string_view what) {
    return std::unexpected(ServerError{fmt::format("{} {}:{}: {}", what, endpoint.address().to_string(), endpoint.port(), ec.message()), ec});
  };
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open");
  state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

tcp::endpoint Server::local_endpoint() const {
  boost::beast::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

void Server::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->accepting || state_->stopped) return;
    state_->accepting = true;
  }
  asio::co_spawn(state_->accept_strand, state_->accept_loop(), asio::detached);
}

void Server::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  std::vector<Waiter> ready;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    open.assign(state_->connections.begin(), state_->connections.end());
    ready = state_->take_waiters_if_done();
  }
  asio::post(state_->accept_strand, [state = state_] {
    boost::beast::error_code ec;
    state->acceptor.close(ec);
  });
  for (auto& conn : open) {
    asio::post(conn->executor, [conn] {
      conn->control.stopping = true;
      if (conn->control.idle && conn->control.cancel) conn->control.cancel();
    });
  }
  State::notify(std::move(ready));
}

asio::awaitable<void> Server::wait_stopped() {
  // A named initiation: g++ 12 may destroy a temporary in a co_await expression twice.
  auto initiation = [state = state_](auto handler) {
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(state->mutex);
      auto ex = asio::get_associated_executor(handler, state->executor);
      state->waiters.push_back(Waiter{ex, std::move(handler)});
      ready = state->take_waiters_if_done();
    }
    State::notify(std::move(ready));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace zv::http
