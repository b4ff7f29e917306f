#pragma once
// Declared statements bind into a BoundQuery<Row>; its terminals run it on the client:
//   one()  exactly one row (else the row-count error)
//   opt()  no row or one row
//   all()  every row, in order
//   iter() rows as they arrive
// Row types provide `static Row read(RowReader&)`, reading column i as its declared type.

#include "src/db/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::db {

// Reads one result row column by column. The first failure sticks (later reads return
// empty values), so a row type reads all its columns and the caller checks error() once.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}

  std::string text(int col);
  std::optional<std::string> opt_text(int col);
  Uuid uuid(int col);
  std::optional<Uuid> opt_uuid(int col);
  bool boolean(int col);
  std::int64_t int8(int col);
  double float8(int col);
  Timestamp timestamptz(int col);
  std::optional<Timestamp> opt_timestamptz(int col);
  Json json(int col);
  std::optional<Json> opt_json(int col);
  std::vector<std::int64_t> int8_array(int col);

  const std::optional<DbError>& error() const { return error_; }

 private:
  // The column's bytes, or nullopt after recording why not (NULL in a non-null column,
  // a column past the end, a type other than one of `accepted`).
  std::optional<std::string_view> raw(int col, std::initializer_list<unsigned> accepted, bool nullable);
  void fail(int col, std::string_view reason);
  std::optional<Json> decode_json(int col, std::string_view text);

  const Row& row_;
  std::optional<DbError> error_;
};

template <typename R>
concept RowShape = requires(RowReader& r) {
  { R::read(r) } -> std::same_as<R>;
};

template <RowShape R>
std::expected<R, DbError> read_row(const Row& row) {
  RowReader reader(row);
  R value = R::read(reader);
  if (reader.error()) return std::unexpected(*reader.error());
  return value;
}

// How the server plans a declared statement.
enum class Planning {
  // Prepared once per connection under a name; after a few runs the server may keep one
  // generic plan for every value.
  cached,
  // Sent as the unnamed statement on every call, so each run is planned for its own values:
  // for a statement whose best plan depends on them (a LIKE prefix).
  per_call,
};

// The run helpers: prepare through the connection's statement cache (or, planned per call,
// its cache of parameter types) and run the statement.
asio::awaitable<std::expected<Row, DbError>> fetch_one(QueryClient& client, std::string_view text, Params params,
                                                       Planning planning = Planning::cached);
asio::awaitable<std::expected<std::optional<Row>, DbError>> fetch_opt(QueryClient& client, std::string_view text,
                                                                      Params params,
                                                                      Planning planning = Planning::cached);
asio::awaitable<std::expected<RowStream, DbError>> fetch_stream(QueryClient& client, std::string_view text,
                                                                Params params, Planning planning = Planning::cached);
asio::awaitable<std::expected<std::vector<Row>, DbError>> fetch_all(QueryClient& client, std::string_view text,
                                                                    Params params,
                                                                    Planning planning = Planning::cached);

template <RowShape R>
class TypedRowStream {
 public:
  explicit TypedRowStream(std::expected<RowStream, DbError> raw) : raw_(std::move(raw)) {}

  // The next mapped row, an error item (the stream ends after it), or nothing at the end.
  asio::awaitable<std::optional<std::expected<R, DbError>>> next() {
    if (done_) co_return std::nullopt;
    if (!raw_) {
      done_ = true;
      co_return std::unexpected(raw_.error());
    }
    auto item = co_await raw_->next();
    if (!item) {
      done_ = true;
      co_return std::nullopt;
    }
    if (!*item) {
      done_ = true;
      co_return std::unexpected(item->error());
    }
    auto mapped = read_row<R>(**item);
    if (!mapped) done_ = true;
    co_return mapped;
  }

 private:
  std::expected<RowStream, DbError> raw_;
  bool done_ = false;
};

template <RowShape R>
class BoundQuery {
 public:
  BoundQuery(QueryClient& client, std::string_view text, std::vector<Param> params,
             Planning planning = Planning::cached)
      : client_(&client), text_(text), params_(std::move(params)), planning_(planning) {}

  std::string_view text() const { return text_; }
  const std::vector<Param>& params() const { return params_; }

  // Terminals consume the query (its parameters move into the coroutine frame).
  asio::awaitable<std::expected<R, DbError>> one() && { return run_one(std::move(*this)); }
  asio::awaitable<std::expected<std::optional<R>, DbError>> opt() && { return run_opt(std::move(*this)); }
  asio::awaitable<std::expected<std::vector<R>, DbError>> all() && { return run_all(std::move(*this)); }
  asio::awaitable<TypedRowStream<R>> iter() && { return run_iter(std::move(*this)); }

 private:
  static asio::awaitable<std::expected<R, DbError>> run_one(BoundQuery q) {
    auto row = co_await fetch_one(*q.client_, q.text_, q.params_, q.planning_);
    if (!row) co_return std::unexpected(std::move(row.error()));
    co_return read_row<R>(*row);
  }
  static asio::awaitable<std::expected<std::optional<R>, DbError>> run_opt(BoundQuery q) {
    auto row = co_await fetch_opt(*q.client_, q.text_, q.params_, q.planning_);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::optional<R>();
    auto mapped = read_row<R>(**row);
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    co_return std::optional<R>(std::move(*mapped));
  }
  static asio::awaitable<std::expected<std::vector<R>, DbError>> run_all(BoundQuery q) {
    auto rows = co_await fetch_all(*q.client_, q.text_, q.params_, q.planning_);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<R> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      auto mapped = read_row<R>(row);
      if (!mapped) co_return std::unexpected(std::move(mapped.error()));
      out.push_back(std::move(*mapped));
    }
    co_return out;
  }
  static asio::awaitable<TypedRowStream<R>> run_iter(BoundQuery q) {
    co_return TypedRowStream<R>(co_await fetch_stream(*q.client_, q.text_, q.params_, q.planning_));
  }

  QueryClient* client_;
  std::string_view text_;
  std::vector<Param> params_;
  Planning planning_;
};

// A statement that returns no rows: binding runs it at once and yields the affected-row count.
inline asio::awaitable<std::expected<std::uint64_t, DbError>> run_execute(QueryClient& client, std::string_view text,
                                                                          std::vector<Param> params) {
  auto st = co_await client.prepare_cached(text);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return co_await client.execute(**st, params);
}

}  // namespace zv::db
