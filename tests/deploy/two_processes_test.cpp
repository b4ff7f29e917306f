// Two server processes on one database behind HAProxy with the configuration in
// deploy/haproxy/: people walk both wizards through the proxy, one process is stopped with
// SIGTERM while answers wait in its write-back queue, and its people carry on on the other.

#include "lib/http_client/http_client.hpp"
#include "lib/http_client/loopback_server.hpp"
#include "lib/ip2location/test_db.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "src/server_functions/frame.hpp"
#include "tests/add_offer/multipart_body.hpp"
#include "tests/process/child.hpp"
#include "tests/support/pg_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_client::Headers;

constexpr std::string_view kChess = "9f08de4c-bcc5-5d77-9256-0a051cfb5f6e";  // in the seed
constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// Whichever of the running children has output, read, so that none blocks on a full pipe while
// the test waits for `done`.
bool pump_until(const std::vector<testing::RunningChild*>& children, const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  // The condition is tested before each round of draining, so one that already holds returns at
  // once without touching the children.
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    for (auto* child : children) child->drain(5ms);
    // With no children there is nothing to drain, and the loop would spin without this pause.
    if (children.empty()) std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: a condition that came true during the final round of
  // draining still counts.
  return done();
}

// One HAProxy command on its stats socket.
std::string haproxy_command(const fs::path& socket_path, std::string_view command) {
  // A failure at any step gives an empty string instead of an error: if socket() returns -1,
  // connect() fails on it and nothing is read. server_states() then yields an empty map, and
  // callers that poll simply try again.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit in sun_path. snprintf cuts a longer one and still terminates it, so the
  // connect would then aim at a different name.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
    char buffer[4096];
    // HAProxy closes the connection once it has answered the one command, so reading until 0
    // collects the whole answer however it is split over reads.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// "backend/server" -> the health status HAProxy reports ("UP", "DOWN", "UP 1/2", ...).
std::map<std::string, std::string> server_states(const fs::path& socket_path) {
  // The answer to "show stat" is CSV with one row per proxy and server: column 0 is the proxy,
  // column 1 the server, column 17 the status. A row "server,p1,...,UP,..." becomes
  // states["server/p1"] = "UP".
  std::map<std::string, std::string> states;
  std::istringstream lines(haproxy_command(socket_path, "show stat\n"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    // The size check skips the empty line at the end, and the name check skips the header and the
    // FRONTEND and BACKEND total rows.
    if (fields.size() > 17 && (fields[1] == "p1" || fields[1] == "p2")) states[fields[0] + "/" + fields[1]] = fields[17];
  }
  return states;
}

// True only if the process has exactly this status in both back ends. A missing entry gives false,
// so with an empty map a process is neither "UP" nor "DOWN", and a status in transition such as
// "UP 1/2" does not match "UP".
bool process_is(const std::map<std::string, std::string>& states, std::string_view process, std::string_view status) {
  for (const char* backend : {"server", "app_server"}) {
    auto found = states.find(fmt::format("{}/{}", backend, process));
    if (found == states.end() || found->second != status) return false;
  }
  return true;
}

// Classic posts multipart steps to the add-offer page. PostPage calls the server functions with
// url-encoded bodies. Each has its own port on the proxy and its own back end.
enum class FrontEnd { Classic, PostPage };

// Someone walking one of the two wizards through the proxy, with the cookies a browser keeps.
struct Person {
  // Everything that tells one person from another derives from n, so a mix-up of sessions shows in
  // the final rows. For n = 3 the user is "walker_3" and the title "Chess evening 03".
  int n = 0;
  FrontEnd front = FrontEnd::Classic;
  // Written by the Walker after every answer and read by the test through process(). There is no
  // lock, so the test may look only while no walk of this person is running.
  std::map<std::string, std::string> cookies;
  std::string user() const { return fmt::format("walker_{}", n); }
  // Two digits keep one title from being part of another. Unpadded, "Chess evening 1" would also
  // be found in the text of person 10, and the substring checks would accept the wrong
  // description.
  std::string title() const { return fmt::format("Chess evening {:02}", n); }
  std::string offer() const { return fmt::format("Weekly games in the park at table {:02}", n); }
  double latitude() const { return 52.40 + 0.01 * n; }
  // Empty until the proxy has answered once and set its cookie; after that, the process that gave
  // the latest answer carrying the cookie.
  std::string process() const {
    auto found = cookies.find("SERVERID");
    return found == cookies.end() ? "" : found->second;
  }
};

// Call begin() before finish(); shown_description() fits between them. Failures are thrown as
// exceptions because the walks run on threads of their own, where walk_all() collects them from
// the futures. The Person is held by reference and must outlive the Walker without moving in
// memory.
class Walker {
 public:
  Walker(Person& person, std::string origin, std::string token) : person_(person), origin_(std::move(origin)) {
    person_.cookies["__session"] = std::move(token);
  }

  // Steps 1 and 2: the hobby and the description.
  void begin() {
    if (classic()) {
      expect_ok(step("step1", {{"hobby_id", std::string(kChess)}, {"own_hobby", ""}}), "step 1");
      expect_ok(step("step2", {{"title", person_.title()}, {"offer", person_.offer()}, {"post_type", "offer"}}), "step 2");
    } else {
      // call() returns after send() has stored the cookies of the answer, so expect_accepted() can
      // compare the body with a session cookie set by this very answer.
      expect_accepted(call(server_functions::kAcceptPath, fmt::format("command[Hobby][HobbyId]={}", kChess)), "hobby");
      expect_accepted(call(server_functions::kAcceptPath,
                       fmt::format("command[Describe][title_or_parent][Title]={}&command[Describe][offer]={}"
                                   "&command[Describe][post_type_code]=offer",
                                   form_encoded(person_.title()), form_encoded(person_.offer()))),
                  "describe");
    }
  }

  const Person& person() const { return person_; }

  // What the wizard shows of the description now, read back from whichever process answers.
  std::string shown_description() {
    // The two front ends answer in different formats, page markup or the session's data, so
    // callers should only search the result for the texts they expect.
    if (classic()) {
      auto r = send("GET", "/en/add-offer.html?step=step2", {{"HX-Request", "true"}}, "");
      expect_ok(r, "reading step 2");
      return r.body;
    }
    return call(server_functions::kGetAddOfferSessionPath, "");
  }

  // Steps 3 and 4: the place, then the submission without a picture.
  void finish() {
    if (classic()) {
      // Latitude and longitude travel in one field, separated by a comma: person 0 sends
      // "52.4,13.405".
      expect_ok(step("step3", {{"selected_location", fmt::format("{},13.405", person_.latitude())}}), "step 3");
      auto done = step("step4", {});
      expect_ok(done, "step 4");
      // Status 200 alone does not prove that the post was submitted, so the body must also contain
      // the marker of the completion.
      if (done.body.find("add-offer-step-content") == std::string::npos)
        throw std::runtime_error(context("step 4 did not answer the completion: " + done.body));
    } else {
      expect_accepted(call(server_functions::kAcceptPath,
                       fmt::format("command[Location][coordinates][latitude]={}&command[Location][coordinates][longitude]"
                                   "=13.405&command[Location][language_code]=de",
                                   person_.latitude())),
                  "location");
      // The answer is the post as published: this person's.
      const auto published = call(server_functions::kSubmitWithoutImagePath, "");
      if (published.find(person_.title()) == std::string::npos)
        throw std::runtime_error(context("submit did not answer the published post: " + published));
    }
  }

 private:
  bool classic() const { return person_.front == FrontEnd::Classic; }

  // Handles spaces only, which is enough for the titles and offers of Person: letters, digits and
  // spaces. A character such as & or % would go out unencoded and change the form, so new texts
  // must keep to that set.
  static std::string form_encoded(std::string text) {
    std::replace(text.begin(), text.end(), ' ', '+');
    return text;
  }

  // Built when the failure happens, so the process named is the one in the cookie at that moment.
  std::string context(std::string what) const {
    return fmt::format("person {} ({}) on {}: {}", person_.n, classic() ? "classic" : "post page", person_.process(),
                       what);
  }

  // The content type and the body come from the same helper and must stay paired, since the type
  // has to name the boundary used in the body. Step 4 passes no parts, which is how a submission
  // without a picture is sent.
  http_client::Response step(std::string_view name, const std::vector<add_offer::testing::Part>& parts) {
    return send("POST", fmt::format("/en/add-offer.html?step={}", name),
                {{"Content-Type", add_offer::testing::kMultipartType}, {"HX-Request", "true"}},
                add_offer::testing::multipart(parts));
  }

  std::string call(std::string_view path, std::string body) {
    auto r = send("POST", std::string(path), {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(body));
    expect_ok(r, std::string(path));
    return r.body;
  }

  // As a browser sends it: the cookies it holds and, on a write, its Origin, which the servers
  // compare with the Host header that the proxy passes on.
  http_client::Response send(std::string method, std::string path, Headers headers, std::string body) {
    // Joined in the order of the map, for example "SERVERID=p1; __session=...; aos=...". The
    // proxy's cookie goes back with the others, which is what keeps a person on one process.
    std::string cookie;
    for (const auto& [name, value] : person_.cookies) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    headers.push_back({"Cookie", cookie});
    if (method == "POST") headers.push_back({"Origin", origin_});
    auto r = client_.perform({std::move(method), origin_ + path, std::move(headers), std::move(body)});
    // Only a failed transfer throws here. Judging the status is left to expect_ok(), so that its
    // message can include the body.
    if (!r) throw std::runtime_error(context(path + ": " + r.error().display()));
    // Splits "SERVERID=p2; path=/" into the name "SERVERID", the value "p2" and the attributes ";
    // path=/". The walks share this one object, which is only read after its initialisation.
    static const std::regex kSetCookie("^([^=;]+)=([^;]*)(.*)$");
    for (const auto& h : r->headers) {
      std::smatch m;
      if (strcasecmp(h.name.c_str(), "set-cookie") != 0 || !std::regex_match(h.value, m, kSetCookie)) continue;
      // A server deletes a cookie by sending it with Max-Age=0. Other attributes are ignored, as a
      // Person talks to a single origin.
      if (m[3].str().find("Max-Age=0") != std::string::npos) person_.cookies.erase(m[1].str());
      else person_.cookies[m[1].str()] = m[2].str();
    }
    return std::move(*r);
  }

  void expect_ok(const http_client::Response& r, const std::string& what) const {
    if (r.status != 200) throw std::runtime_error(context(fmt::format("{}: status {}: {}", what, r.status, r.body)));
  }
  // An accepted answer names the session of the person's cookie.
  void expect_accepted(const std::string& body, const std::string& what) const {
    // The expected body is the session id as a JSON string, quotes included. A 200 answer that
    // carries anything else, such as an error message, fails here.
    auto session = person_.cookies.find("aos");
    if (session == person_.cookies.end() || body != "\"" + session->second + "\"")
      throw std::runtime_error(context(what + ": " + body));
  }

  Person& person_;
  std::string origin_;
  // Each person has a client of their own, so no connection is shared between people. The time
  // limits turn a hanging request into an exception that names the person.
  http_client::Client client_{{.limits = {.connect_timeout = 5s, .total_timeout = 30s}}};
};

class TwoProcessesBehindHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed is needed for the hobby behind kChess.
    db_ = pg_test::TestDatabase::create({.seed = true});
    if (!db_) GTEST_SKIP() << "ZV_PG_HOST is not set";
    ASSERT_TRUE(fs::exists(kHaproxy)) << "haproxy is not installed (scripts/deps.sh installs it)";
    // The process id keeps runs at the same time apart. dir_ is set only after the checks above,
    // so a skipped test leaves it empty.
    dir_ = fs::temp_directory_path() / fmt::format("zv_two_processes_{}", ::getpid());
    fs::create_directories(dir_ / "config");
    fs::copy_file(fs::path(ZV_SOURCE_DIR) / "config/app.yml", dir_ / "config/app.yml",
                  fs::copy_options::overwrite_existing);
    // The servers check tokens with this public half, while token() signs with the private one.
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // server starts.
    std::ofstream(dir_ / "public.pem") << key_.public_spki;
    ASSERT_TRUE(ip2location::test_db::write(dir_ / "ip2location.bin",
                                            ip2location::test_db::build(ip2location::test_db::sample_rows())));
  }
  void TearDown() override {
    // Runs after the test body, whose local variables own the child processes, so those objects
    // are gone before their directory is.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A new object picks two free ports. A process and the proxy must be given the same object, or
  // the proxy would look for the process elsewhere.
  struct Ports {
    unsigned short server = testing::free_port();
    unsigned short app = testing::free_port();
  };

  // Both processes get the same database, key and geocoder and differ only in their ports. That is
  // what lets one continue a session the other has stored.
  std::unique_ptr<testing::RunningChild> start_process(const Ports& ports) {
    const auto database = db_->config();
    return std::make_unique<testing::RunningChild>(testing::ChildOptions{
        ZV_SERVER_BINARY,
        dir_.string(),
        {{"RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH", (dir_ / "public.pem").string()},
         {"RADAV__IP2LOC_DB_PATH", (dir_ / "ip2location.bin").string()},
         {"RADAV__ASSET_CONFIG__ASSET_PATH", std::string(ZV_SOURCE_DIR) + "/static"},
         {"RADAV__DATABASE_CONFIG__HOST", database.host},
         {"RADAV__DATABASE_CONFIG__PORT", std::to_string(database.port)},
         {"RADAV__DATABASE_CONFIG__USER", database.user},
         {"RADAV__DATABASE_CONFIG__DB_NAME", database.db_name},
         {"RADAV__MAPSCO_CONFIG__BASE_URL", geocoder_.base_url()},
         // A job that the stopped process gives up is taken by the other once its lease ends.
         {"RADAV__JOB_QUEUE_CONFIG__POLL_INTERVAL_MS", "200"},
         {"RADAV__JOB_QUEUE_CONFIG__LEASE_WINDOW_SECS", "6"},
         {"RADAV__JOB_QUEUE_CONFIG__HEARTBEAT_INTERVAL_SECS", "2"},
         {"RADAV__SERVER_CONFIG__PORT", std::to_string(ports.server)},
         {"SITE_ADDR", fmt::format("127.0.0.1:{}", ports.app)},
         // As deployed: the proxy's connections count toward the total only.
         {"RADAV__SERVER_CONFIG__PROXY_ADDRESSES", "127.0.0.1"},
         {"NO_COLOR", "1"}},
        std::chrono::seconds(120),
        testing::ChildOptions::Stdin::OpenPipe});
  }

  // The repository's configuration with the addresses of this run. Without root, the lines
  // that drop privileges are left out (only root may chroot).
  std::unique_ptr<testing::RunningChild> start_haproxy(const Ports& front, const Ports& p1, const Ports& p2) {
    fs::path config = fs::path(ZV_SOURCE_DIR) / "deploy/haproxy/haproxy.cfg";
    // Root uses the repository's file as it is; anyone else gets a filtered copy in dir_. A line
    // such as "    user haproxy" is dropped, while "use_backend ..." stays because the word must
    // be followed by white space.
    if (::geteuid() != 0) {
      std::ifstream in(config);
      config = dir_ / "haproxy.cfg";
      std::ofstream out(config);
      static const std::regex kPrivileged(R"(^\s*(chroot|user|group)\s)");
      for (std::string line; std::getline(in, line);)
        if (!std::regex_search(line, kPrivileged)) out << line << "\n";
    }
    const auto loopback = [](unsigned short port) { return fmt::format("127.0.0.1:{}", port); };
    // The configuration takes its addresses from these environment variables. With -db HAProxy
    // stays in the foreground, so the child started here is the proxy itself, and its log arrives
    // on stderr.
    return std::make_unique<testing::RunningChild>(testing::ChildOptions{
        kHaproxy,
        dir_.string(),
        {{"ZV_SERVER_BIND", loopback(front.server)},
         {"ZV_APP_BIND", loopback(front.app)},
         {"ZV_P1_SERVER", loopback(p1.server)},
         {"ZV_P1_APP", loopback(p1.app)},
         {"ZV_P1_APP_PORT", std::to_string(p1.app)},
         {"ZV_P2_SERVER", loopback(p2.server)},
         {"ZV_P2_APP", loopback(p2.app)},
         {"ZV_P2_APP_PORT", std::to_string(p2.app)},
         {"ZV_HAPROXY_STATS_SOCKET", stats_socket().string()},
         {"ZV_HAPROXY_LOG", "stderr"}},
        std::chrono::seconds(120),
        testing::ChildOptions::Stdin::OpenPipe,
        {"-db", "-f", config.string()}});
  }

  fs::path stats_socket() const { return dir_ / "haproxy.sock"; }

  // Both claims carry the name that the final query looks up in provider_user_id. A token is made
  // once per Walker and never renewed, so a person has to finish within its ten minutes.
  std::string token(const Person& person) const {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + 10min).time_since_epoch())
                         .count();
    return *auth::sign_rs256_token(key_.private_pkcs8, {{"sub", person.user()}, {"user_id", person.user()}, {"exp", exp}});
  }

  std::optional<pg_test::TestDatabase> db_;
  fs::path dir_;
  auth::testing::RsaTestKey key_ = auth::testing::make_rsa_test_key();
  // Answers every lookup with the same address in Berlin, so the test needs no outside geocoding
  // service.
  http_client::testing::LoopbackServer geocoder_{[](const auto&) {
    return http_client::testing::Reply::json(
        R"({"address":{"city":"Berlin","county":"Mitte","country":"Deutschland","country_code":"de"}})");
  }};
};

