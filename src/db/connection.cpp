/*
 * Drives one libpq connection from coroutines: libpq builds and parses the protocol while Asio
 * waits on its socket, so network waits suspend the coroutine and do not block the thread. A
 * statement goes out through send_prepared(), which encodes the parameters in binary and puts
 * deferred transaction control in front in pipeline mode; its results are then read one at a time
 * by next_result(). The sender must read every result up to the closing null or sync before the
 * next command can start, and settle() does so for an abandoned stream. I/O failures pass through
 * closed_error(), which sets broken_ for good, whereas an error reported by the server leaves the
 * connection usable.
 */
#include "src/db/connection.hpp"

#include "src/db/oids.hpp"
#include "src/db/retry.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zv::db {

namespace {

// A path that can never exist (a file below /dev/null): libpq then reads no password file and
// sends no client certificate, instead of looking in the home directory.
constexpr const char* kNoFile = "/dev/null/none";

// libpq ends its messages with a newline; without it the text can be put inside a longer message.
// A null message gives an empty string.
std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ResultDeleter {
  // ResultPtr points to a const pg_result, but PQclear takes a mutable one, hence the cast.
  void operator()(const pg_result* r) const { PQclear(const_cast<pg_result*>(r)); }
};
// Takes over a raw result, which is cleared when the last ResultPtr to it goes. A Row made from it
// keeps the result alive in the same way.
ResultPtr own(pg_result* r) { return ResultPtr(r, ResultDeleter{}); }

DbError server_error(const pg_result* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  // Errors that libpq makes itself may carry no separate fields, so the whole message is the
  // fallback.
  if (!primary) return DbError(DbError::Kind::Server, "db error: " + trimmed(PQresultErrorMessage(r)), state ? state : "");
  return DbError(DbError::Kind::Server, fmt::format("db error: {}: {}", severity ? severity : "ERROR", primary),
                 state ? state : "");
}

// Appends the low `bytes` bytes of v, most significant first, as the binary protocol wants:
// put_be(out, 258, 4) appends 00 00 01 02. Signed values are cast to unsigned by the caller, which
// keeps their two's complement bits.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000LL;  // 2000-01-01 in Unix micros

// For these types the binary format is just the characters, so one branch of the encoder serves
// them all.
bool text_like(unsigned t) {
  return t == oid::kText || t == oid::kVarchar || t == oid::kBpchar || t == oid::kName || t == oid::kUnknown;
}

// Looks the name up by the variant's index, so the table must follow the order of the alternatives
// in Param::Value. A new alternative needs an entry at the same position, or the read goes astray.
std::string kind_name(const Param::Value& v) {
  static constexpr const char* names[] = {"null",   "text",        "uuid", "bool",   "int8",   "float8",
                                          "timestamptz", "json", "json", "uuid[]", "int8[]"};
  return names[v.index()];
}

// Writes the fixed part of a binary array. An empty array has zero dimensions and stops after 12
// bytes; otherwise the one dimension's size and lower bound follow, 20 bytes in all, and then the
// caller adds each element with its own length.
void put_array_header(std::string& out, unsigned element, std::size_t count) {
  put_be(out, count ? 1 : 0, 4);  // dimensions
  put_be(out, 0, 4);              // no NULLs
  put_be(out, element, 4);
  if (count) {
    put_be(out, count, 4);
    put_be(out, 1, 4);  // lower bound
  }
}

}  // namespace

