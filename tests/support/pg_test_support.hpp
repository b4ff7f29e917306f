#pragma once
// Test databases on the PostgreSQL named by ZV_PG_HOST / ZV_PG_PORT / ZV_PG_USER: each test
// gets a fresh database with db/schema.sql loaded, dropped again when it ends.
//
//   ZV_TEST_DATABASE_OR_SKIP(db);            // GTEST_SKIP() when ZV_PG_HOST is unset
//   auto pool = zv::db::Pool::create(io.get_executor(), zv::db::postgres_config(db.config()), {});
//   auto n = zv::pg_test::block_on(io, some_coroutine(pool));

#include "src/core/config/app_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::pg_test {

// The server from the environment, with db_name "postgres"; nullopt when ZV_PG_HOST is unset.
std::optional<config::DatabaseConfig> server_from_env();

struct DatabaseOptions {
  bool seed = false;  // also load db/seed.sql
};

class TestDatabase {
 public:
  // nullopt when no server is configured; throws when the server is configured but fails.
  static std::optional<TestDatabase> create(DatabaseOptions options = {});
  TestDatabase(TestDatabase&& other) noexcept;
  TestDatabase& operator=(TestDatabase&& other) noexcept;
  ~TestDatabase();

  const config::DatabaseConfig& config() const { return config_; }
  const std::string& name() const { return config_.db_name; }

  // Blocking helpers for fixtures and checks, outside the code under test. Both throw
  // std::runtime_error with the server's message on failure.
  void exec(std::string_view sql) const;
  // Rows of text values (NULL as nullopt).
  std::vector<std::vector<std::optional<std::string>>> query(std::string_view sql) const;
  // The first column of the first row ("" for NULL); throws when there is no row.
  std::string scalar(std::string_view sql) const;

 private:
  explicit TestDatabase(config::DatabaseConfig config) : config_(std::move(config)) {}
  void drop();
  config::DatabaseConfig config_;
  bool owned_ = true;
};

// One connection kept open between statements, for a test that holds a transaction (and its
// locks) while the code under test runs, or a benchmark that watches a table without opening a
// server process on every look. The connection closes, rolling back, when it goes.
class HeldConnection {
 public:
  explicit HeldConnection(const config::DatabaseConfig& config);
  ~HeldConnection();
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  // Throw std::runtime_error with the server's message on failure, as TestDatabase's do.
  void exec(std::string_view sql) const;
  std::string scalar(std::string_view sql) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `aw` to completion on `io` (on the calling thread) and returns its value; an exception
// thrown inside is rethrown here.
template <typename T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void block_on(boost::asio::io_context& io, boost::asio::awaitable<void> aw) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

// In a seeded database: one user and `count` queued posts of that user for the hobby Chess,
// each with the new tag "Blitz", no picture, job ids "job-1" and on.
void queue_chess_jobs(const TestDatabase& db, int count);

// Reads a file of the checkout (relative to its root).
std::string read_source_file(std::string_view relative_path);

}  // namespace zv::pg_test

#define ZV_TEST_DATABASE_OR_SKIP_WITH(var, options)                          \
  auto var##_holder = ::zv::pg_test::TestDatabase::create(options);         \
  if (!var##_holder) GTEST_SKIP() << "ZV_PG_HOST is not set";               \
  auto& var = *var##_holder

#define ZV_TEST_DATABASE_OR_SKIP(var) ZV_TEST_DATABASE_OR_SKIP_WITH(var, ::zv::pg_test::DatabaseOptions{})
