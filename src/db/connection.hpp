#pragma once
// One libpq connection in non-blocking mode, its socket watched by Asio. Internal to the
// database layer: everything else goes through QueryClient.

#include "src/db/client.hpp"
#include "src/db/pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct pg_conn;

namespace zv::db {

using ResultPtr = std::shared_ptr<const pg_result>;

// The libpq keywords a connection is opened with (hostaddr is added per resolved address).
std::vector<std::pair<std::string, std::string>> connect_keywords(const ConnectionSettings& settings,
                                                                  const std::optional<TlsSettings>& tls);
// Removes the environment variables libpq would read for settings we did not give it
// (PGPASSWORD, PGAPPNAME, PGOPTIONS, PGSERVICE, ...); pools are made at start-up, before
// other threads read the environment.
void scrub_libpq_environment();

// Binary parameter encoding for the types the server inferred; exposed for the unit tests.
struct EncodedParams {
  std::string buffer;
  std::vector<int> offsets;  // -1 for NULL
  std::vector<int> lengths;
};
// Encodes into `out`, reusing its storage.
std::expected<void, DbError> encode_params(const std::vector<unsigned>& types, Params params, EncodedParams& out);
std::expected<EncodedParams, DbError> encode_params(const std::vector<unsigned>& types, Params params);

class Connection {
 public:
  static asio::awaitable<std::expected<std::unique_ptr<Connection>, DbError>> connect(
      asio::any_io_executor executor, const ConnectionSettings& settings, const std::optional<TlsSettings>& tls);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<std::expected<StatementPtr, DbError>> prepare_cached(std::string_view text);
  // A statement planned per call (see Statement::per_call_text); its parameter types are
  // learnt once per connection from an unnamed prepare.
  asio::awaitable<std::expected<StatementPtr, DbError>> describe_cached(std::string_view text);
  // An unnamed statement, valid until the next prepare.
  asio::awaitable<std::expected<StatementPtr, DbError>> prepare_unnamed(std::string_view text);
  // Runs a prepared statement and returns its whole result (tuples or command).
  asio::awaitable<std::expected<ResultPtr, DbError>> run(const Statement& st, Params params);
  // Runs a prepared statement in single-row mode; rows then come from stream_next().
  asio::awaitable<std::expected<void, DbError>> start_stream(const Statement& st, Params params);
  asio::awaitable<std::optional<std::expected<Row, DbError>>> stream_next();
  void abandon_stream() { /* the rest is discarded by settle() */ }
  // A statement over the simple protocol (transaction control, the health probe); returns
  // the command tag.
  asio::awaitable<std::expected<std::string, DbError>> simple(std::string_view sql);

  // Statements to run before anything else (the rollback of a dropped transaction).
  void push_pending(std::string sql) { pending_.push_back(std::move(sql)); }
  // Transaction control sent in front of the next statement, in the same round trip
  // ("START TRANSACTION", "SAVEPOINT sp_N"); a failure among them is that statement's error.
  void defer(std::string sql);
  // Takes back `sql` if it is the last deferred statement and so was never sent.
  bool withdraw_deferred(std::string_view sql);
  // True when `sql`, deferred, was sent but refused (or skipped after a refusal): what it
  // would have opened is not open, so there is nothing to roll back.
  bool refused(std::string_view sql) const;
  bool needs_settle() const { return streaming_ || !pending_.empty(); }
  // Drains an abandoned stream and runs the pending statements; a failure breaks the connection.
  asio::awaitable<void> settle();

  bool broken() const { return broken_; }
  void mark_broken() { broken_ = true; }
  // The quick check before reuse: no query; the socket is looked at only when the connection
  // sat idle long enough for the server to have gone away (a statement on a connection cut
  // since then fails once and the connection is replaced).
  bool recyclable(std::chrono::milliseconds check_after);
  void mark_idle() { idle_since_ = std::chrono::steady_clock::now(); }
  // Not broken and outside any transaction or command.
  bool idle() const;
  std::size_t named_prepares() const { return named_prepares_; }
  // Set by the pool as it lends the connection.
  SerializationRetry serialization_retry;
  // Errors with SQLSTATE 40001 this connection has received, ever.
  std::uint64_t serialization_failures() const { return serialization_failures_; }
  // Inside a transaction block (open or failed): a statement's failure there is the block's.
  bool in_transaction() const;
  bool tls_in_use() const;
  pg_conn* native() const { return conn_; }

 private:
  Connection(asio::any_io_executor executor, pg_conn* conn);

  asio::awaitable<std::expected<void, DbError>> ready();
  asio::awaitable<std::expected<void, DbError>> flush();
  asio::awaitable<std::expected<pg_result*, DbError>> next_result();
  asio::awaitable<std::expected<StatementPtr, DbError>> prepare(std::string_view text, std::string name);
  asio::awaitable<std::expected<std::string, DbError>> simple_exact(const std::string& text);
  // Sends the deferred statements ahead of the next command in pipeline mode; returns whether
  // it did (the results then end with a sync, read by finish_pipeline()).
  std::expected<bool, DbError> send_deferred();
  asio::awaitable<std::expected<std::optional<DbError>, DbError>> read_deferred();
  asio::awaitable<std::expected<void, DbError>> finish_pipeline();
  asio::awaitable<std::expected<void, DbError>> send_prepared(const Statement& st, Params params, bool& pipelined);
  asio::awaitable<bool> wait(bool for_write);
  std::expected<void, DbError> watch_reads(int fd);
  DbError closed_error(std::string_view what);
  DbError server_failure(const pg_result* r);

  pg_conn* conn_;
  asio::posix::stream_descriptor socket_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, StatementPtr, TextHash, std::equal_to<>> cache_;
  std::unordered_map<std::string, StatementPtr, TextHash, std::equal_to<>> described_;
  EncodedParams encoded_;  // reused by every send
  std::vector<const char*> values_;
  std::vector<int> formats_;
  std::uint64_t next_statement_ = 0;
  std::size_t named_prepares_ = 0;
  std::uint64_t serialization_failures_ = 0;
  std::vector<std::string> pending_;
  std::vector<std::string> deferred_;
  std::vector<std::string> sent_;  // the deferred statements of the round trip in flight
  std::vector<std::string> refused_;
  bool broken_ = false;
  bool streaming_ = false;
  std::chrono::steady_clock::time_point idle_since_{};
};

}  // namespace zv::db