// "host" must stay the first entry: connect() overwrites keywords[0] with the list of hosts.
std::vector<std::pair<std::string, std::string>> connect_keywords(const ConnectionSettings& s,
                                                                  const std::optional<TlsSettings>& tls) {
  std::vector<std::pair<std::string, std::string>> k = {
      {"host", s.host},
      {"port", std::to_string(s.port)},
      {"dbname", s.db_name},
      {"user", s.user},
      {"passfile", kNoFile},
      {"gssencmode", "disable"},
  };
  // Without a password the keyword is left out altogether.
  if (s.password) k.emplace_back("password", *s.password);
  // With TLS the server's certificate must chain to the given root and match the host name.
  // Without it sslmode is "disable", so libpq never tries TLS on its own.
  if (tls) {
    k.emplace_back("sslmode", "verify-full");
    k.emplace_back("sslrootcert", tls->root_cert_file);
    k.emplace_back("sslcert", kNoFile);
    k.emplace_back("sslkey", kNoFile);
    k.emplace_back("sslsni", "1");
    k.emplace_back("ssl_min_protocol_version", "TLSv1.2");
  } else {
    k.emplace_back("sslmode", "disable");
  }
  return k;
}

void scrub_libpq_environment() {
  PQconninfoOption* options = PQconndefaults();
  if (options) {
    // libpq's own option table names the variable for each setting, so the list follows the
    // library in use; it ends at an entry with a null keyword.
    for (auto* o = options; o->keyword; ++o) {
      if (o->envvar) ::unsetenv(o->envvar);
    }
    PQconninfoFree(options);
  }
  // These variables are removed by name, besides those the option table lists.
  for (const char* v : {"PGSERVICEFILE", "PGSYSCONFDIR", "PGREQUIRESSL"}) ::unsetenv(v);
}

// Gives a fresh buffer per call; the overload below does the work and can reuse one.
std::expected<EncodedParams, DbError> encode_params(const std::vector<unsigned>& types, Params params) {
  EncodedParams e;
  auto r = encode_params(types, params, e);
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

// All values share one buffer, and each is located by offset and length. Pointers would not do,
// since the buffer may move as it grows; send_prepared() makes them once encoding is over. After
// an error `e` holds only part of the parameters and must not be sent.
std::expected<void, DbError> encode_params(const std::vector<unsigned>& types, Params params, EncodedParams& e) {
  if (types.size() != params.size()) {
    return std::unexpected(DbError(DbError::Kind::Parameter,
                                   fmt::format("expected {} parameters but got {}", types.size(), params.size())));
  }
  e.buffer.clear();
  e.offsets.clear();
  e.lengths.clear();
  for (std::size_t i = 0; i < params.size(); ++i) {
    const unsigned t = types[i];
    const auto& v = params[i].value();
    const std::size_t start = e.buffer.size();
    std::string& out = e.buffer;
    bool ok = true;
    bool null = false;
    // Each branch accepts only the database types whose binary layout it writes. There is no
    // widening or narrowing: an int64 sent to an int4 parameter is refused here, before anything
    // reaches the server.
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, Param::Null>) {
            null = true;
          } else if constexpr (std::is_same_v<X, std::string_view>) {
            ok = text_like(t);
            if (ok) out.append(x);
          } else if constexpr (std::is_same_v<X, Uuid>) {
            ok = t == oid::kUuid;
            if (ok) out.append(reinterpret_cast<const char*>(x.bytes.data()), x.bytes.size());
          } else if constexpr (std::is_same_v<X, bool>) {
            ok = t == oid::kBool;
            if (ok) out.push_back(x ? 1 : 0);
          } else if constexpr (std::is_same_v<X, std::int64_t>) {
            ok = t == oid::kInt8;
            if (ok) put_be(out, static_cast<std::uint64_t>(x), 8);
          } else if constexpr (std::is_same_v<X, double>) {
            ok = t == oid::kFloat8;
            if (ok) put_be(out, std::bit_cast<std::uint64_t>(x), 8);
          } else if constexpr (std::is_same_v<X, Timestamp>) {
            ok = t == oid::kTimestamptz;
            // PostgreSQL counts microseconds from 2000, so the Unix count is shifted:
            // 946684801000000 becomes 1000000, one second after the epoch. Earlier times come out
            // negative and keep their sign bits through the cast.
            if (ok) put_be(out, static_cast<std::uint64_t>(x.time_since_epoch().count() - kPgEpochMicros), 8);
          } else if constexpr (std::is_same_v<X, Param::JsonValue> || std::is_same_v<X, Param::JsonText>) {
            ok = t == oid::kJson || t == oid::kJsonb;
            if (ok) {
              // Binary jsonb starts with a format version byte, then the JSON text; plain json is
              // the text alone.
              if (t == oid::kJsonb) out.push_back(1);
              if constexpr (std::is_same_v<X, Param::JsonValue>) {
                out.append(x.value->dump());
              } else {
                out.append(x.text);
              }
            }
          } else if constexpr (std::is_same_v<X, std::span<const Uuid>>) {
            ok = t == oid::kUuidArray;
            if (ok) {
              put_array_header(out, oid::kUuid, x.size());
              for (const Uuid& u : x) {
                // Every array element is preceded by its length in bytes, 16 for a UUID.
                put_be(out, 16, 4);
                out.append(reinterpret_cast<const char*>(u.bytes.data()), 16);
              }
            }
          } else if constexpr (std::is_same_v<X, std::span<const std::int64_t>>) {
            ok = t == oid::kInt8Array;
            if (ok) {
              put_array_header(out, oid::kInt8, x.size());
              for (std::int64_t n : x) {
                put_be(out, 8, 4);
                put_be(out, static_cast<std::uint64_t>(n), 8);
              }
            }
          }
        },
        v);
    if (!ok) {
      return std::unexpected(DbError(DbError::Kind::Parameter,
                                     fmt::format("error serializing parameter {}: cannot send {} as the database type {}",
                                                 i, kind_name(v), oid::name(t))));
    }
    // A NULL is told by offset -1, not by its length: an empty string also has length 0 but keeps
    // a real offset, so it arrives as an empty value and not as NULL.
    e.offsets.push_back(null ? -1 : static_cast<int>(start));
    e.lengths.push_back(null ? 0 : static_cast<int>(e.buffer.size() - start));
  }
  return {};
}

