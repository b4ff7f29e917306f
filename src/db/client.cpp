#include "src/db/client.hpp"

#include "src/db/connection.hpp"
#include "src/db/retry.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>

namespace zv::db {

namespace {

DbError no_connection() { return DbError(DbError::Kind::Closed, "connection closed"); }

constexpr std::string_view kBegin = "START TRANSACTION";

std::uint64_t affected(const ResultPtr& r) {
  const char* n = PQcmdTuples(const_cast<pg_result*>(r.get()));
  std::uint64_t v = 0;
  if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

// A statement outside any transaction block ran as a transaction of its own: one the database
// refused to serialize had no effect and runs again. Inside a block the failure is the block's.
asio::awaitable<std::expected<ResultPtr, DbError>> run_retrying(Connection& conn, const Statement& st, Params params) {
  for (int run = 1;; ++run) {
    auto r = co_await conn.run(st, params);
    if (r || !is_serialization_failure(r.error()) || conn.in_transaction() || conn.broken() ||
        run >= conn.serialization_retry.attempts)
      co_return r;
    const bool paused = co_await serialization_pause(run, conn.serialization_retry);
    if (!paused) co_return r;
  }
}

}  // namespace

int Row::columns() const { return PQnfields(result_.get()); }

RowStream::RowStream(RowStream&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
RowStream& RowStream::operator=(RowStream&& other) noexcept {
  if (this != &other) conn_ = std::exchange(other.conn_, nullptr);
  return *this;
}
RowStream::~RowStream() = default;  // an unfinished stream is drained by the connection's settle()

asio::awaitable<std::optional<std::expected<Row, DbError>>> RowStream::next() {
  if (!conn_) co_return std::nullopt;
  auto item = co_await conn_->stream_next();
  if (!item || !*item) conn_ = nullptr;
  co_return item;
}

QueryClient::QueryClient(QueryClient&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
QueryClient& QueryClient::operator=(QueryClient&& other) noexcept {
  conn_ = std::exchange(other.conn_, nullptr);
  return *this;
}

asio::awaitable<std::expected<StatementPtr, DbError>> QueryClient::prepare_cached(std::string_view text) {
  if (!conn_) co_return std::unexpected(no_connection());
  co_return co_await conn_->prepare_cached(text);
}

asio::awaitable<std::expected<StatementPtr, DbError>> QueryClient::describe_cached(std::string_view text) {
  if (!conn_) co_return std::unexpected(no_connection());
  co_return co_await conn_->describe_cached(text);
}

asio::awaitable<std::expected<std::uint64_t, DbError>> QueryClient::execute(const Statement& st, Params params) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto r = co_await run_retrying(*conn_, st, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return affected(*r);
}

asio::awaitable<std::expected<std::uint64_t, DbError>> QueryClient::execute(std::string_view text, Params params) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto st = co_await conn_->prepare_unnamed(text);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return co_await execute(**st, params);
}

asio::awaitable<std::expected<std::vector<Row>, DbError>> QueryClient::query(const Statement& st, Params params) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto r = co_await run_retrying(*conn_, st, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  const int n = PQntuples(const_cast<pg_result*>(r->get()));
  std::vector<Row> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) rows.emplace_back(*r, i);
  co_return rows;
}

asio::awaitable<std::expected<std::vector<Row>, DbError>> QueryClient::query(std::string_view text, Params params) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto st = co_await conn_->prepare_unnamed(text);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return co_await query(**st, params);
}

asio::awaitable<std::expected<std::optional<Row>, DbError>> QueryClient::query_opt(const Statement& st,
                                                                                    Params params) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto r = co_await run_retrying(*conn_, st, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  const int n = PQntuples(const_cast<pg_result*>(r->get()));
  if (n > 1) co_return std::unexpected(DbError::row_count());
  if (n == 0) co_return std::optional<Row>();
  co_return std::optional<Row>(Row(std::move(*r), 0));
}

asio::awaitable<std::expected<std::optional<Row>, DbError>> QueryClient::query_opt(std::string_view text,
                                                                                    Params params) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto st = co_await conn_->prepare_unnamed(text);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return co_await query_opt(**st, params);
}

asio::awaitable<std::expected<Row, DbError>> QueryClient::query_one(const Statement& st, Params params) {
  auto row = co_await query_opt(st, params);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(DbError::row_count());
  co_return std::move(**row);
}

asio::awaitable<std::expected<Row, DbError>> QueryClient::query_one(std::string_view text, Params params) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto st = co_await conn_->prepare_unnamed(text);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return co_await query_one(**st, params);
}

asio::awaitable<std::expected<RowStream, DbError>> QueryClient::query_raw(const Statement& st, Params params) {
  if (!conn_) co_return std::unexpected(no_connection());
  {
    auto s = co_await conn_->start_stream(st, params);
    if (!s) co_return std::unexpected(std::move(s.error()));
  }
  co_return RowStream(conn_);
}

