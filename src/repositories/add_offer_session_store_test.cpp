/*
 * Drives the wizard-session store and its write-back writer against an in-memory fake table,
 * checking what ends up in the cache, the queue, the table and the log. An update goes through the
 * repository, which caches the session and queues it whole; a test then takes the op itself or
 * writes it through the repository's gate as the writer would. The writer tests leave the
 * repository out: they fill a queue by hand, start the coroutine and look at the table and the
 * captured lines. Coroutines move only while the test's io_context runs, so whatever is set up
 * before run() is the state they first see.
 */
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/add_offer_session_writer.hpp"
#include "src/repositories/session_store_fakes.hpp"

#include "lib/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace zv;
using fakes::FakeSessionTable;
using namespace std::chrono_literals;

// Runs one coroutine to its end on the calling thread and returns its result; an exception thrown
// inside it comes out of get(). Other work pending on the same context is finished as well,
// because run() returns only when nothing is left.
template <typename F>
auto run(asio::io_context& io, F&& make) {
  auto future = asio::co_spawn(io, std::forward<F>(make)(), asio::use_future);
  // A context that has run out of work stays stopped. Without the restart a second call would
  // return from run() at once and get() would block for good.
  io.restart();
  io.run();
  return future.get();
}

// Fixes everything but the title, so that a test can recognise its own answer by that one value.
StepUpdate describe_update(std::string title) {
  return StepUpdate{StepUpdate::Describe{DescribeStep{Title{std::move(title)}, "offer", "lesson", {}}}};
}
StepUpdate hobby_update(std::string id) { return StepUpdate{StepUpdate::Hobby{HobbyId{std::move(id)}}}; }

// A repository whose queue is read by the test instead of a writer, so an update stays queued
// until the test takes it. With 100 cache entries kept for 600 s, no entry is evicted or expires
// during these short tests.
struct Store {
  explicit Store(std::size_t queue_capacity = 8) {
    auto [tx, rx] = WriteBackQueue::create(queue_capacity);
    receiver.emplace(std::move(rx));
    // The table can be passed here because default member initialisers run before the constructor
    // body.
    repo = std::make_unique<AddOfferSessionRepository>(AddOfferSessionRepository::Options{100, 600s}, table,
                                                       std::move(tx));
  }
  // Writes what the queue holds the way the writer does, through the store's gate.
  void write_queued() {
    while (auto op = receiver->try_receive()) {
      // The op is moved into the lambda, which lives until run() returns, so it stays valid while
      // the write is suspended.
      run(io, [&, op = std::move(*op)] { return repo->write_gate()->write(*table, op); });
    }
  }
  asio::io_context io;
  std::shared_ptr<FakeSessionTable> table = std::make_shared<FakeSessionTable>();
  // Optional so that a test can destroy the receiver and thereby close the queue under the
  // repository.
  std::optional<WriteBackQueue::Receiver> receiver;
  std::unique_ptr<AddOfferSessionRepository> repo;
};

// With neither a cached session nor a row, the update is merged into a placeholder instead of
// failing. The op carries the merged session and not just the changed step, so it can be written
// without reading the row again.
TEST(AddOfferSessionStore, UpdateOfUnknownIdStartsFromPlaceholderAndQueuesTheWholeSession) {
  Store s;
  ASSERT_TRUE(run(s.io, [&] { return s.repo->update_step_session("sid", describe_update("T")); }));
  auto op = s.receiver->try_receive();
  ASSERT_TRUE(op);
  EXPECT_EQ(op->id, "sid");
  EXPECT_EQ(std::get<HobbyId>(op->session.hobby).value, "");
  ASSERT_TRUE(op->session.describe);
  EXPECT_FALSE(op->session.location);
  EXPECT_TRUE(s.table->written.empty());  // the request did not write the table
  // Counted after the update, which may itself have read the table on its miss; only reads made
  // from here on matter.
  const int reads = s.table->reads;
  auto cached = run(s.io, [&] { return s.repo->read_add_offer_session("sid"); });
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, op->session);
  EXPECT_EQ(s.table->reads, reads);  // answered from the cache
}