Connection::Connection(asio::any_io_executor executor, pg_conn* conn) : conn_(conn), socket_(executor) {}

Connection::~Connection() {
  // The descriptor must be let go before PQfinish closes it; otherwise the Asio object would close
  // the same number a second time.
  if (socket_.is_open()) socket_.release();  // libpq owns the descriptor
  PQfinish(conn_);
}

// Returns false both for a socket error and for a cancellation; the callers turn either into their
// own error.
asio::awaitable<bool> Connection::wait(bool for_write) {
  const auto type = for_write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
  boost::system::error_code ec;
  co_await socket_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  // A cancellation that came between two waits (while the resolver ran, say) ends this one too:
  // the caller's time limit holds against a peer that has stopped answering.
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

// Marks the connection broken as well as building the error: after a failed send or read the
// protocol position is unknown, so no later statement may use it.
DbError Connection::closed_error(std::string_view what) {
  broken_ = true;
  std::string detail = trimmed(PQerrorMessage(conn_));
  return DbError(DbError::Kind::Closed, detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail));
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, DbError>> Connection::connect(
    asio::any_io_executor executor, const ConnectionSettings& settings, const std::optional<TlsSettings>& tls) {
  auto keywords = connect_keywords(settings, tls);
  // Resolve here, not inside libpq, whose lookup would block the io thread; the host name stays
  // for TLS verification and SNI, one entry per resolved address.
  if (!settings.host.empty() && settings.host.front() != '/') {
    asio::ip::tcp::resolver resolver(executor);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(settings.host, std::to_string(settings.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec || results.empty()) {
      co_return std::unexpected(DbError(DbError::Kind::Connect, fmt::format("failed to look up host \"{}\": {}",
                                                                            settings.host, ec.message())));
    }
    std::string hosts, addrs;
    // The two lists must have the same number of entries, as libpq pairs them by position. Host
    // "db" with two addresses gives "db,db" and the two addresses joined by a comma; the single
    // port applies to both.
    for (const auto& entry : results) {
      if (!addrs.empty()) {
        hosts += ',';
        addrs += ',';
      }
      hosts += settings.host;
      addrs += entry.endpoint().address().to_string();
    }
    keywords[0].second = hosts;
    keywords.emplace_back("hostaddr", addrs);
  }
  // These arrays point into the strings of `keywords`, which therefore must not change between
  // here and PQconnectStartParams. Both end with a null entry.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : keywords) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // The last argument turns off dbname expansion: a database name that looks like a connection
  // string is not taken apart into further settings.
  pg_conn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!raw) co_return std::unexpected(DbError(DbError::Kind::Connect, "out of memory"));
  // From here the Connection owns `raw`, so every early return below closes it. The error text is
  // copied out of libpq before that happens.
  std::unique_ptr<Connection> conn(new Connection(executor, raw));
  auto failed = [&] {
    return DbError(DbError::Kind::Connect, fmt::format("error connecting to server: {}", trimmed(PQerrorMessage(raw))));
  };
  if (PQstatus(raw) == CONNECTION_BAD) co_return std::unexpected(failed());
  if (PQsetnonblocking(raw, 1) != 0) co_return std::unexpected(failed());

  // libpq asks that the first step be treated as if PQconnectPoll had just asked for writing.
  // After that, each pass waits for what the last poll asked for and then polls again, until OK or
  // FAILED.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) co_return std::unexpected(failed());
    const int fd = PQsocket(raw);
    if (fd < 0) co_return std::unexpected(failed());
    // libpq opens a new socket per address it tries.
    if (!conn->socket_.is_open() || conn->socket_.native_handle() != fd) {
      if (auto watched = conn->watch_reads(fd); !watched) co_return std::unexpected(watched.error());
    }
    const bool for_write = status == PGRES_POLLING_WRITING;
    const bool ready = co_await conn->wait(for_write);
    if (!ready) {
      co_return std::unexpected(DbError(DbError::Kind::Connect, "error waiting for the server"));
    }
    status = PQconnectPoll(raw);
  }
  // The handshake waited for writing: watch the socket for reads alone from here on.
  if (auto watched = conn->watch_reads(PQsocket(raw)); !watched) co_return std::unexpected(watched.error());
  co_return conn;
}

