#pragma once
// QueryClient: the session a statement runs on — a connection borrowed from the pool
// (PooledConnection, with its statement cache) or a transaction open on one (Transaction).
// Repositories normally use the declared statements of src/queries and their terminals;
// the operations below are what those run on.

#include "src/db/error.hpp"
#include "src/db/param.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;

namespace zv::db {

namespace asio = boost::asio;

class Connection;
class Pool;
class Transaction;

// How often a transaction the database refused to serialize (SQLSTATE 40001) is run, and the
// random pauses between the runs (retry.hpp).
struct SerializationRetry {
  int attempts = 6;                           // the first run included
  std::chrono::microseconds first{5000};      // the longest pause after the first failure
  std::chrono::microseconds longest{200000};  // no pause longer than this
};

// A statement prepared on the server, with the parameter types the server inferred.
struct Statement {
  std::string name;  // empty for the one-shot (unnamed) statement
  std::vector<unsigned> param_types;
  // Set for a statement planned per call: each run sends this text as the unnamed statement
  // with its values, in one round trip, so the server plans it for those values.
  std::string per_call_text;
};
using StatementPtr = std::shared_ptr<const Statement>;

// One row of a result; shares the received data, so it stays valid after the client moves on.
class Row {
 public:
  Row(std::shared_ptr<const pg_result> result, int index) : result_(std::move(result)), index_(index) {}
  const pg_result* result() const { return result_.get(); }
  int index() const { return index_; }
  int columns() const;

 private:
  std::shared_ptr<const pg_result> result_;
  int index_;
};

// Rows handed over as they arrive. While it is alive its connection is busy; dropping it
// early makes the connection discard the rest before its next statement.
class RowStream {
 public:
  RowStream() = default;
  RowStream(RowStream&&) noexcept;
  RowStream& operator=(RowStream&&) noexcept;
  ~RowStream();

  // The next row, an error (which ends the stream), or nothing at the end.
  asio::awaitable<std::optional<std::expected<Row, DbError>>> next();

 private:
  friend class QueryClient;
  explicit RowStream(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

// A statement run outside a transaction that the database refuses to serialize (SQLSTATE
// 40001) is run again a few times after a short random pause (retry.hpp); one inside a
// transaction fails, and the transaction is run again whole by its owner.
class QueryClient {
 public:
  QueryClient(const QueryClient&) = delete;
  QueryClient& operator=(const QueryClient&) = delete;

  asio::awaitable<std::expected<StatementPtr, DbError>> prepare_cached(std::string_view text);
  // The statement to run planned per call; only its parameter types are kept, by exact text.
  asio::awaitable<std::expected<StatementPtr, DbError>> describe_cached(std::string_view text);
  // With a text, the statement is prepared unnamed for this one call.
  asio::awaitable<std::expected<std::uint64_t, DbError>> execute(const Statement& st, Params params);
  asio::awaitable<std::expected<std::uint64_t, DbError>> execute(std::string_view text, Params params);
  asio::awaitable<std::expected<Row, DbError>> query_one(const Statement& st, Params params);
  asio::awaitable<std::expected<Row, DbError>> query_one(std::string_view text, Params params);
  asio::awaitable<std::expected<std::optional<Row>, DbError>> query_opt(const Statement& st, Params params);
  asio::awaitable<std::expected<std::optional<Row>, DbError>> query_opt(std::string_view text, Params params);
  asio::awaitable<std::expected<RowStream, DbError>> query_raw(const Statement& st, Params params);
  asio::awaitable<std::expected<RowStream, DbError>> query_raw(std::string_view text, Params params);
  // Every row at once (one result buffer instead of one per row).
  asio::awaitable<std::expected<std::vector<Row>, DbError>> query(const Statement& st, Params params);
  asio::awaitable<std::expected<std::vector<Row>, DbError>> query(std::string_view text, Params params);

 protected:
  explicit QueryClient(Connection* conn) : conn_(conn) {}
  QueryClient(QueryClient&& other) noexcept;
  QueryClient& operator=(QueryClient&& other) noexcept;
  ~QueryClient() = default;

  Connection* conn_;
};

// A connection borrowed from the pool; going out of scope gives it back.
class PooledConnection final : public QueryClient {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  // "START TRANSACTION", sent with the transaction's first statement (a begin that never
  // runs one sends nothing). The transaction must not outlive this connection.
  asio::awaitable<std::expected<Transaction, DbError>> begin();
  // The health probe "SELECT 1", outside the query layer.
  asio::awaitable<std::expected<void, DbError>> ping();

  // Statements this connection has prepared on the server under a name (cache misses).
  std::size_t named_prepares() const;
  // SQLSTATE 40001 answers this connection has had (see retry.hpp).
  std::uint64_t serialization_failures() const;
  // The pool's settings for running refused transactions again.
  SerializationRetry serialization_retry() const;
  bool is_broken() const;

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  void give_back();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> owned_;
};

// An open transaction. Dropped without commit() it is rolled back ("ROLLBACK") before the
// connection runs anything else or goes back to the pool. savepoint() opens a nested one
// ("SAVEPOINT sp_N", sent like the begin), which lets the outer transaction go on after a
// failed statement. Statements use the connection's statement cache as pooled ones do.
class Transaction final : public QueryClient {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  ~Transaction();

  // "COMMIT" ("RELEASE SAVEPOINT sp_N" when nested).
  asio::awaitable<std::expected<void, DbError>> commit();
  // "ROLLBACK" ("ROLLBACK TO SAVEPOINT sp_N" then release, when nested).
  asio::awaitable<std::expected<void, DbError>> rollback();
  asio::awaitable<std::expected<Transaction, DbError>> savepoint();

  bool is_open() const { return open_; }

 private:
  friend class PooledConnection;
  Transaction(Connection* conn, int depth) : QueryClient(conn), depth_(depth), open_(true) {}
  void abandon();
  // The statement that opens it, sent in front of its first statement.
  std::string opening() const;

  int depth_ = 0;
  bool open_ = false;
};

}  // namespace zv::db
