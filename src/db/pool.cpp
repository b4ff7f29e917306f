#include "src/db/pool.hpp"

#include "src/db/connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace zv::db {

ConnectionSettings postgres_config(const config::DatabaseConfig& c) {
  return ConnectionSettings{c.db_name, c.host, c.port, c.user, c.password};
}

std::expected<TlsSettings, ErrorPtr> build_tls_connector() {
  // The system's trusted roots as OpenSSL locates them (SSL_CERT_FILE or the built-in path).
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::string file = env && *env ? env : X509_get_default_cert_file();
  if (::access(file.c_str(), R_OK) != 0) {
    return std::unexpected(
        make_error("TlsError", fmt::format("no readable trusted root certificates at \"{}\"", file)));
  }
  return TlsSettings{file};
}

std::size_t Pool::default_max_size() {
  cpu_set_t set;
  std::size_t cpus = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  return cpus * 2;
}

// A borrower waiting for a connection. Its wake-up is a handler posted once, by give_back or by
// the borrower's cancellation, whichever comes first; a channel per wait would cost a service
// look-up and two registry locks each time.
struct Pool::Waiter {
  std::unique_ptr<Connection> conn;  // handed over by give_back (under the pool's mutex)
  bool slot = false;                 // or the right to open a new connection
  bool woken = false;

  void wake() {
    std::unique_lock lock(mutex);
    signalled = true;
    take_and_post(lock);
  }

  template <class Handler>
  void wait(Handler handler, const std::shared_ptr<Waiter>& self, const asio::any_io_executor& fallback) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex);
    executor = asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked);
    // Swapped in: Boost 1.81's move assignment of any_completion_handler recurses forever.
    asio::any_completion_handler<void()>(std::move(handler)).swap(pending);
    if (signalled) {
      take_and_post(lock);
      return;
    }
    if (slot.is_connected()) {
      slot.template emplace<Canceller>(self);
    }
  }

 private:
  struct Canceller {
    std::shared_ptr<Waiter> w;
    void operator()(asio::cancellation_type type) {
      if (!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                    asio::cancellation_type::total)))
        return;
      std::unique_lock lock(w->mutex);
      w->take_and_post(lock);
    }
  };

  void take_and_post(std::unique_lock<std::mutex>& lock) {
    if (!pending) return;
    auto h = std::move(pending);
    auto ex = std::move(executor);
    lock.unlock();
    asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
  }

  std::mutex mutex;
  bool signalled = false;
  asio::any_completion_handler<void()> pending;
  asio::any_io_executor executor;
};

Pool::Pool(asio::any_io_executor executor, ConnectionSettings settings, std::optional<TlsSettings> tls,
           std::size_t max_size, std::chrono::milliseconds socket_check_after)
    : executor_(std::move(executor)), settings_(std::move(settings)), tls_(std::move(tls)),
      max_size_(std::max<std::size_t>(1, max_size)), socket_check_after_(socket_check_after) {}

Pool::~Pool() = default;

std::shared_ptr<Pool> Pool::create(asio::any_io_executor executor, ConnectionSettings settings,
                                   std::optional<TlsSettings> tls, std::size_t max_size,
                                   std::chrono::milliseconds socket_check_after) {
  scrub_libpq_environment();
  return std::shared_ptr<Pool>(
      new Pool(std::move(executor), std::move(settings), std::move(tls), max_size, socket_check_after));
}

Pool::Status Pool::status() const {
  std::lock_guard lock(mutex_);
  return Status{size_, idle_.size(), waiters_.size(), max_size_, opened_};
}

void Pool::return_slot_locked(std::unique_lock<std::mutex>& lock, std::unique_ptr<Connection> conn) {
  if (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    if (conn) {
      w->conn = std::move(conn);
    } else {
      w->slot = true;  // size_ stays: the waiter opens the replacement
    }
    w->woken = true;
    lock.unlock();
    w->wake();
    return;
  }
  if (conn) {
    idle_.push_back(std::move(conn));
  } else {
    --size_;
  }
}

namespace {
asio::awaitable<void> settle_then_return(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                                         void (*back)(Pool&, std::unique_ptr<Connection>)) {
  co_await conn->settle();
  back(*pool, std::move(conn));
}
}  // namespace

void Pool::give_back(std::unique_ptr<Connection> conn) {
  if (conn && !conn->broken() && conn->needs_settle()) {
    settle_and_give_back(std::move(conn));
    return;
  }
  // Only the local state here; the socket is looked at when the connection is next borrowed.
  if (!conn || conn->broken() || !conn->idle()) {
    conn.reset();
    std::unique_lock lock(mutex_);
    return_slot_locked(lock, nullptr);
    return;
  }
  conn->mark_idle();
  std::unique_lock lock(mutex_);
  return_slot_locked(lock, std::move(conn));
}