// Asio adds write interest to a descriptor's registration at its first wait for writing and
// never takes it away. The socket, edge-triggered, would then wake the thread once more on every
// statement, when the server's acknowledgement frees the send buffer, before the answer comes.
// Registered afresh it is watched for reads again.
std::expected<void, DbError> Connection::watch_reads(int fd) {
  // Released, not closed, as the descriptor is libpq's. No wait may be outstanding on the socket
  // at this point, since release() cancels it.
  if (socket_.is_open()) socket_.release();
  boost::system::error_code ec;
  socket_.assign(fd, ec);
  if (ec) return std::unexpected(DbError(DbError::Kind::Connect, "error watching socket: " + ec.message()));
  return {};
}

// The results read here turn into errors through this method, so that serialization failures are
// counted wherever they turn up, in a deferred statement as well as in a query.
DbError Connection::server_failure(const pg_result* r) {
  DbError error = server_error(r);
  if (is_serialization_failure(error)) ++serialization_failures_;
  return error;
}

bool Connection::in_transaction() const {
  // ACTIVE, a command still running, counts as inside a transaction too. The unknown status of a
  // lost connection does not.
  const auto status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

bool Connection::tls_in_use() const { return PQsslInUse(conn_) == 1; }

bool Connection::idle() const {
  return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::recyclable(std::chrono::milliseconds check_after) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) return false;
  // A connection the server closed while it sat idle (a restart, a terminated backend) shows
  // the peer's shutdown on the socket; nothing is sent to find out.
  if (std::chrono::steady_clock::now() - idle_since_ < check_after) {
    // A connection with an open transaction still passes when a pending rollback or an abandoned
    // stream explains it: ready() settles that before the next statement is sent.
    return PQtransactionStatus(conn_) == PQTRANS_IDLE || needs_settle();
  }
  // The zero timeout makes this a look, not a wait. With nothing to report, the connection goes on
  // to the transaction check.
  pollfd p{PQsocket(conn_), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0) {
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) return false;
    // Bytes may be waiting without the server having gone, such as a notice. Reading them lets
    // libpq take them in, or find out that the connection is closed.
    if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) return false;
  }
  return PQtransactionStatus(conn_) == PQTRANS_IDLE || needs_settle();
}

