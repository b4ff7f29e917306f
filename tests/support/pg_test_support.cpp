/*
 * Creates throwaway PostgreSQL databases for tests through blocking libpq calls, runs SQL in them
 * and drops them again. A new database is created over a connection to the server's "postgres"
 * database, then filled over connections of its own. Statements go through run(), which turns a
 * failed result into an exception; reads continue through rows_of() and first_value().
 * TestDatabase connects anew for each call, while HeldConnection stays on one session. The
 * environment is read again at drop time, so it must still name the same server then.
 */
#include "tests/support/pg_test_support.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace zv::pg_test {

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// The two arrays run in parallel and end at the null key. A null password value counts as not
// given, so libpq falls back to its own sources such as PGPASSWORD.
ConnPtr open(const config::DatabaseConfig& c) {
  const std::string port = std::to_string(c.port);
  const char* keys[] = {"host", "port", "user", "dbname", "password", nullptr};
  const char* values[] = {c.host.c_str(), port.c_str(), c.user.c_str(), c.db_name.c_str(),
                          c.password ? c.password->c_str() : nullptr, nullptr};
  // libpq returns an object even for a failed connection, and it must still be finished; owning it
  // before the status check covers the throw below.
  ConnPtr conn(PQconnectdbParams(keys, values, 0));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(fmt::format("test database: cannot connect to {}:{}/{}: {}", c.host, c.port, c.db_name,
                                         conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  // Without this, libpq prints server notices to stderr and clutters the test output.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// PQexec accepts several statements in one string, which lets a whole schema file load in one
// call; only the last result comes back. An empty string has a status of its own and throws.
ResultPtr run(PGconn* conn, std::string_view sql) {
  ResultPtr r(PQexec(conn, std::string(sql).c_str()));
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(fmt::format("test database: {} failed: {}", sql.substr(0, 80), PQerrorMessage(conn)));
  }
  return r;
}

// The pid separates processes, the counter separates calls within one, and the random part covers
// reused pids. With pid 4242, a first call drawing 0xab gives zvt_4242_0_ab, which needs no
// quoting in SQL.
std::string unique_name() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("zvt_{}_{}_{:x}", ::getpid(), counter++, rd() & 0xffffff);
}

}  // namespace

std::optional<config::DatabaseConfig> server_from_env() {
  const char* host = std::getenv("ZV_PG_HOST");
  // An empty variable counts as unset, here and for the port and user below.
  if (!host || !*host) return std::nullopt;
  const char* port = std::getenv("ZV_PG_PORT");
  const char* user = std::getenv("ZV_PG_USER");
  config::DatabaseConfig c;
  c.host = host;
  c.port = static_cast<std::uint16_t>(port && *port ? std::atoi(port) : 5432);
  c.user = user && *user ? user : "postgres";
  c.db_name = "postgres";
  return c;
}

