/*
 * Runs the built server as a child process and judges it from outside: by its printed lines, its
 * exit status, its HTTP answers and the rows it leaves in PostgreSQL. ServerProcess gives a test
 * its working directory and environment, and QueuedSessionWrites adds a table lock that keeps
 * session writes queued. A serving test creates a database, starts the child, waits for a line
 * that shows it is ready, acts, sends the stop and reads the tables after the exit. That order
 * matters, since requests or signals sent before the line could meet a half-started server. Tests
 * that need a database skip without one.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/socket.h>

#include "lib/http_client/http_client.hpp"
#include "lib/ip2location/test_db.hpp"
#include "tests/add_offer/multipart_body.hpp"
#include "tests/process/child.hpp"
#include "tests/support/pg_test_support.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

// A working directory with the local-run configuration and a public key file, as the server
// finds it in a deployment.
class ServerProcess : public ::testing::Test {
 protected:
  // The directory is named after the test process, so parallel test processes do not collide,
  // while tests within one process use the same path in turn and rely on TearDown to clear it. The
  // server is started with this directory as its working directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zv_process_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "config");
    fs::copy_file(fs::path(ZV_SOURCE_DIR) / "config/app.yml", dir_ / "config/app.yml",
                  fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "public.pem") << "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // For start-ups that are expected to fail: it blocks until the child ends and keeps stderr apart
  // from stdout, so the fatal message can be checked on its own. The fields left out of
  // ChildOptions keep their defaults, among them the 20 s limit.
  testing::ChildResult run(std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH", (dir_ / "public.pem").string());
    env.emplace_back("NO_COLOR", "1");
    return testing::run_child({ZV_SERVER_BINARY, dir_.string(), std::move(env)});
  }

  // A server that gets through start-up: a seeded database, a geolocation file, free ports.
  std::vector<std::pair<std::string, std::string>> serving_env(const config::DatabaseConfig& database) {
    // A small geolocation file is generated for the test, so no real data file is needed. A failed
    // write is recorded as a test failure here, before the server could complain about the file.
    auto geo = dir_ / "ip2location.bin";
    EXPECT_TRUE(ip2location::test_db::write(geo, ip2location::test_db::build(ip2location::test_db::sample_rows())));
    // Both listening ports are 0, so the kernel picks them and tests cannot collide on a number. A
    // test that wants to send requests must replace them, as serving_env_on does.
    return {{"RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH", (dir_ / "public.pem").string()},
            {"RADAV__IP2LOC_DB_PATH", geo.string()},
            {"RADAV__DATABASE_CONFIG__HOST", database.host},
            {"RADAV__DATABASE_CONFIG__PORT", std::to_string(database.port)},
            {"RADAV__DATABASE_CONFIG__USER", database.user},
            {"RADAV__DATABASE_CONFIG__DB_NAME", database.db_name},
            {"NO_COLOR", "1"},
            {"RADAV__SERVER_CONFIG__PORT", "0"},
            {"SITE_ADDR", "127.0.0.1:0"}};
  }

  // The same on ports chosen before the start, so a test can reach both servers.
  std::vector<std::pair<std::string, std::string>> serving_env_on(const config::DatabaseConfig& database,
                                                                   unsigned short server_port, unsigned short app_port) {
    auto env = serving_env(database);
    // The two port entries are removed before new ones are added. Appending alone would put the
    // same name into the environment twice and leave it to the reader which one counts.
    std::erase_if(env, [](const auto& kv) { return kv.first == "RADAV__SERVER_CONFIG__PORT" || kv.first == "SITE_ADDR"; });
    env.emplace_back("RADAV__SERVER_CONFIG__PORT", std::to_string(server_port));
    env.emplace_back("SITE_ADDR", "127.0.0.1:" + std::to_string(app_port));
    return env;
  }

  fs::path dir_;
};

TEST_F(ServerProcess, BrokenConfigurationStopsWithTheKeyNamedAndStatusTwo) {
  struct Case {
    std::pair<std::string, std::string> override;
    std::string message;
  };
  // The cases fail at different depths: "port" is not a number, "Staging" is no known variant, and
  // 0 parses as a capacity but is refused for its value.
  const std::vector<Case> cases = {
      {{"RADAV__SERVER_CONFIG__PORT", "port"}, "for key `server_config.port`"},
      {{"RADAV__ENVIRONMENT_CONFIG", "Staging"}, "unknown variant `Staging`"},
      {{"RADAV__SESSION_CACHE_CONFIG__WRITE_BACK_QUEUE_CAPACITY", "0"}, "room for at least one op"},
  };
  for (const auto& c : cases) {
    // One setting is broken at a time on top of the copied app.yml, so the message can only come
    // from that key.
    auto r = run({c.override});
    ASSERT_TRUE(r.exit_status.has_value()) << c.message;
    EXPECT_EQ(*r.exit_status, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("fatal: ")) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The start line must be absent from stdout: the process has to stop before it begins to
    // serve, not after.
    EXPECT_EQ(r.out.find("Starting server"), std::string::npos) << r.out;
  }
}

TEST_F(ServerProcess, MissingConfigurationFileIsFatal) {
  // Takes away the file SetUp copied; the rest of the directory stays, so the missing
  // configuration is the only difference. The message has to name the path that was looked for.
  fs::remove(dir_ / "config/app.yml");
  auto r = run({});
  ASSERT_TRUE(r.exit_status.has_value());
  EXPECT_EQ(*r.exit_status, 2);
  EXPECT_NE(r.err.find("config/app.yml"), std::string::npos) << r.err;
}

// Lines in the order an operator sees them; each must come after the one before.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  // The search position moves behind each match, so a line that appears only before its
  // predecessor is reported as missing. Other output between the lines is allowed. A failed
  // assertion leaves this helper but not the calling test.
  std::size_t at = 0;
  for (const auto& line : lines) {
    auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found + line.size();
  }
}

TEST_F(ServerProcess, PipedStdinKeepsServingAfterThePipeCloses) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  testing::RunningChild child({ZV_SERVER_BINARY, dir_.string(), serving_env(db->config()), std::chrono::seconds(20),
                               testing::ChildOptions::Stdin::OpenPipe});
  ASSERT_TRUE(child.wait_for_output("App server waiting for shutdown signal", std::chrono::seconds(20))) << child.out();
  EXPECT_NE(child.out().find("Stdin is not a TTY; skipping interactive Ctrl+D shutdown handler."), std::string::npos);
  child.end_input();
  // The server must outlive its closed input: no exit may be seen within 1.5 s. It is not stopped
  // by the test; the RunningChild destructor kills it at the end of the scope.
  EXPECT_FALSE(child.wait_exit(std::chrono::milliseconds(1500)).has_value()) << child.out();
}

TEST_F(ServerProcess, EndOfInputOnATerminalShutsDownInOrder) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  testing::RunningChild child({ZV_SERVER_BINARY, dir_.string(), serving_env(db->config()), std::chrono::seconds(20),
                               testing::ChildOptions::Stdin::Terminal});
  ASSERT_TRUE(child.wait_for_output("App server waiting for shutdown signal", std::chrono::seconds(20))) << child.out();
  // On the terminal this types a newline and then Ctrl+D, because the character means end of input
  // only at the start of a line.
  child.end_input();
  auto status = child.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << child.out();
  EXPECT_EQ(*status, 0) << child.out();
  // The sender's confirmation and the servers' reactions run concurrently.
  EXPECT_NE(child.out().find("Shutdown signal sent successfully"), std::string::npos) << child.out();
  // "Starting server" is listed twice on purpose. The first match includes the address; the third
  // entry is searched for only after "Starting Ctrl+D handler", so it needs a further occurrence
  // and cannot be met by the first line.
  expect_in_order(child.out(), {"Starting server at http://127.0.0.1:0", "Starting Ctrl+D handler", "Starting server",
                                "Ctrl+D received!", "Server shutdown completed successfully",
                                "App server shutdown completed successfully", "Sending shutdown signal to workers",
                                "Waiting for workers to shutdown gracefully", "Worker 0 stopped gracefully",
                                "Worker 1 stopped gracefully", "Application shutdown complete"});
  EXPECT_NE(child.out().find("Server received shutdown signal, starting graceful shutdown"), std::string::npos);
  EXPECT_NE(child.out().find("App server received shutdown signal, starting graceful shutdown"), std::string::npos);
}

// A service manager's stop: the same orderly shutdown as end of input. Jobs queued before the
// start are worked off by the poller meanwhile; each one is either published whole or left
// queued, never half written.
TEST_F(ServerProcess, SigtermShutsDownInOrderAndLeavesNoJobHalfDone) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  // The jobs are queued before the server exists, so the poller has work from its first moment and
  // the signal can arrive in the middle of it.
  pg_test::queue_chess_jobs(*db, 40);
  testing::RunningChild child({ZV_SERVER_BINARY, dir_.string(), serving_env(db->config()), std::chrono::seconds(30),
                               testing::ChildOptions::Stdin::OpenPipe});
  // Waits for the first pickup, not for the ready line: a signal sent earlier might find no job in
  // progress and the test would prove little.
  ASSERT_TRUE(child.wait_for_output("Jobs poller picked up job", std::chrono::seconds(20))) << child.out();
  child.send_signal(SIGTERM);
  auto status = child.wait_exit(std::chrono::seconds(25));
  ASSERT_TRUE(status.has_value()) << child.out();
  EXPECT_EQ(*status, 0) << child.out();
  // The sender's confirmation and the servers' reactions run concurrently.
  EXPECT_NE(child.out().find("Shutdown signal sent successfully"), std::string::npos) << child.out();
  expect_in_order(child.out(), {"SIGTERM received!", "Server shutdown completed successfully",
                                "App server shutdown completed successfully",
                                "Sending shutdown signal to workers", "Waiting for workers to shutdown gracefully",
                                "Worker 0 stopped gracefully", "Worker 1 stopped gracefully",
                                "Application shutdown complete"});
  EXPECT_NE(child.out().find("Jobs poller received shutdown signal"), std::string::npos) << child.out();
  // Published listings and remaining jobs must add up to the 40 queued ones: 12 published, for
  // instance, must leave 28. A lost job gives a smaller sum, and one that was published but kept
  // its row gives a larger one.
  const int published = std::stoi(db->scalar("SELECT count(*) FROM noncommercial_listing"));
  const int left = std::stoi(db->scalar("SELECT count(*) FROM jobs"));
  EXPECT_EQ(published + left, 40);
  // Without this the sum would also hold for a server that published nothing and left all 40 jobs
  // queued.
  EXPECT_GE(published, 1);
  // A listing and its tag link are separate rows, so equal counts show that no listing was stored
  // without its link.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM noncommercial_listing_u_hobby_tag"), std::to_string(published));
  // A session outlives its job only when the flow completed and the row was deleted after it.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM graph_flow_sessions WHERE id NOT IN (SELECT payload->>'job_id' FROM jobs)"),
            "0");
}

// A running server whose wizard answers wait behind a lock on add_offer_sessions that another
// connection holds: reads pass, writes wait, so every answer's write is still queued.
struct QueuedWizardAnswers {
  static constexpr int kSessions = 4;
  std::unique_ptr<pg_test::HeldConnection> lock;
  std::unique_ptr<testing::RunningChild> child;
  std::vector<std::string> ids;  // session i ends with the answer "Hobby i latest"
  unsigned short port = 0;       // "Server"
};

// Lines in the order an operator sees them at a stop by SIGTERM.
const std::vector<std::string> kSigtermShutdownLines = {
    "SIGTERM received!", "Server shutdown completed successfully", "App server shutdown completed successfully",
    "Sending shutdown signal to workers", "Waiting for workers to shutdown gracefully", "Worker 0 stopped gracefully"};

class QueuedSessionWrites : public ServerProcess {
 protected:
  // Brings a server to the point where its session writes are stuck, filling `run` as it goes. It
  // returns void because the ASSERT macros require that, and callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that a failure here ends their test too. With sessions at 0 the
  // lock is held but nothing is queued.
  void start(QueuedWizardAnswers& run, const pg_test::TestDatabase& db, std::string drain_deadline_secs,
             int sessions = QueuedWizardAnswers::kSessions) {
    auto env = serving_env(db.config());
    // The port is fixed before the start because the test has to send requests to it. SITE_ADDR
    // stays at port 0, as the second server is not contacted here.
    const auto port = run.port = testing::free_port();
    std::erase_if(env, [](const auto& kv) { return kv.first == "RADAV__SERVER_CONFIG__PORT"; });
    env.emplace_back("RADAV__SERVER_CONFIG__PORT", std::to_string(port));
    env.emplace_back("RADAV__SESSION_CACHE_CONFIG__SHUTDOWN_DRAIN_DEADLINE_SECS", std::move(drain_deadline_secs));

    run.lock = std::make_unique<pg_test::HeldConnection>(db.config());
    // EXCLUSIVE mode lets plain SELECTs through but blocks inserts, updates and deletes. It is
    // taken before the server starts, so no session write can slip in ahead of it. The transaction
    // stays open until a test sends COMMIT on this connection.
    run.lock->exec("BEGIN; LOCK TABLE add_offer_sessions IN EXCLUSIVE MODE");
    run.child = std::make_unique<testing::RunningChild>(testing::ChildOptions{
        ZV_SERVER_BINARY, dir_.string(), env, std::chrono::seconds(60), testing::ChildOptions::Stdin::OpenPipe});
    auto& child = *run.child;
    ASSERT_TRUE(child.wait_for_output("App server waiting for shutdown signal", std::chrono::seconds(20)))
        << child.out();

    http_client::Client client({.limits = {.connect_timeout = std::chrono::seconds(5),
                                           .total_timeout = std::chrono::seconds(20)}});
    const std::string page = fmt::format("http://127.0.0.1:{}/en/add-offer.html?step=step1", port);
    // Posts one step-1 form as the browser page would. Without an id no cookie is sent and the
    // server opens a new session; with one, the answer goes to that session. A transport error
    // throws, since a non-void lambda cannot use the ASSERT macros.
    auto answer = [&](const std::string& hobby, const std::optional<std::string>& id) {
      http_client::Headers headers{{"Content-Type", add_offer::testing::kMultipartType}, {"HX-Request", "true"}};
      if (id) headers.push_back({"Cookie", "aos=" + *id});
      auto r = client.perform({"POST", page, std::move(headers),
                               add_offer::testing::multipart({{"hobby_id", ""}, {"own_hobby", hobby}})});
      if (!r) throw std::runtime_error(r.error().display());
      return std::move(*r);
    };
    // Two answers per session: the table must end with the second.
    for (int i = 0; i < sessions; ++i) {
      auto first = answer(fmt::format("Hobby {} first", i), std::nullopt);
      ASSERT_EQ(first.status, 200) << first.body;
      std::smatch m;
      // The session id is taken from the cookie of the first answer; the second answer and the
      // later database checks depend on it. The pattern accepts 36 characters of hex digits and
      // hyphens, followed by a semicolon.
      const std::string cookie(first.header("Set-Cookie").value_or(""));
      ASSERT_TRUE(std::regex_search(cookie, m, std::regex("^aos=([0-9a-f-]{36});"))) << cookie;
      run.ids.push_back(m[1]);
      ASSERT_EQ(answer(fmt::format("Hobby {} latest", i), run.ids.back()).status, 200);
    }
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
    // With no answers sent there is no write to block, so the wait below would run out and fail.
    if (sessions == 0) return;
    // Polls for up to 400 rounds of at most 50 ms, about 20 s in the drains. Reading the output
    // meanwhile keeps the child from blocking on a full pipe, which would look like a stuck
    // writer.
    for (int i = 0; i < 400 && db.scalar(waiting) == "0"; ++i) child.drain(std::chrono::milliseconds(50));
    // Exactly one backend waits although four sessions sent eight answers by default: a single
    // write is at the lock and the others are held back in the server's queue.
    ASSERT_EQ(db.scalar(waiting), "1") << "the writer is not waiting on the lock\n" << child.out();
    // This read passes the lock and finds no rows, which confirms that the answers accepted with
    // status 200 are not in the table yet.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM add_offer_sessions"), "0");
  }
};

// A service manager's stop while the writes are queued; the lock goes once the shutdown has
// begun. Every session must end in the table with its latest answer, whether the lock goes at
// once or after the per-worker wait would have passed, as long as it goes within the drain
// deadline.
TEST_F(QueuedSessionWrites, SigtermWritesEveryQueuedWizardAnswer) {
  struct Case {
    std::string name;
    std::chrono::milliseconds hold_after_shutdown;
  };
  // The second case holds the lock for 6.5 s, well inside the 30 s drain deadline given to start.
  // It shows that the writer is allowed the longer deadline and is not dropped with the ordinary
  // wait.
  const std::vector<Case> cases = {{"released as the workers are awaited", std::chrono::milliseconds(0)},
                                   {"released past the per-worker wait", std::chrono::milliseconds(6500)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = pg_test::TestDatabase::create({.seed = true});
    if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
    // Declared after the database so that the child and the lock connection are gone before the
    // database object is destroyed. Each case gets fresh ones.
    QueuedWizardAnswers run;
    ASSERT_NO_FATAL_FAILURE(start(run, *db, "30"));
    auto& child = *run.child;
    child.send_signal(SIGTERM);
    // The lock must not go before this line, or the queue could empty while the servers are still
    // stopping and the drain would go untested.
    ASSERT_TRUE(child.wait_for_output("Waiting for workers to shutdown gracefully", std::chrono::seconds(20)))
        << child.out();
    // Spends the hold time reading output instead of sleeping. For a hold of 0 ms the condition
    // fails at once and the lock is released without delay.
    for (const auto until = std::chrono::steady_clock::now() + c.hold_after_shutdown;
         std::chrono::steady_clock::now() < until;) {
      child.drain(std::chrono::milliseconds(50));
    }
    run.lock->exec("COMMIT");

    auto status = child.wait_exit(std::chrono::seconds(40));
    ASSERT_TRUE(status.has_value()) << child.out();
    EXPECT_EQ(*status, 0) << child.out();
    // The shared list stops at worker 0 because the line for worker 1 depends on the test: here it
    // stops in time, in the drain deadline test it is given up.
    auto lines = kSigtermShutdownLines;
    lines.insert(lines.end(), {"Worker 1 stopped gracefully", "Application shutdown complete"});
    expect_in_order(child.out(), lines);
    EXPECT_NE(child.out().find("Add-offer-session writer drain complete"), std::string::npos) << child.out();
    // A drop or a failed write is also looked for in the log, so a failure points to its cause and
    // not just to a missing row.
    EXPECT_EQ(child.out().find("dropping queued add_offer_session"), std::string::npos) << child.out();
    EXPECT_EQ(child.out().find("upsert failed"), std::string::npos) << child.out();
    for (int i = 0; i < QueuedWizardAnswers::kSessions; ++i) {
      // One row per session is expected, holding the "latest" text. Writes applied in the wrong
      // order would leave "first" in the row and fail here.
      auto rows = db->query("SELECT data::text FROM add_offer_sessions WHERE id = '" + run.ids[i] + "'");
      ASSERT_EQ(rows.size(), 1u) << "session " << i << " lost\n" << child.out();
      EXPECT_NE(rows[0][0]->find(fmt::format("Hobby {} latest", i)), std::string::npos) << *rows[0][0];
    }
  }
}

// A step-1 answer that is in flight: the server has read its header and asked for its body.
class AnswerInFlight {
 public:
  AnswerInFlight(unsigned short port, const std::string& hobby)
      : body_(add_offer::testing::multipart({{"hobby_id", ""}, {"own_hobby", hobby}})) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string head = fmt::format(
        "POST /en/add-offer.html?step=step1 HTTP/1.1\r\nHost: 127.0.0.1\r\nHX-Request: true\r\n"
        "Content-Type: {}\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n",
        add_offer::testing::kMultipartType, body_.size());
    boost::asio::write(socket_, boost::asio::buffer(head));
    boost::asio::read_until(socket_, boost::asio::dynamic_buffer(answer_), "\r\n\r\n");
    // rfind with position 0 tests for a prefix. Any other reply, such as a refusal, means that the
    // request is not in flight, so the test stops here.
    if (answer_.rfind("HTTP/1.1 100", 0) != 0) throw std::runtime_error("no 100 Continue: " + answer_);
    // Drops the interim reply, so that finish() finds the final status line at the start of the
    // buffer.
    answer_.clear();
  }

  // Sends the body and reads the answer to the end of the connection (20 s at most); the session
  // id it set.
  std::string finish() {
    boost::asio::write(socket_, boost::asio::buffer(body_));
    const timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    // Reads through the native handle because the receive timeout applies to plain recv calls: a
    // timeout gives -1 and ends the loop, just as the 0 of a closed connection does. A partial
    // answer is then judged below.
    for (ssize_t n; (n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0)) > 0;) {
      answer_.append(buffer, static_cast<std::size_t>(n));
    }
    std::smatch m;
    // Acceptance needs both a 200 and a session cookie. Field names are matched in either case, as
    // HTTP does not distinguish them.
    if (answer_.rfind("HTTP/1.1 200", 0) != 0 ||
        !std::regex_search(answer_, m, std::regex("\r\nset-cookie: aos=([0-9a-f-]{36});", std::regex::icase))) {
      throw std::runtime_error("no acceptance within 20 s: " + answer_);
    }
    return m[1];
  }

 private:
  std::string body_;
  std::string answer_;
  // The context is declared before the socket, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

// Answers that the servers accept while they finish their requests at a stop are in the queue
// the writer drains once both have stopped, the table held all the while: each is in the table
// after the exit, written from the queue, with or without answers queued before the stop.
TEST_F(QueuedSessionWrites, AnswersAcceptedDuringTheStopAreWritten) {
  // With 0 the writer has nothing pending when the stop begins; with 4 it is already stuck at the
  // lock. The late answers must survive in both situations.
  for (int before : {0, QueuedWizardAnswers::kSessions}) {
    SCOPED_TRACE(fmt::format("{} sessions queued before the stop", before));
    auto db = pg_test::TestDatabase::create({.seed = true});
    if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
    QueuedWizardAnswers run;
    ASSERT_NO_FATAL_FAILURE(start(run, *db, "30", before));
    auto& child = *run.child;
    std::vector<std::unique_ptr<AnswerInFlight>> in_flight;
    for (int i = 0; i < 3; ++i) {
      // Opened before the signal, so the server already has these requests when it begins to stop.
      // The number in the hobby text ties each answer to its row later.
      in_flight.push_back(std::make_unique<AnswerInFlight>(run.port, fmt::format("Hobby {} during the stop", i)));
    }
    child.send_signal(SIGTERM);
    // The bodies are held back until the server has noticed the stop. Sent earlier, the answers
    // could be finished before the shutdown and would test the ordinary path.
    ASSERT_TRUE(child.wait_for_output("Server received shutdown signal", std::chrono::seconds(20))) << child.out();
    std::vector<std::string> during;
    // The table is still locked here, so these answers can only succeed if accepting one does not
    // wait for its write.
    for (auto& answer : in_flight) during.push_back(answer->finish());
    // With the table held, nothing may wait on it before the servers are done.
    ASSERT_TRUE(child.wait_for_output("Waiting for workers to shutdown gracefully", std::chrono::seconds(20)))
        << child.out();
    // Released only once the servers are done and the workers are awaited; from here on the writer
    // can empty its queue.
    run.lock->exec("COMMIT");

    auto status = child.wait_exit(std::chrono::seconds(40));
    ASSERT_TRUE(status.has_value()) << child.out();
    EXPECT_EQ(*status, 0) << child.out();
    expect_in_order(child.out(), {"App server shutdown completed successfully",
                                  "Add-offer-session writer received shutdown; draining queue",
                                  "Add-offer-session writer drain complete", "Application shutdown complete"});
    // The fallback line would mean that an answer was written directly, past the queue. Its
    // absence shows that the rows came from the drain.
    EXPECT_EQ(child.out().find("falling back to sync upsert"), std::string::npos) << child.out();
    EXPECT_EQ(child.out().find("dropping queued add_offer_session"), std::string::npos) << child.out();
    for (std::size_t i = 0; i < during.size(); ++i) {
      // Looks for the session id and the hobby text together, so an answer stored under another
      // session's id would not count.
      EXPECT_EQ(db->scalar("SELECT count(*) FROM add_offer_sessions WHERE id = '" + during[i] +
                           fmt::format("' AND data::text LIKE '%Hobby {} during the stop%'", i)),
                "1")
          << "answer " << i << " lost\n" << child.out();
    }
    for (int i = 0; i < before; ++i) {
      EXPECT_EQ(db->scalar("SELECT count(*) FROM add_offer_sessions WHERE id = '" + run.ids[i] +
                           fmt::format("' AND data::text LIKE '%Hobby {} latest%'", i)),
                "1");
    }
  }
}

// The table stays locked past the drain deadline: the writer is given up with its line, and the
// process still ends in order with status 0 rather than hanging or dying on the dropped task.
TEST_F(QueuedSessionWrites, AWriterStillWaitingAtTheDrainDeadlineIsGivenUpInOrder) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  QueuedWizardAnswers run;
  // A drain deadline of 1 s, against a lock that is not released while the server runs, makes the
  // writer miss it for certain.
  ASSERT_NO_FATAL_FAILURE(start(run, *db, "1"));
  auto& child = *run.child;
  child.send_signal(SIGTERM);
  auto status = child.wait_exit(std::chrono::seconds(40));
  // Comes after the exit on purpose: an earlier COMMIT would let the writer finish. It stands
  // before the assertions so that the lock is given up even if they fail.
  run.lock->exec("COMMIT");
  ASSERT_TRUE(status.has_value()) << child.out();
  EXPECT_EQ(*status, 0) << child.out();
  // The same order of lines as in a normal stop, except that worker 1 is reported as dropped. The
  // final line must still follow.
  auto lines = kSigtermShutdownLines;
  lines.insert(lines.end(), {"Worker 1 did not stop within timeout, task will be dropped", "Application shutdown complete"});
  expect_in_order(child.out(), lines);
}

TEST_F(ServerProcess, TwoServersOnOneDatabasePublishEachJobOnce) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  pg_test::queue_chess_jobs(*db, 50);
  auto env = serving_env(db->config());
  // Equal to the lease window: start-up warns that a running job could be claimed twice.
  env.emplace_back("RADAV__JOB_QUEUE_CONFIG__HEARTBEAT_INTERVAL_SECS", "60");
  // Both servers get the same environment and so the same database; their ports are 0, which lets
  // them run side by side.
  std::vector<std::unique_ptr<testing::RunningChild>> servers;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(std::make_unique<testing::RunningChild>(testing::ChildOptions{
        ZV_SERVER_BINARY, dir_.string(), env, std::chrono::seconds(60), testing::ChildOptions::Stdin::OpenPipe}));
  }
  // Waits until the queue is empty, for at most 600 rounds of two drains of 25 ms, about 30 s.
  // Both outputs are read in turn, so neither server stalls on a full pipe.
  for (int i = 0; i < 600 && db->scalar("SELECT count(*) FROM jobs") != "0"; ++i) {
    for (auto& server : servers) server->drain(std::chrono::milliseconds(25));
  }
  // Both are signalled before either is awaited, so they shut down at the same time and the second
  // does not keep running during the first wait.
  for (auto& server : servers) server->send_signal(SIGTERM);
  for (auto& server : servers) {
    auto status = server->wait_exit(std::chrono::seconds(25));
    ASSERT_TRUE(status.has_value()) << server->out();
    EXPECT_EQ(*status, 0) << server->out();
    EXPECT_NE(server->out().find("job_queue_config.heartbeat_interval_secs (60) is not below lease_window_secs (60)"),
              std::string::npos);
  }
  EXPECT_EQ(db->scalar("SELECT count(*) FROM jobs"), "0");
  // A job published by both servers would show as a 51st listing. The queued jobs share one hobby,
  // so the 50 listings share a single tag row while having 50 links to it.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM noncommercial_listing"), "50");
  EXPECT_EQ(db->scalar("SELECT count(*) FROM u_hobby_tag"), "1");
  EXPECT_EQ(db->scalar("SELECT count(*) FROM noncommercial_listing_u_hobby_tag"), "50");
  EXPECT_EQ(db->scalar("SELECT count(*) FROM moderation_failed_offers"), "0");
}

// What one raw connection to a server reads: the answer's status line, or "" when the server
// closed it without a byte.
class RawConnection {
 public:
  // Each 127/8 address stands for another client.
  explicit RawConnection(unsigned short port, std::string_view from = "127.0.0.1") {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address(from), 0});
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  std::string status_of(std::string_view request) {
    // Errors go into a code instead of being thrown, because a connection closed by the server is
    // an expected outcome here: the answer stays empty and "" is returned.
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(request.data(), request.size()), ec);
    const timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    boost::asio::read_until(socket_, boost::asio::dynamic_buffer(answer), "\r\n", ec);
    return answer.substr(0, answer.find("\r\n"));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

// Both servers take their connection limit from server_config.max_connections, close a
// connection past it unread and say so, and refuse a folded header line with 400.
TEST_F(ServerProcess, BothServersHoldTheConnectionLimitAndRefuseFoldedHeaders) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  const auto server_port = testing::free_port();
  const auto app_port = testing::free_port();
  auto env = serving_env_on(db->config(), server_port, app_port);
  env.emplace_back("RADAV__SERVER_CONFIG__MAX_CONNECTIONS", "1");
  testing::RunningChild child({ZV_SERVER_BINARY, dir_.string(), env, std::chrono::seconds(60),
                               testing::ChildOptions::Stdin::OpenPipe});
  ASSERT_TRUE(child.wait_for_output("App server waiting for shutdown signal", std::chrono::seconds(20))) << child.out();
  const std::string plain = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The line " two" starts with a space, which makes it a continuation of X-Note, the old folded
  // form of a header.
  const std::string folded = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n two\r\n\r\n";
  // The checks run against both servers in turn, since each keeps its own limit and prints its own
  // address in the log line.
  for (const auto port : {server_port, app_port}) {
    {
      // This connection takes the only place and keeps it until the end of the inner block. Status
      // 404 is accepted beside 200 because the test is about being served at all, not about the
      // route.
      RawConnection held(port);
      const auto status = held.status_of(plain);
      EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 404 Not Found") << port << ": " << status;
      // A second connection is closed without an answer while the first is open.
      EXPECT_EQ(RawConnection(port).status_of(plain), "") << port;
      // The folded request goes over the held connection, as a new one would be turned away by the
      // limit before its header was read.
      EXPECT_EQ(held.status_of(folded), "HTTP/1.1 400 Bad Request") << port;
    }
    // Once the held connection has closed, a new one is served.
    std::string after;
    // The server learns of the closed connection with a delay, so the attempt is repeated up to
    // 250 times with pauses of 20 ms, about 5 s.
    for (int i = 0; i < 250 && after.empty(); ++i) {
      after = RawConnection(port).status_of(plain);
      if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(after.empty()) << port;
    // The output collected so far may lack the newest lines; this reads more before the search.
    child.drain(std::chrono::milliseconds(50));
    EXPECT_NE(child.out().find(fmt::format("Open connections at the limit of 1 on 127.0.0.1:{}: closed", port)),
              std::string::npos)
        << child.out();
  }
  child.send_signal(SIGTERM);
  EXPECT_TRUE(child.wait_exit(std::chrono::seconds(25)).has_value()) << child.out();
}

// Both servers hold one client address to server_config.max_connections_per_address and the
// proxy named in server_config.proxy_addresses to the total only.
TEST_F(ServerProcess, BothServersHoldOneAddressToItsShareButNotTheProxy) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  const auto server_port = testing::free_port();
  const auto app_port = testing::free_port();
  auto env = serving_env_on(db->config(), server_port, app_port);
  env.emplace_back("RADAV__SERVER_CONFIG__MAX_CONNECTIONS_PER_ADDRESS", "1");
  env.emplace_back("RADAV__SERVER_CONFIG__PROXY_ADDRESSES", "127.0.0.3");
  testing::RunningChild child({ZV_SERVER_BINARY, dir_.string(), env, std::chrono::seconds(60),
                               testing::ChildOptions::Stdin::OpenPipe});
  ASSERT_TRUE(child.wait_for_output("App server waiting for shutdown signal", std::chrono::seconds(20))) << child.out();
  const std::string plain = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto served = [](const std::string& status) { return status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 404 Not Found"; };
  for (const auto port : {server_port, app_port}) {
    RawConnection held(port, "127.0.0.2");
    EXPECT_TRUE(served(held.status_of(plain))) << port;
    EXPECT_EQ(RawConnection(port, "127.0.0.2").status_of(plain), "") << port;
    // A different address is served while the first one is at its limit, so the refusal was not
    // caused by the total.
    RawConnection other(port, "127.0.0.4");
    EXPECT_TRUE(served(other.status_of(plain))) << port;
    // Both proxy connections are open at once, which would break the limit of 1 if the proxy
    // counted as an ordinary client.
    RawConnection proxy_first(port, "127.0.0.3");
    RawConnection proxy_second(port, "127.0.0.3");
    EXPECT_TRUE(served(proxy_first.status_of(plain))) << port;
    EXPECT_TRUE(served(proxy_second.status_of(plain))) << port;
    child.drain(std::chrono::milliseconds(50));
    EXPECT_NE(child.out().find(fmt::format("Connections of one client at the limit of 1 on 127.0.0.1:{} (the last from "
                                           "127.0.0.2): closed",
                                           port)),
              std::string::npos)
        << child.out();
  }
  child.send_signal(SIGTERM);
  EXPECT_TRUE(child.wait_exit(std::chrono::seconds(25)).has_value()) << child.out();
}

// What curl reads from one request, over HTTP/1.1 or HTTP/2 with prior knowledge: the status,
// the fields with their names in lower case (HTTP/1.1's connection fields left out), the body;
// session ids, which differ between any two requests, are masked.
std::string curl_answer(bool http2, unsigned short port, const std::string& path, const std::vector<std::string>& args) {
  // Quotes an argument for the shell popen starts. Inside single quotes only the quote itself is
  // special, so it is closed, escaped and reopened: it's becomes 'it'\''s'. Paths with "?" and "&"
  // pass through unchanged this way.
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string command = std::string("curl -s -i ") + (http2 ? "--http2-prior-knowledge" : "--http1.1");
  for (const auto& a : args) command += " " + quote(a);
  command += " " + quote(fmt::format("http://127.0.0.1:{}{}", port, path));
  // The deleter closes the stream with pclose, on early returns too. If popen fails the pointer is
  // null, the loop below does not run, and the function reports "no answer".
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  auto end = out.find("\r\n\r\n");
  // With -i curl prints interim replies as header blocks of their own. They are removed one by one
  // until the first block is the final answer, so an extra 100 on one protocol does not count as a
  // difference.
  while (end != std::string::npos && std::regex_search(out.substr(0, end), std::regex("^HTTP/\\S+ 1\\d\\d"))) {
    out.erase(0, end + 4);  // "100 Continue"
    end = out.find("\r\n\r\n");
  }
  if (end == std::string::npos) return "no answer: " + out;
  std::istringstream head(out.substr(0, end));
  std::string line, normal;
  std::getline(head, line);
  std::smatch status;
  // Only the number is kept, because HTTP/2 has no reason phrase: "HTTP/1.1 200 OK" and "HTTP/2
  // 200" both become "200".
  if (std::regex_search(line, status, std::regex("^HTTP/\\S+ (\\d{3})"))) normal = status[1].str() + "\n";
  while (std::getline(head, line)) {
    // getline splits at the newline and leaves the carriage return, which would otherwise end up
    // in the compared value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // HTTP/2 sends field names in lower case while HTTP/1.1 may not, so names are folded. Values
    // and the order of the fields are kept as received and do count in the comparison.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "connection" || name == "keep-alive") continue;
    normal += name + ":" + line.substr(colon + 1) + "\n";
  }
  normal += "\n" + out.substr(end + 4);
  // Runs over header and body together, so an id in a cookie and the same kind of id inside the
  // page are both masked.
  return std::regex_replace(normal, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<id>");
}

// HTTP/2 is a second way into the same site: every kind of route of both servers answers the
// same bytes over it as over HTTP/1.1, as curl sees them.
TEST_F(ServerProcess, BothServersAnswerTheSameOverHttp2AsOverHttp1) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  const auto server_port = testing::free_port();
  const auto app_port = testing::free_port();
  auto env = serving_env_on(db->config(), server_port, app_port);
  // Every declared body of the sign-in sync is over the limit.
  env.emplace_back("RADAV__SERVER_CONFIG__REQUEST_SIZE_LIMIT", "0");
  // The file goes into the child's working directory, where the server finds its static files. It
  // is written before the start so that it is there for the first request.
  fs::create_directories(dir_ / "static");
  std::ofstream(dir_ / "static/style.css") << std::string(2000, 'a');
  testing::RunningChild child({ZV_SERVER_BINARY, dir_.string(), env, std::chrono::seconds(90),
                               testing::ChildOptions::Stdin::OpenPipe});
  ASSERT_TRUE(child.wait_for_output("App server waiting for shutdown signal", std::chrono::seconds(20))) << child.out();
  // Headers of an ordinary browser, sent with each case. curl is not told to decompress, so an
  // encoded body is compared as the bytes that were sent.
  const std::vector<std::string> browser = {
      "-H", "Accept-Encoding: gzip, deflate, br", "-H", "Accept-Language: en-GB,en;q=0.9",
      "-H", "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"};
  // Puts the browser headers in front of a case's own arguments and returns a new list, leaving
  // the shared one unchanged.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), browser.begin(), browser.end());
    return more;
  };
  const std::string step1 = add_offer::testing::multipart({{"hobby_id", ""}, {"own_hobby", "Kite flying"}});
  struct Case {
    unsigned short port;
    std::string path;
    std::vector<std::string> args;
    std::string status;  // what the answer must be, over both
  };
  // The expected status guards against two equal but wrong answers. The entry with -I asks for
  // headers only. The 413 follows from the size limit of 0 set above: the body "{}" has 2 bytes
  // and is already too large.
  const std::vector<Case> cases = {
      {server_port, "/en/index.html", with({}), "200"},
      {server_port, "/en/index.html", with({"-I"}), "200"},
      {server_port, "/en/index.html", with({"-X", "POST", "-d", "a=b"}), "405"},
      {server_port, "/static/style.css", with({}), "200"},
      {server_port, "/static/missing.css", with({}), "404"},
      {server_port, "/nowhere", with({}), "404"},
      {server_port, "/en/logged_in.html", with({"-X", "PUT", "-d", "{}"}), "413"},
      {server_port, "/en/add-offer.html?step=step1", with({"-H", "HX-Request: true"}), "200"},
      // The classic wizard's form post: multipart, a new session and its cookie.
      {server_port, "/en/add-offer.html?step=step1",
       with({"-H", "HX-Request: true", "-H", std::string("Content-Type: ") + add_offer::testing::kMultipartType,
             "--data-binary", step1}),
       "200"},
      {app_port, "/health", with({}), "200"},
      {app_port, "/en/", with({}), "200"},
      {app_port, "/en/post.html", with({"-b", "aos=00000000-0000-4000-8000-000000000000; theme=dark"}), "200"},
      {app_port, "/nowhere", with({}), "404"},
      {app_port, "/api/search_hobbies6665506203475934608",
       with({"-H", "Content-Type: application/x-www-form-urlencoded", "-d", "lang=en&query=Ch"}), "200"},
  };
  for (const auto& c : cases) {
    // The same arguments are sent twice, once per protocol, so requests that open a session open
    // two. Their ids differ, which is why curl_answer masks them.
    const auto one = curl_answer(false, c.port, c.path, c.args);
    const auto two = curl_answer(true, c.port, c.path, c.args);
    // The newline belongs to the comparison: the whole first line must be the status. It also
    // rejects a "no answer" text, which would otherwise be equal on both sides if curl failed
    // twice.
    EXPECT_TRUE(one.starts_with(c.status + "\n")) << c.path << "\n" << one;
    EXPECT_EQ(one, two) << c.port << " " << c.path;
  }
  child.send_signal(SIGTERM);
  EXPECT_TRUE(child.wait_exit(std::chrono::seconds(25)).has_value()) << child.out();
}

TEST_F(ServerProcess, MissingTranslationProviderCodeEndsWithTheErrorAndStatusOne) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  // Removes one row from an otherwise complete seed before the start, so the check of the
  // provider's codes at start-up has exactly one language to complain about.
  db->exec("DELETE FROM translation_provider_language_code WHERE language_code = 'pt'");
  testing::RunningChild child({ZV_SERVER_BINARY, dir_.string(), serving_env(db->config()), std::chrono::seconds(20),
                               testing::ChildOptions::Stdin::OpenPipe});
  auto status = child.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << child.out();
  // Status 1 marks a start-up that failed after the configuration had been read; the configuration
  // tests expect 2.
  EXPECT_EQ(*status, 1) << child.out();
  EXPECT_NE(child.out().find("TRANSLATION_PROVIDER_SYNC_ERROR"), std::string::npos) << child.out();
  EXPECT_NE(child.out().find("Error: "), std::string::npos) << child.out();
  EXPECT_EQ(child.out().find("Starting server at"), std::string::npos) << child.out();
}

TEST_F(ServerProcess, UnreachableDatabaseIsNamedWithItsReasonButNotItsPassword) {
  // The port is bound once to learn a free number and released at the end of the block, before the
  // server starts. Nothing listens there then, so the connection is refused at once and the test
  // need not wait for a timeout.
  unsigned short closed_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  auto env = serving_env({.db_name = "absent_db", .host = "127.0.0.1", .port = closed_port, .user = "nobody_here"});
  // serving_env passes no password on, so it is added here. The value is distinctive, which makes
  // the search for it in the output below meaningful.
  env.emplace_back("RADAV__DATABASE_CONFIG__PASSWORD", "pw-never-shown");
  testing::RunningChild child({ZV_SERVER_BINARY, dir_.string(), env, std::chrono::seconds(20),
                               testing::ChildOptions::Stdin::OpenPipe});
  auto status = child.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << child.out();
  EXPECT_EQ(*status, 1) << child.out();
  const std::string reason = fmt::format("Cannot reach the database absent_db at 127.0.0.1:{} as user nobody_here: ",
                                         closed_port);
  // The position of this line is kept, and the next two searches start from it: the refusal and
  // the final error must come with or after the message that names the database.
  const auto line = child.out().find(reason);
  ASSERT_NE(line, std::string::npos) << child.out();
  EXPECT_NE(child.out().find("Connection refused", line), std::string::npos) << child.out();
  EXPECT_NE(child.out().find("Error: UnexpectedError", line), std::string::npos) << child.out();
  // Searches the whole output from its beginning, as the password must not appear in any line, not
  // only in the error.
  EXPECT_EQ(child.out().find("pw-never-shown"), std::string::npos) << child.out();
  EXPECT_EQ(child.out().find("Starting server at"), std::string::npos) << child.out();
}

TEST_F(ServerProcess, MissingGeolocationFileIsFatal) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  auto env = serving_env(db->config());
  // The path to a file that does not exist is added first, then the entry from serving_env is
  // erased by its file name. Exactly one value for the variable remains, the one ending in
  // nowhere.bin.
  env.emplace_back("RADAV__IP2LOC_DB_PATH", (dir_ / "nowhere.bin").string());
  std::erase_if(env, [&](const auto& kv) { return kv.first == "RADAV__IP2LOC_DB_PATH" && kv.second.ends_with("ip2location.bin"); });
  // The process is expected to end by itself, so run_child is enough. It keeps stderr apart, where
  // the fatal message is looked for, and leaves exit_status empty if the server runs on until the
  // time limit.
  auto r = testing::run_child({ZV_SERVER_BINARY, dir_.string(), env});
  ASSERT_TRUE(r.exit_status.has_value());
  EXPECT_EQ(*r.exit_status, 2);
  EXPECT_NE(r.err.find("Error opening DB file: No such file or directory"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zv