// PQflush returns 0 when all is sent, 1 when data is left and -1 on failure. `waited` records
// whether the socket was watched for writing, as only then must it be registered afresh for reads.
asio::awaitable<std::expected<void, DbError>> Connection::flush() {
  for (bool waited = false;; waited = true) {
    const int r = PQflush(conn_);
    if (r == 0) {
      if (!waited) co_return std::expected<void, DbError>();
      if (auto watched = watch_reads(PQsocket(conn_)); !watched) co_return std::unexpected(closed_error("error watching socket"));
      co_return std::expected<void, DbError>();
    }
    if (r < 0) co_return std::unexpected(closed_error("error sending to the server"));
    {
      const bool ok = co_await wait(true);
      if (!ok) co_return std::unexpected(closed_error("error waiting for the server"));
    }
    // The server may be waiting for us to read before it reads more.
    if (!PQconsumeInput(conn_)) co_return std::unexpected(closed_error("error reading from the server"));
  }
}

// Reads until PQisBusy says a result is complete, so the PQgetResult at the end cannot block the
// thread. A null pointer is a success that ends one command's results; the caller must clear a
// non-null one.
asio::awaitable<std::expected<pg_result*, DbError>> Connection::next_result() {
  while (PQisBusy(conn_)) {
    boost::system::error_code ec;
    co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled mid-statement, now or between two waits: the connection is broken (and closed
    // when given back), never kept waiting for an answer past the caller's limit.
    if (!ec && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      ec = asio::error::operation_aborted;
    }
    if (ec) co_return std::unexpected(closed_error("error waiting for the server"));
    if (!PQconsumeInput(conn_)) co_return std::unexpected(closed_error("error reading from the server"));
  }
  co_return PQgetResult(conn_);
}

asio::awaitable<void> Connection::settle() {
  if (broken_) co_return;
  if (streaming_) {
    for (;;) {
      auto r = co_await next_result();
      // No flag needs setting here: next_result() has already marked the connection broken.
      if (!r) co_return;
      if (!*r) break;
      PQclear(*r);
    }
    streaming_ = false;
  }
  // Taken out of the member first, so that needs_settle() is false while they run.
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& sql : pending) {
    // simple_exact() and not simple(), which would put deferred statements in front: a rollback of
    // the old transaction must run before a newly deferred START TRANSACTION.
    auto done = co_await simple_exact(sql);
    if (!done) {
      broken_ = true;
      co_return;
    }
  }
}

asio::awaitable<std::expected<void, DbError>> Connection::ready() {
  if (broken_) co_return std::unexpected(DbError(DbError::Kind::Closed, "connection closed"));
  if (needs_settle()) {
    co_await settle();
  }
  // settle() returns nothing and reports its failure through broken_, hence the second check.
  if (broken_) co_return std::unexpected(DbError(DbError::Kind::Closed, "connection closed"));
  co_return std::expected<void, DbError>();
}

asio::awaitable<std::expected<std::string, DbError>> Connection::simple(std::string_view sql) {
  if (streaming_ || !pending_.empty()) {
    {
      auto r = co_await ready();
      if (!r) co_return std::unexpected(r.error());
    }
  }
  std::string text;
  // The deferred statements travel in the same query string, in order: with "START TRANSACTION"
  // and "SAVEPOINT sp_1" waiting, the text becomes "START TRANSACTION; SAVEPOINT sp_1; " and then
  // `sql`. The pending ones, run by ready() above, come before all of these.
  for (const auto& d : deferred_) text += d + "; ";
  deferred_.clear();
  text += sql;
  co_return co_await simple_exact(text);
}

