/*
 * Gives each wizard test the real storage layer with a replaceable geocoder. SetUp creates and
 * seeds the database, then builds the pool and everything that queries through it. Tests push
 * coroutines through run on the shared io_context and read the outcome with stored, which goes
 * straight to the table and not through the session repository. The stub server answers from a
 * reply that answer may replace at any moment, so both sides take the same mutex. Without a
 * PostgreSQL host the test is skipped and the members set up there stay empty.
 */
#pragma once
// A test database with a hobby, a post type, two users and three offers, the repositories and
// session store of the wizard on it, and a loopback geocoder whose reverse answer the test sets.

#include "lib/http_client/loopback_server.hpp"
#include "src/add_offer/geocoding_client.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/catalog_repositories.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/user_repository.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zv::add_offer::testing {

inline constexpr const char* kHobby = "0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90";
inline constexpr const char* kUser = "33333333-3333-4333-8333-333333333333";
inline constexpr const char* kOtherUser = "44444444-4444-4444-8444-444444444444";
inline constexpr const char* kRoot = "55555555-5555-4555-8555-555555555555";
// This offer belongs to kUser but has kRoot as its parent, so it fails as a series parent for its
// position and not for its owner.
inline constexpr const char* kChild = "66666666-6666-4666-8666-666666666666";
inline constexpr const char* kOthersRoot = "77777777-7777-4777-8777-777777777777";
// Well-formed but never inserted, so it gets past id parsing and fails at the lookup.
inline constexpr const char* kNoSuchId = "99999999-9999-4999-8999-999999999999";

// Dereferences the parse result unchecked, so it is meant for the valid constants above and not
// for input that may be malformed.
inline db::Uuid uuid(const char* text) { return *db::Uuid::parse(text); }

// Takes the members of the address object without their braces. In the format string doubled
// braces stand for single ones, so "city":"Wien" becomes {"address":{"city":"Wien"}}.
inline std::string reverse_answer(std::string_view address) {
  return fmt::format(R"({{"address":{{{}}}}})", address);
}

class WizardPgFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    auto created = pg_test::TestDatabase::create();
    // GTEST_SKIP returns from SetUp, and the test body does not run, so no test meets the empty
    // db_ or the null pointers.
    if (!created) GTEST_SKIP() << "ZV_PG_HOST is not set";
    db_.emplace(std::move(*created));
    // The numbered placeholders let one id serve several rows: {0} is the hobby of all three
    // offers, and {3} is both the root offer and the parent of the child. The doubled braces leave
    // '{}', an empty array.
    db_->exec(fmt::format(
        "INSERT INTO hobby (id) VALUES ('{0}');"
        "INSERT INTO country (code) VALUES ('de');"
        "INSERT INTO post_type (code) VALUES ('lesson');"
        "INSERT INTO \"user\" (provider_user_id, last_log_in, display_name, notify_by_email, id) VALUES "
        "('p1', now(), 'A', false, '{1}'), ('p2', now(), 'B', false, '{2}');"
        "INSERT INTO noncommercial_listing (id, hobby_id, country_code, title, offer_text, language_code, latitude,"
        " longitude, h3_indexes, post_type_code, parent_listing_id, user_id) VALUES "
        "('{3}', '{0}', 'de', 'Stored root title', 'o', 'en', 1, 2, '{{}}', 'lesson', NULL, '{1}'),"
        "('{4}', '{0}', 'de', 'Child', 'o', 'en', 1, 2, '{{}}', 'lesson', '{3}', '{1}'),"
        "('{5}', '{0}', 'de', 'Not yours', 'o', 'en', 1, 2, '{{}}', 'lesson', NULL, '{2}')",
        kHobby, kUser, kOtherUser, kRoot, kChild, kOthersRoot));
    // The pool works on io_, so its operations advance only while something runs that context, as
    // run does.
    pool_ = db::Pool::create(io_.get_executor(), db::postgres_config(db_->config()), std::nullopt, 4);
    // No writer takes from the queue: once its receiver is gone every update writes at once,
    // so the table shows what each step saved.
    auto [sender, receiver] = WriteBackQueue::create(1);
    sessions_ = std::make_shared<AddOfferSessionRepository>(AddOfferSessionRepository::Options{100, 600s}, pool_,
                                                            std::move(sender));
    hobbies_ = std::make_shared<HobbyRepository>(pool_);
    listings_ = std::make_shared<ListingRepository>(pool_);
    post_types_ = std::make_shared<PostTypeRepository>(pool_);
    countries_ = std::make_shared<CountryRepository>(pool_);
    users_ = std::make_shared<repo::UserRepository>(pool_);
    // The stub was started when the fixture was constructed, so its address is already known here.
    // The text "key" is what tests find as api_key in the request.
    geocoder_ = std::make_shared<const GeocodingClient>(
        stub_.base_url(), "zelvora-test", "key",
        std::make_shared<const http_client::Client>(http_client::Client::Options{}));
  }

  // Blocks the test until the coroutine has finished and returns its result.
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    return pg_test::block_on(io_, std::move(aw));
  }

  // The reply stays in force for all later requests until the next call, so one answer can serve
  // two geocoder lookups.
  void answer(http_client::testing::Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  // The session as the table holds it.
  std::optional<StepSession> stored(const std::string& id) {
    auto rows = db_->query("SELECT data::text FROM add_offer_sessions WHERE id = '" + id + "'");
    if (rows.empty()) return std::nullopt;
    // A row that does not parse is reported as a test failure and then returned as empty, so the
    // caller sees more than a missing session.
    auto session = step_session_from_json(nlohmann::json::parse(*rows[0][0]));
    EXPECT_TRUE(session) << session.error();
    return session ? std::optional(*session) : std::nullopt;
  }

  // Declared first and therefore destroyed last: the pool and the repositories are gone before
  // their database goes away.
  std::optional<pg_test::TestDatabase> db_;
  boost::asio::io_context io_;
  db::PoolPtr pool_;
  std::shared_ptr<AddOfferSessionRepository> sessions_;
  std::shared_ptr<HobbyRepository> hobbies_;
  std::shared_ptr<ListingRepository> listings_;
  std::shared_ptr<PostTypeRepository> post_types_;
  std::shared_ptr<CountryRepository> countries_;
  std::shared_ptr<repo::UserRepository> users_;
  std::mutex mutex_;
  // The default country is one SetUp has seeded, so step 3 inserts no country unless a test sets
  // another answer.
  http_client::testing::Reply reply_ = http_client::testing::Reply::json(
      reverse_answer(R"("city":"Berlin","country":"Deutschland","country_code":"de")"));
  // Declared after mutex_ and reply_, which its handler uses: they exist before the server can
  // take a request and outlive it on destruction.
  http_client::testing::LoopbackServer stub_{[this](const auto&) {
    std::lock_guard lock(mutex_);
    return reply_;
  }};
  std::shared_ptr<const GeocodingClient> geocoder_;
};

}  // namespace zv::add_offer::testing