// A hobby update replaces one part of the session, so the stored row has to be read and merged
// before anything is queued.
TEST(AddOfferSessionStore, NewHobbyKeepsDescriptionAndLocation) {
  Store s;
  StepSession stored{HobbyId{"old"}, DescribeStep{Title{"T"}, "o", "p", {}},
                     LocationStep{{1.5, 2.5}, "DE", std::nullopt, "Berlin"}};
  s.table->put("sid", *step_session_to_json(stored));
  ASSERT_TRUE(run(s.io, [&] { return s.repo->update_step_session("sid", hobby_update("new")); }));
  auto op = s.receiver->try_receive();
  ASSERT_TRUE(op);
  // The stored session with only its hobby exchanged is the expected result; comparing whole
  // sessions also catches a change to any other part.
  stored.hobby = HobbyId{"new"};
  EXPECT_EQ(op->session, stored);
}

// Catalogue tags belong to the hobby they were picked for, so a real change of hobby drops them,
// while typed tags stay. Going from chess with {openings, typed} to football leaves {typed}.
// Choosing chess again leaves both, also when its id is spelt in upper case, so spelling alone
// does not count as a change.
TEST(AddOfferSessionStore, AnotherHobbyTakesTheCatalogueTagsAndKeepsTypedOnes) {
  const std::string chess = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string football = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // A catalogue tag carries an id of its own, whereas a typed tag below is only text; this
  // difference decides which one is kept.
  const DescribeTag openings = UserHobbyTagSummary{*db::Uuid::parse("16fd2706-8baf-433b-82eb-8c7fada847da"), "Openings"};
  const DescribeTag typed = NewTag{"blitz"};
  // One move from the stored hobby to the next one, with the tags expected to remain out of the
  // two each case starts with.
  struct Case {
    const char* name;
    HobbyChoice stored;
    HobbyChoice next;
    std::vector<DescribeTag> kept;
  };
  const Case cases[] = {
      {"another catalogue hobby", HobbyId{chess}, HobbyId{football}, {typed}},
      {"an own hobby", HobbyId{chess}, OwnHobby{"Chess variants", "en"}, {typed}},
      {"the same hobby again", HobbyId{chess}, HobbyId{chess}, {openings, typed}},
      {"the same id in upper case", HobbyId{chess}, HobbyId{"0F8FAD5B-D9CB-469F-A165-70867728950E"}, {openings, typed}},
      // A session begun by a later step has no hobby yet: its tags are not another's.
      {"the placeholder's first hobby", HobbyId{""}, HobbyId{chess}, {openings, typed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, since all use the same session id and a cached session would
    // hide the row put in next.
    Store s;
    StepSession stored{c.stored, DescribeStep{Title{"T"}, "o", "p", {openings, typed}}, std::nullopt};
    s.table->put("sid", *step_session_to_json(stored));
    ASSERT_TRUE(run(s.io, [&] { return s.repo->update_step_session("sid", StepUpdate{StepUpdate::Hobby{c.next}}); }));
    // The op is still queued at this point, so the read has to show the update although the table
    // holds the old row.
    auto session = run(s.io, [&] { return s.repo->read_add_offer_session("sid"); });
    ASSERT_TRUE(session && *session && (*session)->describe);
    EXPECT_EQ((*session)->describe->tags, c.kept);
    EXPECT_EQ((*session)->hobby, c.next);
  }
}

// Absence must not be remembered: a row that appears after a miss is found by the very next read,
// and only then is the session cached.
TEST(AddOfferSessionStore, MissCachesNothingUntilARowExists) {
  Store s;
  auto none = run(s.io, [&] { return s.repo->read_add_offer_session("sid"); });
  ASSERT_TRUE(none);
  // The outer value says the read worked, the inner one that there is no session; an unknown id is
  // not an error.
  EXPECT_FALSE(*none);
  s.table->put("sid", *step_session_to_json(StepSession{HobbyId{"h"}, {}, {}}));
  auto found = run(s.io, [&] { return s.repo->read_add_offer_session("sid"); });
  ASSERT_TRUE(found && *found);
  const int reads = s.table->reads;
  (void)run(s.io, [&] { return s.repo->read_add_offer_session("sid"); });
  EXPECT_EQ(s.table->reads, reads);
}

// With room for one cache entry, caching "b" evicts "a" while the op for "a" is still queued.
// Going back to the table then would return the row without the description, and the next update
// would build on that old state and lose the answer.
TEST(AddOfferSessionStore, QueuedAnswerSurvivesItsCacheEntry) {
  asio::io_context io;
  auto table = std::make_shared<FakeSessionTable>();
  // Built by hand because Store fixes the cache capacity at 100.
  auto [tx, rx] = WriteBackQueue::create(8);
  AddOfferSessionRepository repo(AddOfferSessionRepository::Options{1, 600s}, table, std::move(tx));
  StepSession stored{HobbyId{"h"}, std::nullopt, std::nullopt};
  table->put("a", *step_session_to_json(stored));
  ASSERT_TRUE(run(io, [&] { return repo.update_step_session("a", describe_update("answer")); }));
  ASSERT_TRUE(run(io, [&] { return repo.update_step_session("b", hobby_update("x")); }));  // pushes "a" out
  auto a = run(io, [&] { return repo.read_add_offer_session("a"); });
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE((*a)->describe);  // the queued answer, not the older row
  EXPECT_EQ(std::get<Title>((*a)->describe->title_or_parent).value, "answer");
  // Once its ops are written the row itself is the newest state.
  while (auto op = rx.try_receive()) {
    ASSERT_TRUE(run(io, [&, op = std::move(*op)] { return repo.write_gate()->write(*table, op); }));
  }
  // The gate tracks an id only while something is outstanding for it; otherwise it would grow with
  // each session ever updated.
  EXPECT_EQ(repo.write_gate()->tracked_ids(), 0u);
}

// A row without its hobby field cannot be decoded, and this is reported as an error, not treated
// as a missing session.
TEST(AddOfferSessionStore, UndecodableRowFailsEveryReadAndUpdate) {
  Store s;
  s.table->put("sid", nlohmann::json::parse(R"({"describe":null})"));
  // The second pass shows that the failure leaves nothing behind in the cache that would change
  // the next answer.
  for (int i = 0; i < 2; ++i) {
    auto r = run(s.io, [&] { return s.repo->read_add_offer_session("sid"); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<repo::variant::DecodeError>());
    EXPECT_TRUE(r.error().display().starts_with("Decode error: missing field `hobby`")) << r.error().display();
    auto u = run(s.io, [&] { return s.repo->update_step_session("sid", hobby_update("h")); });
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().is<repo::variant::DecodeError>());
  }
  // A failed update must queue nothing; an op built on a placeholder would overwrite the row that
  // could not be read.
  EXPECT_FALSE(s.receiver->try_receive());
}

// With a capacity of one, the op for "a" fills the queue and the update of "b" finds no room, so
// "b" is written within the request. An update is therefore not lost when the queue cannot take
// it, at the price of a slower request.
TEST(AddOfferSessionStore, FullOrClosedQueueWritesSynchronouslyAfterItsWarning) {
  log::ScopedCapture capture;
  Store s(1);
  ASSERT_TRUE(run(s.io, [&] { return s.repo->update_step_session("a", hobby_update("1")); }));
  ASSERT_TRUE(run(s.io, [&] { return s.repo->update_step_session("b", hobby_update("2")); }));
  EXPECT_TRUE(capture.sink().contains(
      "Add-offer-session write-back queue full; falling back to sync upsert for session b"));
  EXPECT_TRUE(s.table->has("b"));
  EXPECT_FALSE(s.table->has("a"));  // still queued

  // Destroying the receiver closes the queue, which gives a different warning from a full one but
  // the same direct write.
  s.receiver.reset();
  ASSERT_TRUE(run(s.io, [&] { return s.repo->update_step_session("c", hobby_update("3")); }));
  EXPECT_TRUE(capture.sink().contains(
      "Add-offer-session write-back receiver closed; falling back to sync upsert for session c"));
  EXPECT_TRUE(s.table->has("c"));

  // The queue is closed by now, so the update goes straight to the table and its failure reaches
  // the caller.
  s.table->failing = true;
  auto failed = run(s.io, [&] { return s.repo->update_step_session("c", hobby_update("4")); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<repo::variant::DatabaseError>());
  // The cache keeps the update that could not be written.
  auto cached = run(s.io, [&] { return s.repo->read_add_offer_session("c"); });
  EXPECT_EQ(std::get<HobbyId>((*cached)->hobby).value, "4");
}

// The op queued before the delete still holds the complete session, and writing it would bring the
// row back. The gate has to recognise it as older than the delete and skip it, yet let through ops
// made afterwards for the same id.
TEST(AddOfferSessionStore, DeletedSessionDoesNotComeBackFromTheQueue) {
  Store s;
  ASSERT_TRUE(run(s.io, [&] { return s.repo->update_step_session("sid", describe_update("T")); }));
  ASSERT_TRUE(run(s.io, [&] { return s.repo->delete_add_offer_session("sid"); }));
  s.write_queued();  // the op queued before the delete reaches the writer afterwards
  EXPECT_FALSE(s.table->has("sid"));
  auto r = run(s.io, [&] { return s.repo->read_add_offer_session("sid"); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Once the outdated op has passed through, the mark left by the delete is no longer needed and
  // goes too.
  EXPECT_EQ(s.repo->write_gate()->tracked_ids(), 0u);

  // The same id used again after the delete is a new session and is written.
  ASSERT_TRUE(run(s.io, [&] { return s.repo->update_step_session("sid", hobby_update("again")); }));
  s.write_queued();
  EXPECT_TRUE(s.table->has("sid"));
}

// Here the op has already left the queue and its write is under way, so it can no longer be
// skipped. The delete has to wait for that write and remove the row after it; in the other order
// the row would survive.
TEST(AddOfferSessionStore, DeleteDuringAnInFlightWriteStillRemovesTheRow) {
  Store s;
  ASSERT_TRUE(run(s.io, [&] { return s.repo->update_step_session("sid", describe_update("T")); }));
  // Taken out as the writer would do it, and kept in the test's frame because the coroutine below
  // refers to it until run() returns.
  auto op = *s.receiver->try_receive();
  s.table->hold_writes = true;
  bool write_done = false, delete_done = false;
  // Spawned before the delete so that the write enters the gate first.
  asio::co_spawn(s.io, [&]() -> asio::awaitable<void> {
    (void)co_await s.repo->write_gate()->write(*s.table, op);
    write_done = true;
  }, asio::detached);
  asio::co_spawn(s.io, [&]() -> asio::awaitable<void> {
    (void)co_await s.repo->delete_add_offer_session("sid");
    delete_done = true;
  }, asio::detached);
  // The pause gives the delete time to start and meet the held write before that write is let go.
  asio::steady_timer release(s.io, 20ms);
  release.async_wait([&](auto) { s.table->hold_writes = false; });
  s.io.restart();
  s.io.run();
  EXPECT_TRUE(write_done && delete_done);
  ASSERT_EQ(s.table->written.size(), 1u);  // the write landed first ...
  EXPECT_FALSE(s.table->has("sid"));       // ... and the delete removed it
}

// The update is held in its table read while the session is deleted. Whatever that read brings
// back belongs to the deleted session, so the update must begin from a placeholder and carry only
// its own step.
TEST(AddOfferSessionStore, UpdateRacingADeleteStartsAfresh) {
  Store s;
  s.table->put("sid", *step_session_to_json(
                          StepSession{HobbyId{"h"}, DescribeStep{Title{"published"}, "o", "p", {}}, std::nullopt}));
  s.table->hold_reads = true;
  asio::co_spawn(s.io, [&]() -> asio::awaitable<void> {
    (void)co_await s.repo->update_step_session("sid", hobby_update("next"));
  }, asio::detached);
  asio::co_spawn(s.io, [&]() -> asio::awaitable<void> {
    // Five milliseconds let the update reach its held read before the delete begins.
    co_await asio::steady_timer(s.io, 5ms).async_wait(asio::use_awaitable);
    (void)co_await s.repo->delete_add_offer_session("sid");
    // Released only after the delete is complete, so the update resumes when the session is
    // already gone.
    s.table->hold_reads = false;
  }, asio::detached);
  s.io.restart();
  s.io.run();
  auto op = s.receiver->try_receive();
  ASSERT_TRUE(op);
  EXPECT_EQ(std::get<HobbyId>(op->session.hobby).value, "next");
  EXPECT_FALSE(op->session.describe);  // the published answers are not carried over
}

// A delete that failed must not leave the id marked as deleted, or the read would report no
// session while the row is still there.
TEST(AddOfferSessionStore, FailedDeleteLeavesTheRowForTheNextRead) {
  Store s;
  s.table->put("sid", *step_session_to_json(StepSession::placeholder()));
  // Only the delete meets the failing table; it is switched back before the read.
  s.table->failing = true;
  auto d = run(s.io, [&] { return s.repo->delete_add_offer_session("sid"); });
  ASSERT_FALSE(d);
  s.table->failing = false;
  auto r = run(s.io, [&] { return s.repo->read_add_offer_session("sid"); });
  ASSERT_TRUE(r && *r);
}

// Ordinary settings pass through unchanged, 120 minutes and 10 seconds here, while extreme ones
// are cut to 24 hours.
TEST(AddOfferSessionSettings, AbsurdDurationsAreCappedAtADay) {
  config::AppConfig config;
  config.session_cache_config.add_offer_max_capacity = 7;
  config.add_offer_session_config.ttl_minutes = 120;
  config.session_cache_config.shutdown_drain_deadline_secs = 10;
  EXPECT_EQ(AddOfferSessionRepository::Options::from_config(config).cache_ttl, std::chrono::minutes(120));
  EXPECT_EQ(AddOfferSessionRepository::Options::from_config(config).cache_capacity, 7u);
  EXPECT_EQ(AddOfferSessionWriterOptions::from_config(config).drain_deadline, std::chrono::seconds(10));
  // Larger values would overflow the expiry and deadline arithmetic (or turn negative).
  config.add_offer_session_config.ttl_minutes = std::numeric_limits<std::uint32_t>::max();
  config.session_cache_config.shutdown_drain_deadline_secs = std::numeric_limits<std::uint64_t>::max();
  // 4294967295 minutes are nearly three million days, so the cap decides this value and the one
  // below.
  EXPECT_EQ(AddOfferSessionRepository::Options::from_config(config).cache_ttl, std::chrono::hours(24));
  EXPECT_EQ(AddOfferSessionWriterOptions::from_config(config).drain_deadline, std::chrono::hours(24));
}

// The fraction takes the fewest digits out of none, three, six or nine that lose nothing: 120 ms
// gives .120, 1 us gives .000001 and 1 ns needs all nine.
TEST(SessionStamp, LogFormShowsTheFractionOnlyWhenNeeded) {
  using namespace std::chrono;
  const SessionStamp base = sys_days{year{2026} / 12 / 15} + 21h + 7min + 9s;
  EXPECT_EQ(format_session_stamp(base), "2026-12-15 21:07:09 +00:00");
  EXPECT_EQ(format_session_stamp(base + 120ms), "2026-12-15 21:07:09.120 +00:00");
  EXPECT_EQ(format_session_stamp(base + 1us), "2026-12-15 21:07:09.000001 +00:00");
  EXPECT_EQ(format_session_stamp(base + 1ns), "2026-12-15 21:07:09.000000001 +00:00");
}

// --- the writer ---

struct WriterRun {
  // Takes the subscription before any test can send, so a shutdown sent ahead of start() still
  // reaches the writer.
  explicit WriterRun(std::size_t capacity = 8, std::chrono::seconds deadline = 5s)
      : subscription(shutdown_tx.subscribe()), options{deadline} {
    auto [tx, rx] = WriteBackQueue::create(capacity);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  // Returns void because ASSERT_TRUE needs that; a failure ends only this helper and not the
  // calling test.
  void queue(std::string id, SessionStamp at) {
    ASSERT_TRUE(sender->try_send(AddOfferSessionWriteOp{std::move(id), StepSession::placeholder(), at}));
  }
  // Moves the receiver and the subscription into the writer, so it can be called once per run. The
  // options are copied here and have to be set beforehand.
  void start() {
    asio::co_spawn(io,
                   run_add_offer_session_writer(std::move(*receiver), std::move(*subscription), table, gate, options),
                   [this](std::exception_ptr) { ended = true; });
  }
  asio::io_context io;
  std::shared_ptr<FakeSessionTable> table = std::make_shared<FakeSessionTable>();
  std::shared_ptr<SessionWriteGate> gate = std::make_shared<SessionWriteGate>();
  channel::BroadcastSender shutdown_tx = channel::make_broadcast().first;
  // Declared after shutdown_tx because it is initialised from it, and members are built in order
  // of declaration.
  std::optional<channel::BroadcastReceiver> subscription;
  // Resetting it closes the queue; while it lives, an empty queue keeps the writer waiting.
  std::optional<WriteBackQueue::Sender> sender;
  std::optional<WriteBackQueue::Receiver> receiver;
  AddOfferSessionWriterOptions options;
  // Set when the coroutine finishes, whether it returned or threw.
  bool ended = false;
};

const SessionStamp kAt = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h;

// The sender goes before the writer starts, yet the three ops are still delivered; closing ends
// the writer only once the queue is empty.
TEST(AddOfferSessionWriter, WritesInQueueOrderAndEndsWhenEverySenderIsGone) {
  log::ScopedCapture capture;
  WriterRun w;
  w.queue("a", kAt);
  w.queue("b", kAt);
  w.queue("c", kAt);
  w.sender.reset();
  w.start();
  w.io.run();
  EXPECT_TRUE(w.ended);
  EXPECT_EQ(w.table->written, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(capture.sink().contains("Add-offer-session writer channel closed; exiting"));
  EXPECT_EQ(w.gate->tracked_ids(), 0u);
}

// A failed write is neither retried nor fatal: the writer logs it, goes on and ends normally when
// the queue closes.
TEST(AddOfferSessionWriter, FailedWriteIsLoggedWithIdStampAndErrorAndDropped) {
  log::ScopedCapture capture;
  WriterRun w;
  w.table->failing = true;
  w.queue("a", kAt + std::chrono::milliseconds(5));
  w.sender.reset();
  w.start();
  w.io.run();
  const auto messages = capture.sink().messages();
  const auto it = std::find_if(messages.begin(), messages.end(),
                               [](const std::string& m) { return m.starts_with("Background CRDB upsert failed"); });
  ASSERT_NE(it, messages.end());
  EXPECT_TRUE(it->starts_with("Background CRDB upsert failed for add_offer_session a "
                              "(updated_at=2026-01-02 03:00:00.005 +00:00): DatabaseError { source: "))
      << *it;
}

// The writer first looks when both ops and the shutdown are already there, and the coin decides
// how many ops go out before the drain. The outcome is the same either way: both are written in
// order and the drain is reported complete.
TEST(AddOfferSessionWriter, ShutdownDrainsEverythingQueued) {
  log::ScopedCapture capture;
  WriterRun w;
  w.start();
  w.queue("a", kAt);
  w.queue("b", kAt);
  ASSERT_TRUE(w.shutdown_tx.send());
  w.io.run();
  EXPECT_TRUE(w.ended);
  EXPECT_EQ(w.table->written, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(capture.sink().contains("Add-offer-session writer received shutdown; draining queue"));
  EXPECT_TRUE(capture.sink().contains("Add-offer-session writer drain complete"));
}

// With a deadline of zero seconds the drain gives up on the held write of "a" as soon as it waits
// for it. Only "b" and "c" count as dropped, because the write of "a" has begun and may still
// land.
TEST(AddOfferSessionWriter, DrainDeadlineAbandonsTheHangingWriteAndDropsTheRest) {
  log::ScopedCapture capture;
  WriterRun w(8, 0s);
  // Makes the shutdown win the tie; if an op won, the main loop would wait for the held write
  // without any deadline.
  w.options.tie_break = [] { return false; };
  w.table->hold_writes = true;
  w.queue("a", kAt);
  w.queue("b", kAt);
  w.queue("c", kAt + std::chrono::microseconds(250));
  // The shutdown is there before the writer first looks.
  ASSERT_TRUE(w.shutdown_tx.send());
  w.start();
  asio::steady_timer stop(w.io, 50ms);
  stop.async_wait([&](auto) { w.table->hold_writes = false; });  // lets the abandoned write end
  w.io.run();
  EXPECT_TRUE(w.ended);
  const auto m = capture.sink().messages();
  ASSERT_GE(m.size(), 3u);
  // Only the last lines are compared, since the notice that the shutdown was received comes before
  // them.
  const std::vector<std::string> tail(m.end() - 3, m.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Drain deadline exceeded; dropping queued add_offer_session upsert id=b "
                      "updated_at=2026-01-02 03:00:00 +00:00",
                      "Drain deadline exceeded; dropping queued add_offer_session upsert id=c "
                      "updated_at=2026-01-02 03:00:00.000250 +00:00",
                      "Add-offer-session writer drain deadline exceeded; 2 ops dropped",
                  }));
}

// The writer must not run on without a way to be told to stop, so losing the broadcast counts as a
// shutdown. The queue's sender is still alive, which rules out the closed queue as the reason for
// ending.
TEST(AddOfferSessionWriter, ClosedBroadcastAlsoStartsTheDrain) {
  log::ScopedCapture capture;
  WriterRun w;
  w.start();
  w.shutdown_tx = channel::make_broadcast().first;  // the only sender of the writer's broadcast goes
  w.io.run();
  EXPECT_TRUE(w.ended);
  EXPECT_TRUE(capture.sink().contains("Add-offer-session writer drain complete"));
}

}  // namespace