// One simple-protocol query (possibly several statements); the tag is the last statement's.
asio::awaitable<std::expected<std::string, DbError>> Connection::simple_exact(const std::string& text) {
  if (broken_) co_return std::unexpected(DbError(DbError::Kind::Closed, "connection closed"));
  if (!PQsendQuery(conn_, text.c_str())) co_return std::unexpected(closed_error("error sending query"));
  {
    auto f = co_await flush();
    if (!f) co_return std::unexpected(f.error());
  }
  std::optional<DbError> error;
  std::string tag;
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) break;
    auto res = own(*r);
    const auto st = PQresultStatus(*r);
    if (st == PGRES_FATAL_ERROR) {
      // Only the first error is kept, and reading goes on to the null result; stopping early would
      // leave the next command blocked by unread results.
      if (!error) error = server_failure(*r);
    } else {
      tag = PQcmdStatus(*r);
    }
  }
  if (error) co_return std::unexpected(*error);
  co_return tag;
}

asio::awaitable<std::expected<StatementPtr, DbError>> Connection::prepare(std::string_view text, std::string name) {
  {
    auto r = co_await ready();
    if (!r) co_return std::unexpected(r.error());
  }
  const std::string sql(text);
  // Parse and Describe in one round trip: the server infers the parameter types.
  if (!PQenterPipelineMode(conn_)) co_return std::unexpected(closed_error("error entering pipeline mode"));
  // Already in pipeline mode, so send_deferred() only queues its statements, and the sync sent
  // below covers them too.
  const auto deferred = send_deferred();
  if (!deferred) co_return std::unexpected(deferred.error());
  if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr) ||
      !PQsendDescribePrepared(conn_, name.c_str()) || !PQpipelineSync(conn_)) {
    co_return std::unexpected(closed_error("error sending prepare"));
  }
  {
    auto f = co_await flush();
    if (!f) co_return std::unexpected(f.error());
  }
  std::optional<DbError> error;
  // The deferred results come first and must be read off here, or the count of `index` below would
  // be out of step.
  if (*deferred) {
    auto d = co_await read_deferred();
    if (!d) co_return std::unexpected(d.error());
    error = std::move(*d);
  }
  auto statement = std::make_shared<Statement>();
  statement->name = name;
  // Counts the non-null results: 0 is the answer to the prepare, 1 that to the describe, which
  // alone carries the parameter types. The nulls between commands are not counted.
  int index = 0;
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) continue;  // end of one command's results
    auto res = own(*r);
    const auto st = PQresultStatus(*r);
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st == PGRES_FATAL_ERROR) {
      if (!error) error = server_failure(*r);
    } else if (st == PGRES_COMMAND_OK && index == 1) {
      const int n = PQnparams(*r);
      statement->param_types.reserve(n);
      for (int i = 0; i < n; ++i) statement->param_types.push_back(PQparamtype(*r, i));
    }
    ++index;
  }
  // libpq leaves pipeline mode only once all results are read, so a server error is returned after
  // this and not from within the loop.
  if (!PQexitPipelineMode(conn_)) co_return std::unexpected(closed_error("error leaving pipeline mode"));
  if (error) co_return std::unexpected(*error);
  co_return StatementPtr(std::move(statement));
}

asio::awaitable<std::expected<StatementPtr, DbError>> Connection::prepare_cached(std::string_view text) {
  if (auto it = cache_.find(text); it != cache_.end()) co_return it->second;
  // The counter moves on even when the prepare fails, so a name is never used twice on this
  // connection. Only successes enter the cache.
  auto st = co_await prepare(text, fmt::format("zv{}", next_statement_++));
  if (!st) co_return st;
  ++named_prepares_;
  cache_.emplace(std::string(text), *st);
  co_return st;
}

asio::awaitable<std::expected<StatementPtr, DbError>> Connection::describe_cached(std::string_view text) {
  if (auto it = described_.find(text); it != described_.end()) co_return it->second;
  auto st = co_await prepare(text, "");
  if (!st) co_return st;
  // The copy carries the query text, and a non-empty per_call_text is what makes send_prepared()
  // parse the query again on each call. The statement on the server may thus be replaced by a
  // later prepare without harm.
  auto per_call = std::make_shared<Statement>(**st);
  per_call->per_call_text = std::string(text);
  auto& kept = described_.emplace(std::string(text), std::move(per_call)).first->second;
  co_return kept;
}