void Pool::settle_and_give_back(std::unique_ptr<Connection> conn) {
  // A dropped transaction still holds its locks: roll it back now, not at the next borrow.
  asio::co_spawn(executor_,
                 settle_then_return(shared_from_this(), std::move(conn),
                                    [](Pool& p, std::unique_ptr<Connection> c) { p.give_back(std::move(c)); }),
                 asio::detached);
}

asio::awaitable<std::expected<PooledConnection, PoolError>> Pool::get() {
  auto self = shared_from_this();
  std::unique_ptr<Connection> conn;
  bool may_open = false;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && !idle_.empty()) {
      // The connection given back last: its server process is still running hot, where the
      // oldest one's has gone to sleep (waking it costs more than the statement).
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (waiters_.empty() && size_ < max_size_) {
      ++size_;
      may_open = true;
    } else {
      waiter = std::make_shared<Waiter>();
      waiters_.push_back(waiter);
    }
  }
  if (waiter) {
    // Gives back what was handed over if this coroutine is destroyed while it waits.
    struct Guard {
      Pool* pool;
      std::shared_ptr<Waiter> w;
      bool done = false;
      ~Guard() {
        if (done) return;
        std::unique_lock lock(pool->mutex_);
        if (!w->woken) {
          std::erase(pool->waiters_, w);
          return;
        }
        if (w->conn) {
          auto c = std::move(w->conn);
          pool->return_slot_locked(lock, std::move(c));
        } else if (w->slot) {
          pool->return_slot_locked(lock, nullptr);
        }
      }
    } guard{this, waiter};
    // Cancellation shows below as "not woken". A named initiation: g++ 12 may destroy a
    // temporary in a co_await expression twice.
    auto initiation = [waiter, this](auto handler) { waiter->wait(std::move(handler), waiter, executor_); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
    std::unique_lock lock(mutex_);
    if (!waiter->woken) {
      // Cancelled while waiting (a caller's time limit): leave the queue, hand nothing out.
      std::erase(waiters_, waiter);
      guard.done = true;
      co_return std::unexpected(PoolError(DbError(DbError::Kind::Closed, "waiting for a connection was cancelled")));
    }
    conn = std::move(waiter->conn);
    may_open = waiter->slot;
    guard.done = true;
  }
  if (conn) {
    if (conn->recyclable(socket_check_after_)) {
      conn->serialization_retry = serialization_retry_;
      co_return PooledConnection(self, std::move(conn));
    }
    conn.reset();  // its slot is reused for the replacement
    may_open = true;
  }
  if (may_open) {
    {
      std::lock_guard lock(mutex_);
      ++opened_;
    }
    std::expected<std::unique_ptr<Connection>, DbError> opened = std::unexpected(DbError(DbError::Kind::Closed, ""));
    try {
      opened = co_await Connection::connect(executor_, settings_, tls_);
    } catch (...) {
      // A caller cancelled with exceptions on: the slot must not be lost with it.
      std::unique_lock lock(mutex_);
      return_slot_locked(lock, nullptr);
      throw;
    }
    if (!opened) {
      std::unique_lock lock(mutex_);
      return_slot_locked(lock, nullptr);
      co_return std::unexpected(PoolError(std::move(opened.error())));
    }
    (*opened)->serialization_retry = serialization_retry_;
    co_return PooledConnection(self, std::move(*opened));
  }
  co_return std::unexpected(PoolError(DbError(DbError::Kind::Closed, "the pool handed out nothing")));
}

std::expected<PoolPtr, AppError> create_pool(asio::any_io_executor executor, const config::DatabaseConfig& config,
                                             bool use_tls) {
  std::optional<TlsSettings> tls;
  if (use_tls) {
    auto built = build_tls_connector();
    if (!built) return std::unexpected(AppError::database_tls_build(built.error()));
    tls = std::move(*built);
  }
  ConnectionSettings settings = postgres_config(config);
  for (const auto& [key, value] : connect_keywords(settings, tls)) {
    if (value.find('\0') != std::string::npos) {
      return std::unexpected(AppError::database_pool_create(
          make_error("ConfigError", fmt::format("the database setting {} contains a NUL character", key))));
    }
  }
  return Pool::create(std::move(executor), std::move(settings), std::move(tls));
}

}  // namespace zv::db
