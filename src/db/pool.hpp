#pragma once
// The connection pool: lazy connect, first-come-first-served waiters, connections given
// back are reused after a local check and dropped when broken.

#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"
#include "src/db/client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv::db {

// Exactly what a connection is told; nothing else reaches libpq.
struct ConnectionSettings {
  std::string db_name;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> password;
};
ConnectionSettings postgres_config(const config::DatabaseConfig& config);

// TLS for every connection: verify-full against the system's trusted roots, TLS 1.2 or newer,
// SNI, no client certificate.
struct TlsSettings {
  std::string root_cert_file;
};
std::expected<TlsSettings, ErrorPtr> build_tls_connector();

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Twice the processors available to the process.
  static std::size_t default_max_size();

  // The socket of a connection given back less than `socket_check_after` ago is not looked at
  // again when it is borrowed (one system call less per statement under load).
  static constexpr std::chrono::milliseconds kSocketCheckAfter{100};

  static std::shared_ptr<Pool> create(asio::any_io_executor executor, ConnectionSettings settings,
                                      std::optional<TlsSettings> tls, std::size_t max_size = default_max_size(),
                                      std::chrono::milliseconds socket_check_after = kSocketCheckAfter);
  ~Pool();

  // Waits while every connection is busy; fails when a new connection cannot be made.
  asio::awaitable<std::expected<PooledConnection, PoolError>> get();

  struct Status {
    std::size_t size;     // connections open or being opened
    std::size_t idle;
    std::size_t waiting;
    std::size_t max_size;
    std::size_t opened;  // connects started over the pool's life
  };
  Status status() const;

  const ConnectionSettings& settings() const { return settings_; }
  bool uses_tls() const { return tls_.has_value(); }

  // How its connections run a transaction or statement the database refused to serialize
  // again; set before the pool is used (a load run sets one attempt to see the refusals).
  void set_serialization_retry(SerializationRetry retry) { serialization_retry_ = retry; }

 private:
  struct Waiter;
  friend class PooledConnection;
  Pool(asio::any_io_executor executor, ConnectionSettings settings, std::optional<TlsSettings> tls,
       std::size_t max_size, std::chrono::milliseconds socket_check_after);
  void give_back(std::unique_ptr<Connection> conn);
  void settle_and_give_back(std::unique_ptr<Connection> conn);
  void return_slot_locked(std::unique_lock<std::mutex>& lock, std::unique_ptr<Connection> conn);

  asio::any_io_executor executor_;
  ConnectionSettings settings_;
  std::optional<TlsSettings> tls_;
  std::size_t max_size_;
  std::chrono::milliseconds socket_check_after_;
  SerializationRetry serialization_retry_;

  mutable std::mutex mutex_;
  std::size_t size_ = 0;
  std::size_t opened_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};
using PoolPtr = std::shared_ptr<Pool>;

// Builds a pool from the configuration; connects nothing yet. Errors: DatabaseTlsBuildError
// "Failed to build TLS connector: {}", DatabasePoolCreateError "Failed to create database pool: {}".
std::expected<PoolPtr, AppError> create_pool(asio::any_io_executor executor, const config::DatabaseConfig& config,
                                             bool use_tls);

}  // namespace zv::db