asio::awaitable<std::expected<StatementPtr, DbError>> Connection::prepare_unnamed(std::string_view text) {
  co_return co_await prepare(text, "");
}

void Connection::defer(std::string sql) {
  // The same text can be deferred again, as savepoint names recur, so an earlier refusal must not
  // speak for the new one.
  std::erase(refused_, sql);
  deferred_.push_back(std::move(sql));
}

bool Connection::refused(std::string_view sql) const {
  return std::find(refused_.begin(), refused_.end(), sql) != refused_.end();
}

bool Connection::withdraw_deferred(std::string_view sql) {
  // Only the last one can go: a later deferred statement may depend on those before it.
  if (deferred_.empty() || deferred_.back() != sql) return false;
  deferred_.pop_back();
  return true;
}

std::expected<bool, DbError> Connection::send_deferred() {
  if (deferred_.empty()) return false;
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && !PQenterPipelineMode(conn_)) {
    return std::unexpected(closed_error("error entering pipeline mode"));
  }
  for (const auto& sql : deferred_) {
    // A failed send shows as a missing result, read below like any other failure.
    PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  }
  // Kept so that read_deferred() can match results to statements by position. This runs before the
  // results are known, and deferred_ is free for new entries from here on.
  sent_ = std::move(deferred_);
  deferred_.clear();
  return true;
}

// The deferred statements' results: the outer error is a broken connection, the inner one the
// first statement the server refused (the commands after it then come back aborted).
asio::awaitable<std::expected<std::optional<DbError>, DbError>> Connection::read_deferred() {
  std::optional<DbError> error;
  const auto sent = std::move(sent_);
  sent_.clear();
  // `i` moves only at the null that ends a statement's results. If the second of three fails, the
  // third comes back aborted: the second's error is returned, and both texts go into refused_.
  for (std::size_t i = 0; i < sent.size();) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) {
      ++i;  // end of one statement's results
      continue;
    }
    const auto status = PQresultStatus(*r);
    if (status == PGRES_FATAL_ERROR && !error) error = server_failure(*r);
    if (status == PGRES_FATAL_ERROR || status == PGRES_PIPELINE_ABORTED) refused_.push_back(sent[i]);
    PQclear(*r);
  }
  co_return error;
}

// Skips what is left, nulls included, up to the sync. One must have been sent, or this would wait
// for a result that never comes.
asio::awaitable<std::expected<void, DbError>> Connection::finish_pipeline() {
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) continue;
    const auto status = PQresultStatus(*r);
    PQclear(*r);
    if (status == PGRES_PIPELINE_SYNC) break;
  }
  if (!PQexitPipelineMode(conn_)) co_return std::unexpected(closed_error("error leaving pipeline mode"));
  co_return std::expected<void, DbError>();
}

asio::awaitable<std::expected<void, DbError>> Connection::send_prepared(const Statement& st, Params params,
                                                                        bool& pipelined) {
  if (broken_ || needs_settle()) {
    auto r = co_await ready();
    if (!r) co_return std::unexpected(r.error());
  }
  // Encoding comes before send_deferred() on purpose: a parameter error then leaves the deferred
  // statements unsent, where withdraw_deferred() can still take them back.
  if (auto encoded = encode_params(st.param_types, params, encoded_); !encoded) {
    co_return std::unexpected(encoded.error());
  }
  const std::size_t n = params.size();
  values_.resize(n);
  // Format 1 is binary, for every parameter; the results are asked for in binary as well.
  formats_.assign(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    values_[i] = encoded_.offsets[i] < 0 ? nullptr : encoded_.buffer.data() + encoded_.offsets[i];
  }
  const auto deferred = send_deferred();
  if (!deferred) co_return std::unexpected(deferred.error());
  pipelined = *deferred;
  // Parse, bind and execute of the unnamed statement, or bind and execute of the named one.
  const bool sent =
      st.per_call_text.empty()
          ? PQsendQueryPrepared(conn_, st.name.c_str(), static_cast<int>(n), values_.data(), encoded_.lengths.data(),
                                formats_.data(), 1)
          : PQsendQueryParams(conn_, st.per_call_text.c_str(), static_cast<int>(n), st.param_types.data(),
                              values_.data(), encoded_.lengths.data(), formats_.data(), 1);
  // Outside pipeline mode the send itself ends with a sync, so one is added only when deferred
  // statements went ahead.
  if (!sent || (pipelined && !PQpipelineSync(conn_))) {
    co_return std::unexpected(closed_error("error sending query"));
  }
  if (PQflush(conn_) == 0) co_return std::expected<void, DbError>();  // the usual case: all sent at once
  co_return co_await flush();
}