asio::awaitable<std::expected<RowStream, DbError>> QueryClient::query_raw(std::string_view text, Params params) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto st = co_await conn_->prepare_unnamed(text);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return co_await query_raw(**st, params);
}

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : QueryClient(conn.get()), pool_(std::move(pool)), owned_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : QueryClient(std::move(other)), pool_(std::move(other.pool_)), owned_(std::move(other.owned_)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    QueryClient::operator=(std::move(other));
    pool_ = std::move(other.pool_);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  conn_ = nullptr;
  if (pool_ && owned_) pool_->give_back(std::move(owned_));
  pool_.reset();
}

std::size_t PooledConnection::named_prepares() const { return owned_ ? owned_->named_prepares() : 0; }
std::uint64_t PooledConnection::serialization_failures() const {
  return owned_ ? owned_->serialization_failures() : 0;
}
SerializationRetry PooledConnection::serialization_retry() const {
  return owned_ ? owned_->serialization_retry : SerializationRetry{};
}
bool PooledConnection::is_broken() const { return !owned_ || owned_->broken(); }

asio::awaitable<std::expected<Transaction, DbError>> PooledConnection::begin() {
  if (!conn_ || conn_->broken()) co_return std::unexpected(no_connection());
  conn_->defer(std::string(kBegin));
  co_return Transaction(conn_, 0);
}

asio::awaitable<std::expected<void, DbError>> PooledConnection::ping() {
  if (!conn_) co_return std::unexpected(no_connection());
  auto r = co_await conn_->simple("SELECT 1");
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, DbError>();
}

Transaction::Transaction(Transaction&& other) noexcept
    : QueryClient(std::move(other)), depth_(other.depth_), open_(std::exchange(other.open_, false)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    abandon();
    QueryClient::operator=(std::move(other));
    depth_ = other.depth_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

Transaction::~Transaction() { abandon(); }

void Transaction::abandon() {
  if (open_ && conn_ && !conn_->withdraw_deferred(opening()) && !conn_->refused(opening())) {
    if (depth_ == 0) {
      conn_->push_pending("ROLLBACK");
    } else {
      conn_->push_pending(fmt::format("ROLLBACK TO SAVEPOINT sp_{}", depth_));
      conn_->push_pending(fmt::format("RELEASE SAVEPOINT sp_{}", depth_));
    }
  }
  open_ = false;
}

asio::awaitable<std::expected<void, DbError>> Transaction::commit() {
  if (!conn_ || !open_) co_return std::unexpected(no_connection());
  if (conn_->withdraw_deferred(opening())) {  // nothing was sent, so nothing to commit
    open_ = false;
    co_return std::expected<void, DbError>();
  }
  if (depth_ > 0) {
    auto r = co_await conn_->simple(fmt::format("RELEASE SAVEPOINT sp_{}", depth_));
    if (!r) co_return std::unexpected(std::move(r.error()));
    open_ = false;
    co_return std::expected<void, DbError>();
  }
  auto r = co_await conn_->simple("COMMIT");
  // A COMMIT the server refused (a serialization failure found at commit) has ended the
  // transaction all the same: nothing is left to roll back.
  open_ = false;
  if (!r) co_return std::unexpected(std::move(r.error()));
  // PostgreSQL answers COMMIT of a failed transaction with a rollback, not an error.
  if (*r == "ROLLBACK") {
    co_return std::unexpected(DbError(DbError::Kind::Server,
                                      "db error: ERROR: the transaction was rolled back because a statement in it failed",
                                      "25P02"));
  }
  co_return std::expected<void, DbError>();
}

asio::awaitable<std::expected<void, DbError>> Transaction::rollback() {
  if (!conn_ || !open_) co_return std::unexpected(no_connection());
  open_ = false;
  if (conn_->withdraw_deferred(opening())) co_return std::expected<void, DbError>();
  if (depth_ > 0) {
    auto r = co_await conn_->simple(fmt::format("ROLLBACK TO SAVEPOINT sp_{}", depth_));
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto rel = co_await conn_->simple(fmt::format("RELEASE SAVEPOINT sp_{}", depth_));
    if (!rel) co_return std::unexpected(std::move(rel.error()));
    co_return std::expected<void, DbError>();
  }
  auto r = co_await conn_->simple("ROLLBACK");
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, DbError>();
}

asio::awaitable<std::expected<Transaction, DbError>> Transaction::savepoint() {
  if (!conn_ || !open_) co_return std::unexpected(no_connection());
  Transaction nested(conn_, depth_ + 1);
  conn_->defer(nested.opening());
  co_return nested;
}

std::string Transaction::opening() const {
  return depth_ == 0 ? std::string(kBegin) : fmt::format("SAVEPOINT sp_{}", depth_);
}

}  // namespace zv::db
