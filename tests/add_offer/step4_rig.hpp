#pragma once
// The classic wizard's step posts served over loopback as "Server" mounts them (router state,
// request-context layers, optional claims, htmx flag, request span), with step 4 from the
// router state, on PostgreSQL and s3rver. The pages' step fragments are stand-ins.
// Shared by the step-4 tests and the upload load run.

#include "lib/http/server.hpp"
#include "lib/http_client/http_client.hpp"
#include "lib/http_client/loopback_server.hpp"
#include "src/add_offer/image_fixtures.hpp"
#include "src/add_offer/step4.hpp"
#include "src/add_offer/step_handler.hpp"
#include "src/auth/layers.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "src/core/html_page/html_page.hpp"
#include "src/core/request_context/layers.hpp"
#include "src/app/servers/server_router.hpp"
#include "src/app/state/testing.hpp"
#include "src/core/telemetry/http_trace.hpp"
#include "tests/s3/s3rver.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

namespace zv::add_offer::testing {

namespace rig_detail {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
}  // namespace rig_detail

// The configuration and stored_pictures() share this name, so the count looks where the servers
// write.
inline constexpr std::string_view kBucket = "unverified-offer-images";

// One form field. With a content type it is written as a file part; without one, file_name is
// ignored.
struct Part {
  std::string name;
  std::string value;
  std::optional<std::string> content_type = std::nullopt;
  std::string file_name = {};
};

// Nothing is escaped: a quote in a name or file name goes out as it stands, which lets a test
// forge header parameters. The boundary has to match the Content-Type that post() sends, and a
// value must not contain it.
inline std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // The file name is written even when empty, as a browser does for a file input with nothing
    // selected.
    if (p.content_type) body += "; filename=\"" + p.file_name + "\"\r\nContent-Type: " + *p.content_type;
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// The picture with a crop rectangle at (8, 4).
inline std::vector<Part> picture_parts(std::string bytes, std::string crop_w = "32", std::string crop_h = "18",
                                       std::string file_name = "a.png", std::string crop_x = "8",
                                       std::string crop_y = "4") {
  // The default 32 x 18 rectangle is 16:9, the ratio configured below. From (8, 4) it reaches (40,
  // 22), so the picture must be at least that large. The part claims image/png whatever its bytes
  // are.
  return {{"image_file", std::move(bytes), "image/png", std::move(file_name)},
          {"crop_x", std::move(crop_x)},
          {"crop_y", std::move(crop_y)},
          {"crop_width", std::move(crop_w)},
          {"crop_height", std::move(crop_h)}};
}

// A bound, started server and its base URL without a closing slash; post() appends the path.
struct Running {
  std::unique_ptr<http::Server> server;
  std::string base;
};

// Owns every peer, state and server of a run. Tests hold references into it, so it has to outlive
// them and their clients' requests.
class Step4Rig {
 public:
  // Throws when a peer cannot be had.
  // `adjust` changes the configuration the servers are built with.
  explicit Step4Rig(const std::string& node_modules, std::size_t blocking_threads = 3,
                    const std::function<void(config::AppConfig&)>& adjust = {})
      : blocking_(blocking_threads) {
    using namespace rig_detail;
    s3rver_ = s3::testing::S3rver::start(node_modules);
    if (!s3rver_) throw std::runtime_error("s3rver did not start");
    auto created = pg_test::TestDatabase::create();
    if (!created) throw std::runtime_error("no test database");
    db_.emplace(std::move(*created));
    // session() sends this post type in step 2.
    db_->exec("INSERT INTO post_type (code) VALUES ('lesson')");
    // The private half signs in token(), and the public half goes into the configuration, so the
    // servers accept the rig's tokens and no key from elsewhere.
    key_ = auth::testing::make_rsa_test_key();
    // Each lookup gets the same place whatever its coordinates, so a stored step 3 has Berlin,
    // Mitte and "de" as fixed values to compare with.
    geocoder_ = std::make_unique<http_client::testing::LoopbackServer>([](const auto&) {
      return http_client::testing::Reply::json(
          R"({"address":{"city":"Berlin","county":"Mitte","country":"Deutschland","country_code":"de"}})");
    });

    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zv_step4_rig_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto config = zv::testing::offline_state_config(dir_);
    config->database_config = db_->config();
    config->available_languages_config = {"en", "es"};
    config->clerk_config.token_cookie = "__session";
    config->clerk_config.public_key = key_.public_spki;
    config->mapsco_config = {geocoder_->base_url(), "zelvora-step4-test", "k"};
    config->s3_config.endpoint = s3rver_->endpoint();
    config->s3_config.unverified_offer_images_bucket = std::string(kBucket);
    // The bucket goes into the path and not into the host name, so the loopback endpoint needs no
    // name lookup for each bucket.
    config->s3_config.force_path_style = true;
    config->s3_config.access_key_id = config->s3_config.secret_access_key = "S3RVER";  // s3rver's own pair
    config->asset_config.aspect_ratio = 16.0 / 9.0;
    config->add_offer_session_config.ttl_minutes = 60;
    // Runs after the rig's own values, so it can override any of them, and before the state is
    // built, so the servers see the result.
    if (adjust) adjust(*config);
    // Shared from here on as const: serve() and serve_second_process() read this same object.
    config_ = config;

    auto [sender, receiver] = WriteBackQueue::create(4);  // no writer: every update writes at once
    auto state = build_server_state(config, io_.get_executor(), std::move(sender));
    if (!state) throw std::runtime_error(state.error().display());
    state_.emplace(std::move(*state));
    // serve() reads config_ and state_, so both have to be set by now. Connections are answered
    // once the thread below runs.
    main_ = serve(servers::classic_step4_handler(*state_, blocking_));
    // Started last: a throw earlier in the constructor leaves no running thread behind, whose
    // destructor would end the process.
    io_thread_ = std::thread([this] {
      // Keeps run() from returning while no work is pending; the destructor's stop() ends it.
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }

  // The order matters. Servers stop first, then the loop and its thread, and only then are servers
  // and states freed, so no handler is running on the io_context while its state goes away.
  ~Step4Rig() {
    for (auto& running : extra_) running->server->stop();
    main_.server->stop();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    main_ = {};
    extra_.clear();
    state_.reset();  // its pools before the io_context their sockets belong to
    second_state_.reset();
    // Waits for picture work still on the pool.
    blocking_.join();
    // The error is dropped, as a destructor must not throw over a directory left behind.
    std::error_code ec;
    rig_detail::fs::remove_all(dir_, ec);
  }

  // Another server like the main one, with its own step 4; call before requests are made.
  const Running& serve_extra(http::Handler step4) {
    // Held by pointer, so the reference returned stays valid when a later call makes the vector
    // grow.
    extra_.push_back(std::make_unique<Running>(serve(std::move(step4))));
    return *extra_.back();
  }

  // A server whose step 4 has a state of its own (pool, session store, claims) on the same
  // database, as a second process has; call before requests are made.
  const Running& serve_second_process() {
    // The configuration is the main server's, so database and bucket are the same while everything
    // kept in memory is separate. There is room for one such state: call this once for each rig.
    auto [sender, receiver] = WriteBackQueue::create(4);
    auto state = build_server_state(config_, io_.get_executor(), std::move(sender));
    if (!state) throw std::runtime_error(state.error().display());
    second_state_.emplace(std::move(*state));
    return serve_extra(servers::classic_step4_handler(*second_state_, blocking_));
  }

  // Sends one step to the main server, or to `to`. Only a failed exchange throws; a refusal such
  // as 403 or 422 comes back as a response for the test to check.
  http_client::Response post(http_client::Client& client, const std::string& step, const std::vector<Part>& parts,
                             const std::optional<std::string>& session, const std::optional<std::string>& token,
                             bool htmx = true, const Running* to = nullptr) const {
    http_client::Headers headers{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    if (htmx) headers.emplace_back("HX-Request", "true");
    std::string cookie;
    if (session) cookie += "aos=" + *session;
    // A session "s" and a token "t" make "aos=s; __session=t". An empty but present session still
    // sends "aos=", which is not the same as no cookie.
    if (token) cookie += (cookie.empty() ? "" : "; ") + std::string("__session=") + *token;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    const Running& target = to ? *to : main_;
    auto result = client.perform(
        {"POST", target.base + "/en/add-offer.html?step=" + step, std::move(headers), multipart(parts)});
    if (!result) throw std::runtime_error(result.error().display());
    return std::move(*result);
  }

  // Valid for 300 seconds from the call, which a test reusing one token has to stay within.
  std::string token(std::string_view user = "user_step4") const {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     300;
    return *auth::sign_rs256_token(key_.private_pkcs8, {{"sub", user}, {"user_id", user}, {"exp", exp}});
  }

  // Steps 1 to 3 (or the ones asked for); the session id from step 1's cookie, empty when
  // a step did not answer 200.
  std::string session(http_client::Client& client, bool describe = true, bool locate = true,
                      const std::string& title = "A chess evening") const {
    // An empty hobby_id with own_hobby filled in makes this a hobby in the visitor's own words. No
    // cookie is sent, so the server has to issue a new id.
    auto step1 = post(client, "step1", {{"hobby_id", ""}, {"own_hobby", "Chess"}}, std::nullopt, std::nullopt);
    std::smatch m;
    const std::string cookie(step1.header("set-cookie").value_or(""));
    // Wants a full 36-character id, so a clearing cookie, "aos=;", does not pass for a session.
    if (step1.status != 200 || !std::regex_search(cookie, m, std::regex("^aos=([0-9a-f-]{36});"))) return "";
    const std::string id = m[1].str();
    // Leaving out a step gives an incomplete session under a valid id.
    if (describe &&
        post(client, "step2", {{"title", title}, {"offer", "Bring your own board please"}, {"post_type", "lesson"}}, id,
             std::nullopt)
                .status != 200)
      return "";
    if (locate && post(client, "step3", {{"selected_location", "52.52,13.405"}}, id, std::nullopt).status != 200)
      return "";
    return id;
  }

  template <typename T>
  T await(boost::asio::awaitable<T> call) {
    // Runs the call on the rig's thread and blocks for its result; an exception in it is thrown
    // again here. Calling this from the rig's own thread would deadlock.
    return boost::asio::co_spawn(io_, std::move(call), boost::asio::use_future).get();
  }

  pg_test::TestDatabase& db() { return *db_; }
  std::string s3_endpoint() const { return s3rver_->endpoint(); }
  std::size_t stored_pictures() const { return s3rver_->stored_objects(kBucket); }
  ServerState& state() { return *state_; }
  const std::shared_ptr<const config::AppConfig>& config() const { return config_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::io_context& io() { return io_; }

 private:
  Running serve(http::Handler step4) {
    using namespace rig_detail;
    StepFragments fragments{[](const auto&, std::string_view, const auto&) -> asio::awaitable<http::Response> {
                              co_return html_page_response("describe");
                            },
                            [](const auto&, std::string_view, const auto&) { return html_page_response("location"); }};
    http::Router wizard;
    wizard.post("/{lang}/add-offer.html",
                add_offer_step_post({config_, state_->add_offer_session_repository, state_->hobby_repository,
                                     state_->listing_repository, state_->post_type_repository,
                                     state_->country_repository, state_->geocoder, state_->user_repository,
                                     std::move(fragments), std::move(step4), state_->add_offer_session_claims}));
    wizard.layer(request_context::htmx_request_info());
    // Steps 1 to 3 are posted without a token, so a missing one must pass here; step 4 is the one
    // that refuses it.
    wizard.layer(auth::optional_user_claims(config_));
    wizard.layers(servers::request_context_layers(*state_));
    // Wrapped round the finished router, so the request span covers the layers as well as the
    // step.
    auto handler = http::with_layers(std::move(wizard).into_handler(), {telemetry::http_trace_layer()});
    // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
    auto server = http::Server::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(handler));
    if (!server) throw std::runtime_error(server.error().message);
    (*server)->start();
    const auto port = (*server)->local_endpoint().port();
    return {std::move(*server), fmt::format("http://127.0.0.1:{}", port)};
  }

  std::unique_ptr<s3::testing::S3rver> s3rver_;
  std::optional<pg_test::TestDatabase> db_;
  auth::testing::RsaTestKey key_;
  std::unique_ptr<http_client::testing::LoopbackServer> geocoder_;
  rig_detail::fs::path dir_;
  std::shared_ptr<const config::AppConfig> config_;
  // Declared before the states and servers, so that if the constructor throws they are destroyed
  // first, while the io_context they use still exists.
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  // Optional because the state can be built only once the constructor body has the peers'
  // addresses.
  std::optional<ServerState> state_;
  std::optional<ServerState> second_state_;
  Running main_;
  std::vector<std::unique_ptr<Running>> extra_;
  std::thread io_thread_;
};

}  // namespace zv::add_offer::testing
