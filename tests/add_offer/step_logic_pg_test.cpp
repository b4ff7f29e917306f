// The step logic of wizard steps 1 to 3 against PostgreSQL and a loopback geocoder.

#include "src/add_offer/step_logic.hpp"

#include "lib/log/log.hpp"
#include "tests/add_offer/wizard_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http_client::testing::Reply;
using namespace testing;

// Log target that tests compare captured records with, so lines logged elsewhere during a call do
// not disturb the expectations about step 3.
constexpr std::string_view kStep3 = "server::next::add_offer::handlers::step3";

// Turns the three coroutine handlers into plain calls: each helper passes the fixture's
// repositories and blocks in run until the result is there. Tests then check that result, and
// separately the table row through stored, so a handler that returns success without saving is
// caught too.
class StepLogicPg : public testing::WizardPgFixture {
 protected:
  std::expected<void, HobbyStepError> step1(const std::string& id, HobbyChoice choice) {
    return run(handle_step1(*sessions_, *hobbies_, id, std::move(choice)));
  }
  // Without a user argument the call is that of a visitor who is not signed in, which matters just
  // for a step that continues a parent offer.
  std::expected<void, DescribeStepError> step2(const std::string& id, DescribeStep step,
                                               std::optional<auth::User> user = std::nullopt) {
    return run(handle_step2(*sessions_, *listings_, *post_types_, std::move(user), id, std::move(step)));
  }
  // The language is fixed to "en"; it comes back as accept-language=en in the request the geocoder
  // stub receives.
  std::expected<void, LocationStepError> step3(const std::string& id, std::string coordinates) {
    return run(handle_step3(*sessions_, *geocoder_, *countries_, id, std::move(coordinates), "en"));
  }

  // The defaults pass the offer and post type checks, so a case spells out just the part it wants
  // refused. The tags start empty and are set afterwards where a test needs them.
  static DescribeStep describe(TitleOrParent title_or_parent, std::string offer = "A long enough offer",
                               std::string post_type = "lesson") {
    return DescribeStep{std::move(title_or_parent), std::move(offer), std::move(post_type), {}};
  }
  // Only the id and a filler second field carry a value; ownership of a parent offer is decided by
  // the id.
  static auth::User user(const char* id) { return auth::User{uuid(id), "p", {}, {}, {}, {}}; }
};