// Runs `walk` for each person at once, reading the children's output meanwhile; the failures
// name the person.
void walk_all(const std::vector<testing::RunningChild*>& children, std::vector<Walker*> walkers,
              const std::function<void(Walker&)>& walk) {
  std::vector<std::future<void>> running;
  // launch::async is required: a deferred task would never report ready in the check below.
  // Capturing walk by reference works because the futures are destroyed before this function
  // returns, and their destructors wait for the threads.
  for (auto* walker : walkers) running.push_back(std::async(std::launch::async, [walker, &walk] { walk(*walker); }));
  const bool finished = pump_until(
      children,
      [&] {
        return std::all_of(running.begin(), running.end(),
                           [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
      },
      60s);
  ASSERT_TRUE(finished) << "the walks did not finish";
  for (auto& f : running) {
    try {
      // get() rethrows what the walk threw. The failure recorded is not fatal, so the remaining
      // people are still reported.
      f.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// The order of the steps carries the test: both processes are up before anyone starts, the table
// is locked before the first answer, p1 is told to stop before the lock is released, and p1's
// people move only after it has exited and the proxy has marked it down.
TEST_F(TwoProcessesBehindHaproxy, WizardsGoOnOnTheOtherProcessAfterAnOrderlyStop) {
  const Ports front, p1_ports, p2_ports;
  auto p1 = start_process(p1_ports);
  auto p2 = start_process(p2_ports);
  for (auto* process : {p1.get(), p2.get()})
    ASSERT_TRUE(process->wait_for_output("App server waiting for shutdown signal", 60s)) << process->out();
  auto haproxy = start_haproxy(front, p1_ports, p2_ports);
  std::vector<testing::RunningChild*> children{p1.get(), p2.get(), haproxy.get()};
  // Round robin passes over a server that is not up, which would upset the even split checked
  // further down.
  ASSERT_TRUE(pump_until(children, [&] {
    const auto states = server_states(stats_socket());
    return process_is(states, "p1", "UP") && process_is(states, "p2", "UP");
  }, 30s)) << haproxy->out();

  // Six people on each front end; round robin puts three of each on either process.
  constexpr int kPeople = 12;
  // Created at full size and never resized, because each Walker keeps a reference to its element.
  std::vector<Person> people(kPeople);
  std::vector<std::unique_ptr<Walker>> walkers;
  for (int i = 0; i < kPeople; ++i) {
    // Must come before the Walker is made: its constructor puts the token into the person's
    // cookies, and this assignment would wipe it. Even numbers are Classic and odd ones PostPage,
    // six of each.
    people[i] = {.n = i, .front = i % 2 == 0 ? FrontEnd::Classic : FrontEnd::PostPage};
    const auto port = people[i].front == FrontEnd::Classic ? front.server : front.app;
    walkers.push_back(std::make_unique<Walker>(people[i], fmt::format("http://127.0.0.1:{}", port), token(people[i])));
  }
  // Looks at the cookies at the time of the call, so the result changes once people have moved.
  const auto walkers_on = [&](std::string_view process) {
    std::vector<Walker*> out;
    for (int i = 0; i < kPeople; ++i)
      if (people[i].process() == process) out.push_back(walkers[i].get());
    return out;
  };
  std::vector<Walker*> everybody;
  for (auto& w : walkers) everybody.push_back(w.get());

  // Writes to the session table wait behind a lock while everybody answers the first two
  // steps: both processes answer from their caches, and the answers stay in their queues.
  pg_test::HeldConnection lock(db_->config());
  // EXCLUSIVE mode blocks inserts and updates but lets plain SELECTs through, so sessions can
  // still be read, here and by the servers. The lock lasts as long as the transaction, until the
  // COMMIT below.
  lock.exec("BEGIN; LOCK TABLE add_offer_sessions IN EXCLUSIVE MODE");
  ASSERT_NO_FATAL_FAILURE(walk_all(children, everybody, [](Walker& w) { w.begin(); }));
  for (std::string_view process : {"p1", "p2"}) {
    for (FrontEnd f : {FrontEnd::Classic, FrontEnd::PostPage}) {
      EXPECT_EQ(std::count_if(people.begin(), people.end(),
                              [&](const Person& p) { return p.process() == process && p.front == f; }),
                3)
          << process;
    }
  }
  // Counts the connections to this database that wait for a lock. The expected "2" is one writer
  // for each process.
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  ASSERT_TRUE(pump_until(children, [&] { return db_->scalar(waiting) == "2"; }, 20s))
      << "both writers should wait on the lock";
  // The lock does not hinder this read. Zero rows show that the descriptions exist only inside the
  // processes, so what p2 shows later must have been written after this point.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM add_offer_sessions WHERE data::text LIKE '%Chess evening%'"), "0");

  // The stop: p1 stops listening at once and, once its servers are done, writes its queue.
  p1->send_signal(SIGTERM);
  // The lock is released only once the shutdown has begun. Released earlier, the queue could empty
  // during normal running and the stop would have nothing left to write.
  ASSERT_TRUE(p1->wait_for_output("Waiting for workers to shutdown gracefully", 20s)) << p1->out();
  lock.exec("COMMIT");
  // p1 is now followed by wait_exit() instead, and the later waits go on after it has gone.
  children = {p2.get(), haproxy.get()};

  // The people on p2 go on meanwhile.
  auto on_p2 = std::async(std::launch::async, [&] {
    // No children are passed because the main thread keeps draining them; two threads should not
    // read the same child's output.
    walk_all({}, walkers_on("p2"), [](Walker& w) { w.finish(); });
  });
  std::optional<int> status;
  // The condition itself waits for the exit in slices of 50 ms, so the output of p2 and the proxy
  // is still read between attempts.
  ASSERT_TRUE(pump_until(children, [&] {
    status = p1->wait_exit(50ms);
    return !p1->running();
  }, 30s)) << p1->out();
  ASSERT_TRUE(status.has_value()) << p1->out();
  EXPECT_EQ(*status, 0) << p1->out();
  // An exit status of 0 does not show that the queue was written, so the log must report the
  // finished drain and no dropped session.
  EXPECT_NE(p1->out().find("Add-offer-session writer drain complete"), std::string::npos) << p1->out();
  EXPECT_EQ(p1->out().find("dropping queued add_offer_session"), std::string::npos) << p1->out();

  // The health check takes p1 out of both back ends.
  ASSERT_TRUE(pump_until(children, [&] { return process_is(server_states(stats_socket()), "p1", "DOWN"); }, 20s))
      << haproxy->out();
  // Waiting in get() directly would leave the children's output unread, so it is called only once
  // the future is ready. After it no thread changes the cookies, and walkers_on() may read them
  // again.
  ASSERT_TRUE(pump_until(children, [&] { return on_p2.wait_for(0s) == std::future_status::ready; }, 60s));
  on_p2.get();

  // p1's people find their answers on p2 (the proxy moves them there and says so in its
  // cookie) and finish.
  auto moved = walkers_on("p1");
  // These six have sent nothing since begin(), so their cookies still name p1 although it has
  // stopped.
  ASSERT_EQ(moved.size(), kPeople / 2u);
  // The description is read before anything new is sent, so it can only come from what p1 stored.
  // Title and offer both contain the number, so another person's session would be noticed.
  ASSERT_NO_FATAL_FAILURE(walk_all(children, moved, [](Walker& w) {
    const std::string shown = w.shown_description();
    if (shown.find(w.person().title()) == std::string::npos || shown.find(w.person().offer()) == std::string::npos)
      throw std::runtime_error(fmt::format("person {} finds another description: {}", w.person().n, shown));
    w.finish();
  }));
  for (const auto& person : people) {
    EXPECT_EQ(person.process(), "p2") << person.n;
  }

  // Every post is one listing with its own author's answers.
  const auto listings = [&] { return db_->scalar("SELECT count(*) FROM noncommercial_listing"); };
  // Waits for the background jobs as well as the listings, so that the rows checked below are no
  // longer being worked on.
  ASSERT_TRUE(pump_until(children, [&] {
    return listings() == std::to_string(kPeople) && db_->scalar("SELECT count(*) FROM jobs") == "0";
  }, 30s)) << listings() << " listings\n" << p2->out();
  for (const auto& person : people) {
    auto rows = db_->query(fmt::format(
        "SELECT n.title, n.offer_text, n.latitude FROM noncommercial_listing n JOIN \"user\" u ON u.id = n.user_id "
        "WHERE u.provider_user_id = '{}'",
        person.user()));
    // Exactly one row: none would be a lost post, two a post published by both processes.
    ASSERT_EQ(rows.size(), 1u) << person.n;
    EXPECT_EQ(rows[0][0].value_or(""), person.title());
    EXPECT_EQ(rows[0][1].value_or(""), person.offer());
    // The coordinate has travelled as text, hence a tolerance. Neighbouring people are 0.01 apart,
    // so 1e-9 still tells them from each other.
    EXPECT_NEAR(std::stod(rows[0][2].value_or("0")), person.latitude(), 1e-9) << person.n;
  }
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM moderation_failed_offers"), "0");

  // p2, which ended up with all twelve people, must also stop in an orderly way.
  p2->send_signal(SIGTERM);
  const auto p2_status = p2->wait_exit(30s);
  ASSERT_TRUE(p2_status.has_value()) << p2->out();
  EXPECT_EQ(*p2_status, 0) << p2->out();
}

}  // namespace
}  // namespace zv
