#pragma once
// An io_context and a pool on a test database, with a blocking runner for awaited operations.

#include "src/db/pool.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/io_context.hpp>

namespace zv::repo_test {

struct PgFixture {
  explicit PgFixture(const pg_test::TestDatabase& db, std::size_t pool_size = 4)
      : pool(db::Pool::create(io.get_executor(), db::postgres_config(db.config()), std::nullopt, pool_size)) {}
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    return pg_test::block_on(io, std::move(aw));
  }
  boost::asio::io_context io;
  db::PoolPtr pool;
};

}  // namespace zv::repo_test