// Refusals and successes share one table. The saved value may differ from the one sent: own names
// are stored trimmed and sanitised, while a catalogue id is stored in the very spelling it came
// in.
TEST_F(StepLogicPg, Step1ChecksTheChoiceAndSavesWhatItKeeps) {
  // Exactly one of the two outcomes applies: an empty code means saved must be set, because the
  // loop dereferences it without a check; otherwise saved is ignored.
  struct Case {
    std::string name;
    HobbyChoice choice;
    std::string_view code;           // "" for success
    std::optional<HobbyChoice> saved;  // on success
  };
  // The same id as kHobby in capitals. The lookup finds the hobby, yet the session must keep the
  // capitals.
  const std::string upper = "0B5AD6E2-5F27-4C47-9A4F-0D3C2F8E1A90";
  // The minimum of three counts bytes of the cleaned name, not letters: one two-byte letter is
  // refused, and the same letter plus "a" makes 2 + 1 = 3 and passes. Trimming knows Unicode
  // blanks, so the three bytes after "abc" vanish. An empty own name is IncorrectData, but one of
  // blanks is HobbyNameTooShort, as emptiness is tested before trimming. Markup that the sanitiser
  // removes does not count towards the length.
  const std::vector<Case> cases = {
      {"empty id", HobbyId{""}, "IncorrectData", {}},
      {"no uuid", HobbyId{"chess"}, "IncorrectData", {}},
      {"leading blank", HobbyId{std::string(" ") + kHobby}, "IncorrectData", {}},
      {"unknown hobby", HobbyId{kNoSuchId}, "HobbyNotFound", {}},
      {"known hobby", HobbyId{kHobby}, "", HobbyId{kHobby}},
      {"upper case kept", HobbyId{upper}, "", HobbyId{upper}},
      {"plain hex kept", HobbyId{"0b5ad6e25f274c479a4f0d3c2f8e1a90"}, "", HobbyId{"0b5ad6e25f274c479a4f0d3c2f8e1a90"}},
      {"braces kept", HobbyId{std::string("{") + kHobby + "}"}, "", HobbyId{std::string("{") + kHobby + "}"}},
      {"urn kept", HobbyId{std::string("urn:uuid:") + kHobby}, "", HobbyId{std::string("urn:uuid:") + kHobby}},
      {"empty own", OwnHobby{"", "en"}, "IncorrectData", {}},
      {"blanks", OwnHobby{"   ", "en"}, "HobbyNameTooShort", {}},
      {"two letters", OwnHobby{"ab", "en"}, "HobbyNameTooShort", {}},
      {"one two-byte letter", OwnHobby{"\xc3\xbc", "en"}, "HobbyNameTooShort", {}},
      {"three bytes", OwnHobby{"\xc3\xbc" "a", "en"}, "", OwnHobby{"\xc3\xbc" "a", "en"}},
      {"abc", OwnHobby{" abc\xe3\x80\x80", "xx"}, "", OwnHobby{"abc", "xx"}},
      {"ampersand", OwnHobby{"a&b", "en"}, "", OwnHobby{"a&amp;b", "en"}},
      {"empty form", OwnHobby{"<form></form>", "en"}, "HobbyNameTooShort", {}},
      {"script then ab", OwnHobby{"<script>alert(1)</script>ab", "en"}, "HobbyNameTooShort", {}},
      {"hostile name", OwnHobby{"<img src=x onerror=alert(1)>Go<b onclick=x>!</b>", "en"}, "",
       OwnHobby{"<img src=\"x\">Go<b>!</b>", "en"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case gets a session of its own. With a shared id, a row saved by an earlier success
    // would hide whether a refused choice had written something.
    const std::string id = fmt::format("session-{}", i);
    auto result = step1(id, c.choice);
    if (c.code.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << step_error_code(result.error());
      auto session = stored(id);
      ASSERT_TRUE(session) << c.name;
      EXPECT_EQ(session->hobby, *c.saved) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(step_error_code(result.error()), c.code) << c.name;
      // A refusal must come before the session is created, so the table has no row for this id.
      EXPECT_EQ(stored(id), std::nullopt) << c.name;
    }
  }
  // The error also carries the limit for the message shown to the visitor, so the number is
  // checked apart from the code.
  auto short_name = step1("s", OwnHobby{"ab", "en"});
  ASSERT_FALSE(short_name);
  EXPECT_EQ(std::get<HobbyStepError::HobbyNameTooShort>(short_name.error().value).min_length, 3u);
}

// Many cases have two faults at once; the code that comes back shows which check runs first. The
// order is offer length, post type, then title or parent.
TEST_F(StepLogicPg, Step2ChecksInOrderAndSavesTheCleanedDescription) {
  // Step 2 needs an existing session. It also makes the later dereference of stored("s") valid,
  // even while its describe part is still empty.
  ASSERT_TRUE(step1("s", HobbyId{kHobby}));
  // Tags are expected back exactly as sent: the blanks and the b element in the new tag stay,
  // unlike those in the title and offer.
  const std::vector<DescribeTag> tags = {NewTag{" <b>x</b> "}, UserHobbyTagSummary{uuid(kRoot), "y"}};
  struct Case {
    std::string name;
    DescribeStep step;
    std::optional<auth::User> user;
    std::string_view code;
  };
  // Lengths are taken after cleaning: the script case is long when sent but has nothing left, so
  // it is too short. "123456789" has 9 bytes against a minimum of 10, "Hi!!" has 4 against 5. A
  // series without a user is refused for the missing login although its parent does not exist
  // either, so the login is checked first. Unknown, foreign and non-root parents share one code,
  // which does not tell the caller whether the offer exists.
  const std::vector<Case> cases = {
      {"short offer before bad post type", describe(Title{"Hello"}, "123456789", "nope"), {}, "DescriptionTooShort"},
      {"offer emptied by the sanitiser", describe(Title{"Hello"}, "<script>long enough text</script>"), {},
       "DescriptionTooShort"},
      {"blank post type", describe(Title{"Hello"}, "A long enough offer", " "), {}, "InvalidPostType"},
      {"unknown post type before short title", describe(Title{"Hi"}, "A long enough offer", "nope"), {},
       "InvalidPostType"},
      {"four-byte title", describe(Title{"Hi!!"}), {}, "TitleTooShort"},
      {"blank title", describe(Title{"  \t "}), {}, "TitleTooShort"},
      {"series without user", describe(RootListingSummary{uuid(kNoSuchId), "t"}), {}, "LoginToContinueSeries"},
      {"unknown parent", describe(RootListingSummary{uuid(kNoSuchId), "t"}), user(kUser), "InvalidParentPost"},
      {"parent of another user", describe(RootListingSummary{uuid(kOthersRoot), "t"}), user(kUser),
       "InvalidParentPost"},
      {"parent that continues another", describe(RootListingSummary{uuid(kChild), "t"}), user(kUser),
       "InvalidParentPost"},
  };
  for (const auto& c : cases) {
    auto result = step2("s", c.step, c.user);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(step_error_code(result.error()), c.code) << c.name;
    // All cases reuse session "s"; this holds only because each refusal leaves the describe part
    // unset.
    EXPECT_EQ(stored("s")->describe, std::nullopt) << c.name;
  }
  // The limits travel inside the errors: 5 for a title and 10 for an offer.
  auto title_short = step2("s", describe(Title{"Hi"}));
  EXPECT_EQ(std::get<DescribeStepError::TitleTooShort>(title_short.error().value).min_length, 5u);
  auto offer_short = step2("s", describe(Title{"Hello"}, "short"));
  EXPECT_EQ(std::get<DescribeStepError::DescriptionTooShort>(offer_short.error().value).min_length, 10u);

  // A title of four characters in five bytes, an offer that only the i element makes long enough.
  auto step = describe(Title{" Caf\xc3\xa9 "}, "<i>12345</i>", " lesson\t");
  // The blank and tab around the post type are trimmed before the lookup. The offer counts its
  // markup: 3 bytes of opening tag, 5 digits and 4 of closing tag make 12, above the minimum of
  // 10.
  step.tags = tags;
  ASSERT_TRUE(step2("s", step));
  EXPECT_EQ(stored("s")->describe, (DescribeStep{Title{"Caf\xc3\xa9"}, "<i>12345</i>", "lesson", tags}));

  // Cleaning drops what can run but keeps the text: the script goes with its content, the link
  // loses its href and handler and gains a rel attribute, and the style attribute disappears. The
  // bare ampersand and the no-break space come back as entities.
  auto hostile = describe(Title{"<script>x</script><a href=\"javascript:x\" onclick=x>Title & more</a>"},
                          "<p style=\"x\">Offer\xc2\xa0text</p>");
  ASSERT_TRUE(step2("s", hostile));
  EXPECT_EQ(stored("s")->describe,
            describe(Title{"<a rel=\"noopener noreferrer\">Title &amp; more</a>"}, "<p>Offer&nbsp;text</p>"));

  // The own root offer: its stored title replaces the one sent.
  ASSERT_TRUE(step2("s", describe(RootListingSummary{uuid(kRoot), "sent title"}), user(kUser)));
  EXPECT_EQ(stored("s")->describe, describe(RootListingSummary{uuid(kRoot), "Stored root title"}));
  // Every step 2 save above rewrote the session, and the hobby from step 1 must have survived
  // them.
  EXPECT_EQ(stored("s")->hobby, HobbyChoice{HobbyId{kHobby}});
}

// Both steps refuse an id without a row, each with its own code. The title and the coordinates are
// valid, so the missing session is the sole reason.
TEST_F(StepLogicPg, StepsTwoAndThreeNeedAStoredSession) {
  auto describe_result = step2("nobody", describe(Title{"Hello"}));
  ASSERT_FALSE(describe_result);
  EXPECT_EQ(step_error_code(describe_result.error()), "IncorrectData");
  auto location_result = step3("nobody", "52.52,13.405");
  ASSERT_FALSE(location_result);
  EXPECT_EQ(step_error_code(location_result.error()), "SessionExpiredOrInvalid");
  // Step 3 looks for the session before it calls the geocoder, so an expired session costs no
  // outside request. The line after it shows that neither step creates the row it missed.
  EXPECT_TRUE(stub_.received().empty());
  EXPECT_EQ(stored("nobody"), std::nullopt);
}

// A failing query must surface as an AppError and not as a verdict on the input, such as an
// unknown post type or hobby.
TEST_F(StepLogicPg, RepositoryFailuresAreAppErrors) {
  // This has to run before the tables are renamed, because step 1 itself looks the hobby up.
  ASSERT_TRUE(step1("s", HobbyId{kHobby}));
  db_->exec("ALTER TABLE post_type RENAME TO post_type_gone; ALTER TABLE hobby RENAME TO hobby_gone");
  // A blank code is refused before any lookup, so the missing table is never noticed.
  auto blank = step2("s", describe(Title{"Hello"}, "A long enough offer", " "));
  EXPECT_EQ(step_error_code(blank.error()), "InvalidPostType");
  auto failed = step2("s", describe(Title{"Hello"}));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(std::holds_alternative<AppError>(failed.error().value));
  EXPECT_TRUE(std::get<AppError>(failed.error().value).is<app_error::RepositoryError>());
  auto hobby = step1("s", HobbyId{kHobby});
  ASSERT_FALSE(hobby);
  // At the level of codes an AppError reads as "Unexpected", with no hint of the table behind it.
  EXPECT_EQ(step_error_code(hobby.error()), "Unexpected");
  EXPECT_EQ(stored("s")->describe, std::nullopt);
}

// The parts build on one another: the second location must stay in the row for the checks after
// the failed geocoding and after the repeated steps.
TEST_F(StepLogicPg, Step3ParsesGeocodesAndSavesTheLocation) {
  ASSERT_TRUE(step1("s", HobbyId{kHobby}));
  // Covers too few and too many numbers, a latitude just above 90, a longitude above 180, values
  // that parse as numbers but are not finite, and plain letters.
  for (const char* text : {"52.52", "1,2,3", "90.0001,0", "0,180.5", "NaN,0", "0,inf", "a,b"}) {
    auto result = step3("s", text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(step_error_code(result.error()), "InvalidInput") << text;
  }
  // Parsing comes first, so none of the refused texts led to a geocoder request.
  EXPECT_TRUE(stub_.received().empty());

  ASSERT_TRUE(step3("s", " 52.52 , 13.405 "));
  // Latitude is the first number of the text, and the blanks around both numbers are gone from the
  // request.
  EXPECT_EQ(stub_.received().back().target, "/reverse?lat=52.52&lon=13.405&format=json&accept-language=en&api_key=key");
  // The default reply names no county or state, so the region stays empty instead of being filled
  // with the city.
  EXPECT_EQ(stored("s")->location, (LocationStep{{52.52, 13.405}, "de", std::nullopt, "Berlin"}));

  answer(Reply::json(reverse_answer(R"("town":"Ely","county":"Cambs","country":"Germany","country_code":"de")")));
  // The ranges include their ends: -90 and -180 pass. In this reply the town serves as the city
  // and the county as the region.
  ASSERT_TRUE(step3("s", "-90,-180"));
  EXPECT_EQ(stored("s")->location, (LocationStep{{-90, -180}, "de", "Cambs", "Ely"}));

  // The geocoder fails: nothing is saved and no text of its answer comes back.
  answer(Reply{.status = 500, .body = "upstream broke"});
  // The opposite corner, 90 and 180, is valid as well, so the error can come only from the
  // geocoder's status 500.
  auto failed = step3("s", "90,180");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(std::holds_alternative<AppError>(failed.error().value));
  EXPECT_TRUE(std::get<AppError>(failed.error().value).is<app_error::GeoCodeError>());
  EXPECT_EQ(stored("s")->location, (LocationStep{{-90, -180}, "de", "Cambs", "Ely"}));

  // Saving step 1 again keeps the other parts.
  ASSERT_TRUE(step2("s", describe(Title{"Hello"})));
  ASSERT_TRUE(step1("s", OwnHobby{"Chess", "en"}));
  auto session = stored("s");
  EXPECT_EQ(session->hobby, (HobbyChoice{OwnHobby{"Chess", "en"}}));
  EXPECT_TRUE(session->describe);
  EXPECT_EQ(session->location, (LocationStep{{-90, -180}, "de", "Cambs", "Ely"}));
}

// The fixture seeds only "de", so the first French answer takes the insert path and the second
// finds the row.
TEST_F(StepLogicPg, Step3AddsANewCountryOnce) {
  ASSERT_TRUE(step1("s", HobbyId{kHobby}));
  answer(Reply::json(reverse_answer(R"("city":"Paris","country":"France","country_code":"fr")")));
  // The capture starts after step 1 and before the call, so it holds what step 3 logs while it
  // adds the country.
  log::ScopedCapture capture("info");
  ASSERT_TRUE(step3("s", "48.85,2.35"));
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM country WHERE code = 'fr'"), "1");
  EXPECT_EQ(stored("s")->location, (LocationStep{{48.85, 2.35}, "fr", std::nullopt, "Paris"}));
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records())
    if (r.target == kStep3 && r.level == log::Level::info) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Country code 'fr' not found in repository. Attempting to insert it. Full country name from "
                       "geocoding: 'France'.",
                       "Successfully inserted new country code: 'fr' into repository."}));

  // The records of the first call are dropped, since the check below expects no line at all with
  // the step 3 target. The stub still answers with France, so this call depends on the row just
  // inserted.
  capture.sink().clear();
  ASSERT_TRUE(step3("s", "48.86,2.35"));
  for (const auto& r : capture.sink().records()) EXPECT_NE(r.target, kStep3) << r.message;
}