asio::awaitable<std::expected<ResultPtr, DbError>> Connection::run(const Statement& st, Params params) {
  bool pipelined = false;
  {
    auto s = co_await send_prepared(st, params, pipelined);
    if (!s) co_return std::unexpected(s.error());
  }
  ResultPtr result;
  std::optional<DbError> error;
  if (pipelined) {
    auto d = co_await read_deferred();
    if (!d) co_return std::unexpected(d.error());
    error = std::move(*d);
  }
  // The null ends this statement's own results. In pipeline mode the sync is still to come, and
  // finish_pipeline() reads it.
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) break;
    auto res = own(*r);
    const auto status = PQresultStatus(*r);
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
      if (!error) error = server_failure(*r);
    } else if (status != PGRES_PIPELINE_ABORTED && !result) {
      result = std::move(res);
    }
  }
  if (pipelined) {
    auto f = co_await finish_pipeline();
    if (!f) co_return std::unexpected(f.error());
  }
  // Returned only now that the pipeline is closed, so the connection can take another statement.
  // An error from a deferred statement came first and wins over the aborted query's.
  if (error) co_return std::unexpected(*error);
  if (!result) co_return std::unexpected(DbError(DbError::Kind::Protocol, "the server sent no result"));
  co_return result;
}

asio::awaitable<std::expected<void, DbError>> Connection::start_stream(const Statement& st, Params params) {
  // Single-row mode stays out of pipeline mode: deferred statements go first, on their own.
  if (!deferred_.empty()) {
    // simple() empties deferred_, so send_prepared() below finds none and `pipelined` stays false.
    auto d = co_await simple("");
    if (!d) co_return std::unexpected(d.error());
  }
  bool pipelined = false;
  {
    auto s = co_await send_prepared(st, params, pipelined);
    if (!s) co_return std::unexpected(s.error());
  }
  // libpq accepts this only after the query is sent and before its first result is fetched.
  PQsetSingleRowMode(conn_);
  streaming_ = true;
  co_return std::expected<void, DbError>();
}

// Gives one row per call and no value at the end. A server error is held back until all results
// are read and then returned once; the call after that finds streaming_ false and gives no value.
asio::awaitable<std::optional<std::expected<Row, DbError>>> Connection::stream_next() {
  if (!streaming_) co_return std::nullopt;
  std::optional<std::expected<Row, DbError>> item;
  for (;;) {
    auto r = co_await next_result();
    if (!r) {
      streaming_ = false;
      co_return std::unexpected(r.error());
    }
    if (!*r) {
      streaming_ = false;
      co_return item;
    }
    auto res = own(*r);
    const auto status = PQresultStatus(*r);
    if (status == PGRES_SINGLE_TUPLE) {
      // In single-row mode each row is a result of its own, so the index is 0 and the Row keeps
      // that result alive.
      co_return std::expected<Row, DbError>(Row(std::move(res), 0));
    }
    if (status == PGRES_FATAL_ERROR && !item) item = std::unexpected(server_failure(*r));
    // PGRES_TUPLES_OK ends the rows; keep reading up to the end of the results.
  }
}

}  // namespace zv::db