std::string read_source_file(std::string_view relative_path) {
  const std::string path = fmt::format("{}/{}", ZV_SOURCE_DIR, relative_path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("test database: cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<TestDatabase> TestDatabase::create(DatabaseOptions options) {
  auto server = server_from_env();
  if (!server) return std::nullopt;
  config::DatabaseConfig c = *server;
  c.db_name = unique_name();
  {
    auto admin = open(*server);
    run(admin.get(), fmt::format("CREATE DATABASE {}", c.db_name));
  }
  // Ownership starts before the schema loads, so if either file fails, the destructor drops the
  // half-built database.
  TestDatabase db(c);
  db.exec(read_source_file("db/schema.sql"));
  if (options.seed) db.exec(read_source_file("db/seed.sql"));
  return db;
}

TestDatabase::TestDatabase(TestDatabase&& other) noexcept : config_(std::move(other.config_)), owned_(other.owned_) {
  // Leaves one owner; otherwise the moved-from object would drop the database still in use.
  other.owned_ = false;
}

TestDatabase& TestDatabase::operator=(TestDatabase&& other) noexcept {
  if (this != &other) {
    // Must come before config_ is overwritten, since drop() takes the name from it.
    drop();
    config_ = std::move(other.config_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TestDatabase::~TestDatabase() { drop(); }

// Runs from the destructor and the noexcept move assignment, where an escaping exception would
// terminate the process, so failures are swallowed.
void TestDatabase::drop() {
  if (!owned_) return;
  owned_ = false;
  try {
    auto server = server_from_env();
    if (!server) return;
    auto admin = open(*server);
    // FORCE ends sessions still connected, such as those of a pool that outlives this object;
    // without it the server would refuse the drop.
    run(admin.get(), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", config_.db_name));
  } catch (...) {
    // A database left behind is harmless; the next run starts with fresh names.
  }
}

// The connection closes on return, so SET values, temporary tables and open transactions don't
// reach the next call.
void TestDatabase::exec(std::string_view sql) const {
  auto conn = open(config_);
  run(conn.get(), sql);
}

namespace {

std::vector<std::vector<std::optional<std::string>>> rows_of(PGconn* conn, std::string_view sql) {
  auto r = run(conn, sql);
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto& row = rows.emplace_back();
    for (int j = 0; j < PQnfields(r.get()); ++j) {
      // PQgetvalue returns an empty string for NULL too, so only this check tells them apart.
      if (PQgetisnull(r.get(), i, j)) {
        row.emplace_back();
      } else {
        row.emplace_back(PQgetvalue(r.get(), i, j));
      }
    }
  }
  return rows;
}

std::string first_value(PGconn* conn, std::string_view sql) {
  auto rows = rows_of(conn, sql);
  // A statement that returns no rows, such as INSERT without RETURNING, also ends here, after it
  // has run.
  if (rows.empty() || rows[0].empty()) throw std::runtime_error(fmt::format("test database: no row for {}", sql));
  return rows[0][0].value_or("");
}

}  // namespace

std::vector<std::vector<std::optional<std::string>>> TestDatabase::query(std::string_view sql) const {
  auto conn = open(config_);
  return rows_of(conn.get(), sql);
}

std::string TestDatabase::scalar(std::string_view sql) const {
  auto conn = open(config_);
  return first_value(conn.get(), sql);
}

struct HeldConnection::Impl {
  ConnPtr conn;
};

HeldConnection::HeldConnection(const config::DatabaseConfig& config) : impl_(new Impl{open(config)}) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
HeldConnection::~HeldConnection() = default;
void HeldConnection::exec(std::string_view sql) const { run(impl_->conn.get(), sql); }
std::string HeldConnection::scalar(std::string_view sql) const { return first_value(impl_->conn.get(), sql); }

void queue_chess_jobs(const TestDatabase& db, int count) {
  db.exec("INSERT INTO \"user\" (provider_user_id, last_log_in, display_name, notify_by_email, id) VALUES "
           "('u1', now(), 'Ann', false, '6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8')");
  // The user_id in the payload repeats the id inserted above. A count of 3 yields job-1 to job-3;
  // 0 yields the user alone.
  db.exec(std::string(R"(INSERT INTO jobs (id, payload, trace_context) SELECT gen_random_uuid(), jsonb_build_object(
      'job_id', 'job-' || n, 'image_file_name', null, 'image_content_type', null,
      'user_id', '6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8',
      'step_session', jsonb_build_object(
        'step1_data', jsonb_build_object('HobbyId', '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e'),
        'step2_data', jsonb_build_object('title_or_parent', jsonb_build_object('Title', 'Games'),
                                         'offer', 'Weekly games', 'post_type_code', 'offer',
                                         'tags', jsonb_build_array(jsonb_build_object('New', 'Blitz'))),
        'step3_data', jsonb_build_object('coordinates', jsonb_build_object('latitude', 52.5, 'longitude', 13.4),
                                         'country_code', 'de', 'region', null, 'city', null))), '{}'
      FROM generate_series(1, )") + std::to_string(count) + ") AS n");
}

}  // namespace zv::pg_test