// Two calls miss the same new country and both insert it: a lock that lets reads through but
// holds inserts keeps both waiting to insert until both have looked the code up.
TEST_F(StepLogicPg, Step3CountsALostCountryInsertRaceAsFound) {
  ASSERT_TRUE(step1("s1", HobbyId{kHobby}));
  ASSERT_TRUE(step1("s2", HobbyId{kHobby}));
  answer(Reply::json(reverse_answer(R"("city":"Wien","country":"Austria","country_code":"at")")));
  // Members are destroyed in reverse order, so the transaction goes before the connection it runs
  // on. Swapping the two would end the connection first.
  struct TableLock {
    db::PooledConnection conn;
    std::optional<db::Transaction> tx;
  };
  auto lock = run([](db::PoolPtr pool) -> asio::awaitable<std::shared_ptr<TableLock>> {
    auto conn = co_await pool->get();
    auto lock = std::make_shared<TableLock>(TableLock{std::move(*conn), std::nullopt});
    // The connection is moved to its final place before begin is called on it, so a transaction
    // that refers to its connection does not point at a moved-from one.
    lock->tx.emplace(std::move(*co_await lock->conn.begin()));
    // In PostgreSQL, SHARE mode conflicts with the ROW EXCLUSIVE lock an INSERT takes but not with
    // the ACCESS SHARE lock of a SELECT. The lock lasts until the transaction ends.
    EXPECT_TRUE(co_await lock->tx->execute("LOCK TABLE country IN SHARE MODE", {}));
    co_return lock;
  }(pool_));

  log::ScopedCapture capture("info");
  // The guard keeps run from returning whenever the context is briefly idle, and restart clears a
  // stopped state that an earlier run may have left. From here until join, the runner thread
  // drives the coroutines while this thread waits and polls.
  auto work = asio::make_work_guard(io_);
  io_.restart();
  std::thread runner([this] { io_.run(); });
  auto first = asio::co_spawn(io_, handle_step3(*sessions_, *geocoder_, *countries_, "s1", "48.2,16.37", "en"),
                              asio::use_future);
  auto second = asio::co_spawn(io_, handle_step3(*sessions_, *geocoder_, *countries_, "s2", "48.3,16.4", "en"),
                               asio::use_future);
  // Polls until two backends of this database wait for a lock, which means both calls are past
  // their lookup and stuck at the insert. The filter on the database keeps sessions of others on
  // the same server out of the count. The limit is 1000 rounds of 10 ms, about ten seconds plus
  // the queries.
  bool both_waiting = false;
  for (int i = 0; i < 1000 && !both_waiting; ++i) {
    both_waiting = db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
                               "current_database()") == "2";
    if (!both_waiting) std::this_thread::sleep_for(10ms);
  }
  // EXPECT lets the test go on after a failure. Returning here would destroy a std::thread that is
  // still joinable, which terminates the process.
  EXPECT_TRUE(both_waiting);
  // The rollback runs on the context's own thread and releases both inserts. The lock is a
  // parameter, not a capture, because parameters live in the coroutine frame while the lambda
  // object is gone after this statement. The get waits until the transaction has ended.
  asio::co_spawn(io_, [](std::shared_ptr<TableLock> lock) -> asio::awaitable<void> {
    (void)co_await lock->tx->rollback();
    lock->tx.reset();
  }(std::move(lock)), asio::use_future).get();
  // Both results are collected before the guard is dropped, since run can return and join can
  // succeed only once no work is left.
  auto first_result = first.get();
  auto second_result = second.get();
  work.reset();
  runner.join();

  EXPECT_TRUE(first_result);
  EXPECT_TRUE(second_result);
  // One insert won and the other found the row taken; both calls still report success, and the
  // losing one saves its location like the winner.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM country WHERE code = 'at'"), "1");
  EXPECT_EQ(stored("s1")->location, (LocationStep{{48.2, 16.37}, "at", std::nullopt, "Wien"}));
  EXPECT_EQ(stored("s2")->location, (LocationStep{{48.3, 16.4}, "at", std::nullopt, "Wien"}));
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records())
    if (r.target == kStep3) lines.push_back(r.message.substr(0, 24));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Country code 'at' not fo", "Country code 'at' not fo",
                                             "Successfully inserted ne"}));
}

// The trigger makes the insert itself fail, unlike the lost race above, so step 3 must give up
// instead of treating the country as present.
TEST_F(StepLogicPg, Step3FailedCountryInsertSavesNothing) {
  ASSERT_TRUE(step1("s", HobbyId{kHobby}));
  // The trigger function raises an error for each row, so the lookup of "it" still works and just
  // the write is refused.
  db_->exec(
      "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql;"
      "CREATE TRIGGER refuse BEFORE INSERT ON country FOR EACH ROW EXECUTE FUNCTION refuse()");
  answer(Reply::json(reverse_answer(R"("city":"Roma","country":"Italy","country_code":"it")")));
  auto failed = step3("s", "41.9,12.5");
  ASSERT_FALSE(failed);
  EXPECT_EQ(step_error_code(failed.error()), "Unexpected");
  // A location must not be stored with a country code the country table lacks, so the session
  // keeps its empty location.
  EXPECT_EQ(stored("s")->location, std::nullopt);
}

}  // namespace
}  // namespace zv::add_offer
