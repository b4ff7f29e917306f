/*
 * Drives Graph, Runner and the session stores through their public calls, with tasks whose bodies
 * are lambdas. Most tests follow one path: a Fixture saves a session at a chosen task, a Runner
 * steps it, and the test compares the returned StepResult or Error with the session read back from
 * the store. Reading back matters, because a task's writes to its live context show there only if
 * the step saved them. The coroutines are started through block_on, which runs the io_context
 * until it has no work left. The last two tests use Context and ChatHistory directly, without a
 * graph.
 */
#include "lib/task_graph/task_graph.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace {

using namespace zv::task_graph;
using namespace std::chrono_literals;

// Runs a coroutine to its end and returns its value, or rethrows what it threw. T cannot be void,
// because the completion handler takes a value beside the exception. The handler may capture
// locals by reference, since they are read only after run() has returned.
template <typename T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  // A context that ran out of work counts as stopped, and a further run() would return at once. A
  // Fixture uses one context for many calls, so without the restart the second call would find
  // `out` empty.
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

class FnTask final : public Task {
 public:
  using Body = std::function<TaskRun(ContextPtr)>;
  FnTask(std::string id, Body body) : id_(std::move(id)), body_(std::move(body)) {}
  std::string id() const override { return id_; }
  // Not a coroutine itself: it hands on the one that the body creates. The captures of a lambda
  // coroutine stay in the closure held by `body_`, not in the coroutine frame, so the task must
  // outlive each run it starts.
  TaskRun run(ContextPtr context) const override { return body_(std::move(context)); }

 private:
  std::string id_;
  Body body_;
};

// A task that notes its id under "trail" and then does `next`.
TaskPtr trail_task(std::string id, NextAction next = NextAction::Continue) {
  return std::make_shared<FnTask>(id, [id, next](ContextPtr ctx) -> TaskRun {
    // The first task to run finds no trail and starts an empty array. The change is made on a
    // local value, so it has to be written back with set_json.
    auto trail = ctx->get_json("trail").value_or(Json::array());
    trail.push_back(id);
    ctx->set_json("trail", trail);
    co_return TaskResult{"ran " + id, std::nullopt, next};
  });
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  // Suspends the coroutine instead of blocking the thread, so other work on the same context goes
  // on meanwhile. A cancelled wait throws here, which unwinds the awaiting task.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<InMemorySessionStore> store = std::make_shared<InMemorySessionStore>();

  // Places the session straight at `task`, without asking a graph for its start task. Tests can
  // thus begin in the middle of a flow, or at an id that no graph knows.
  void start(const std::string& id, const std::string& task, std::map<std::string, Json> data = {}) {
    block_on(io, store->save(Session{id, "default", task, std::nullopt,
                                     std::make_shared<Context>(std::move(data), ChatHistory(1000))}));
  }
  std::expected<StepResult, Error> step(const Runner& runner, const std::string& id) {
    return block_on(io, runner.step(id));
  }
  // Steps until the flow completes or fails; the ids of the tasks that ran.
  std::vector<std::string> walk(const Runner& runner, const std::string& id) {
    std::vector<std::string> ran;
    // The bound ends the walk even if a graph loops back on itself.
    for (int i = 0; i < 20; ++i) {
      auto r = step(runner, id);
      if (!r) {
        // A failure becomes the last entry of the list, so one comparison with the expected ids
        // also shows the error text.
        ran.push_back("error: " + r.error().debug());
        break;
      }
      ran.push_back(r->task_id);
      // WaitingForInput stops the walk too, as the session stays at the same task and another step
      // would only run it again.
      if (r->status != StepResult::Status::Paused) break;
    }
    return ran;
  }
  // The session must exist: value() throws on a store error, but the optional inside is
  // dereferenced unchecked.
  Session stored(const std::string& id) { return *block_on(io, store->get(id)).value(); }
};

// An absent route, or one that is not a text, reads as an empty optional, which never equals "x";
// the condition is then false rather than an error.
bool route_is_x(const Context& c) { return c.get<std::string>("route") == "x"; }

GraphPtr branching_graph() {
  auto g = std::make_shared<Graph>("g", 5s);
  g->add_task(trail_task("a")).add_task(trail_task("b")).add_task(trail_task("c", NextAction::End));
  g->add_task(trail_task("d", NextAction::End));
  // From "a" the flow goes to "b" if the condition holds and to "c" if not; "b" has a plain edge
  // to "d". Both "c" and "d" end the flow.
  g->add_conditional_edge("a", route_is_x, "b", "c").add_edge("b", "d");
  return g;
}

TEST(TaskGraph, FollowsTheFirstHoldingConditionElseThePlainEdge) {
  struct Case {
    const char* name;
    std::optional<Json> route;
    std::vector<std::string> ran;
  };
  // With route "x", "a" pauses at "b", "b" pauses at "d" and "d" ends, which gives a, b, d. The
  // other three cases fail the condition and take the plain edge to "c"; "X" shows that the
  // comparison minds the case.
  for (const auto& c : {Case{"condition holds", Json("x"), {"a", "b", "d"}},
                        Case{"other text", Json("X"), {"a", "c"}},
                        Case{"absent", std::nullopt, {"a", "c"}},
                        Case{"not a text", Json(7), {"a", "c"}}}) {
    Fixture f;
    Runner runner(branching_graph(), f.store);
    std::map<std::string, Json> data;
    if (c.route) data["route"] = *c.route;
    f.start("s", "a", data);
    EXPECT_EQ(f.walk(runner, "s"), c.ran) << c.name;
    // The trail is written by the tasks themselves, so this confirms from inside what the step
    // results reported, and that the context survived each save and load.
    EXPECT_EQ(f.stored("s").context->get_json("trail"), Json(c.ran)) << c.name;
  }
}

TEST(TaskGraph, StepReportsTheNextTaskAndSavesTheSessionThere) {
  Fixture f;
  Runner runner(branching_graph(), f.store);
  f.start("s", "a", {{"route", "x"}});
  auto first = f.step(runner, "s");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, StepResult::Status::Paused);
  EXPECT_EQ(first->next_task_id, "b");
  EXPECT_EQ(first->response, "ran a");
  EXPECT_EQ(f.stored("s").current_task_id, "b");
  EXPECT_EQ(*block_on(f.io, f.store->current_task_id("s")), "b");
  // The outer dereference unwraps the expected: an unknown session is a successful read of
  // nothing, not an error.
  EXPECT_EQ(*block_on(f.io, f.store->current_task_id("other")), std::nullopt);
}

TEST(TaskGraph, StartTaskIsTheFirstRegisteredAndOnlyARegisteredOneReplacesIt) {
  Graph g("g", 1s);
  EXPECT_FALSE(g.start_task());
  g.add_task(trail_task("first")).add_task(trail_task("second"));
  EXPECT_EQ(g.start_task(), "first");
  // An unregistered id is ignored without a report, so the earlier start task stays.
  g.set_start_task("missing");
  EXPECT_EQ(g.start_task(), "first");
  g.set_start_task("second");
  EXPECT_EQ(g.start_task(), "second");
}

TEST(TaskGraph, ResumesAtTheStoredTaskWithTheStoredContext) {
  Fixture f;
  // The trail already holds "a", as if an earlier runner had run it. Position and data can reach
  // the new runner only through the store.
  f.start("s", "b", {{"trail", Json::array({"a"})}});
  Runner runner(branching_graph(), f.store);  // a runner that never saw this session
  EXPECT_EQ(f.walk(runner, "s"), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(f.stored("s").context->get_json("trail"), Json::array({"a", "b", "d"}));
}

TEST(TaskGraph, FailuresLeaveTheStoredSessionAsItWas) {
  auto g = std::make_shared<Graph>("g", 5s);
  g->add_task(std::make_shared<FnTask>("fails", [](ContextPtr ctx) -> TaskRun {
    // Written before the failure on purpose: the check on "touched" below would find it if a
    // failed step saved its context.
    ctx->set_json("touched", true);
    co_return std::unexpected(Error::task_failed("boom"));
  }));
  g->add_task(std::make_shared<FnTask>("throws", [](ContextPtr) -> TaskRun {
    throw std::runtime_error("bad state");
    // Never reached, but the co_return makes the lambda a coroutine, so the exception comes out
    // when the run is awaited and not from the call to run().
    co_return TaskResult{};
  }));
  // This task succeeds and asks to continue, yet no edge leaves it. The step fails after the task
  // ran, so its trail entry must not be stored either.
  g->add_task(trail_task("dead_end"));
  Fixture f;
  Runner runner(g, f.store);
  struct Case {
    std::string task;
    Error::Kind kind;
    std::string debug;
  };
  for (const auto& c : {Case{"fails", Error::Kind::TaskExecutionFailed, R"(TaskExecutionFailed("boom"))"},
                        Case{"throws", Error::Kind::TaskExecutionFailed,
                             R"(TaskExecutionFailed("Task 'throws' failed abnormally: bad state"))"},
                        Case{"dead_end", Error::Kind::InvalidGraph, R"(InvalidGraph("no edge leaves task 'dead_end'"))"},
                        Case{"unknown", Error::Kind::TaskNotFound, R"(TaskNotFound("unknown"))"}}) {
    // The task id serves as session id too, which gives each case a session of its own in the
    // shared store.
    f.start(c.task, c.task);
    auto r = f.step(runner, c.task);
    ASSERT_FALSE(r) << c.task;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().debug(), c.debug);
    EXPECT_EQ(f.stored(c.task).current_task_id, c.task);
    EXPECT_FALSE(f.stored(c.task).context->get_json("touched"));
    EXPECT_FALSE(f.stored(c.task).context->get_json("trail"));
  }
  auto missing = f.step(runner, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), R"(SessionNotFound("nobody"))");
}

// Fails on demand at either end of a step: the session "broken" cannot be loaded, while any other
// id loads at task "a" and then fails when saved.
class FailingStore final : public SessionStore {
 public:
  boost::asio::awaitable<std::expected<void, Error>> save(Session) const override {
    co_return std::unexpected(Error::storage("Database error: disk full"));
  }
  boost::asio::awaitable<std::expected<std::optional<Session>, Error>> get(std::string id) const override {
    if (id == "broken") co_return std::unexpected(Error::storage("Failed to get pool connection: refused"));
    co_return Session{id, "default", "a", std::nullopt, std::make_shared<Context>()};
  }
  boost::asio::awaitable<std::expected<void, Error>> remove(std::string) const override {
    co_return std::expected<void, Error>{};
  }
};

TEST(TaskGraph, StoreFailuresAreStorageErrorsWithTheStoreText) {
  boost::asio::io_context io;
  Runner runner(branching_graph(), std::make_shared<FailingStore>());
  auto read = block_on(io, runner.step("broken"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "Storage error: Failed to get pool connection: refused");
  // Loading works and task "a" succeeds, so the error comes from the save: a step fails if its
  // result cannot be stored.
  auto write = block_on(io, runner.step("s"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().debug(), R"(StorageError("Database error: disk full"))");
}

// Stands in for a database transaction: undone when dropped without commit.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};
class Guard {
 public:
  explicit Guard(Journal& journal) : journal_(journal) {}
  // Runs however the owning scope ends, be it a return, an exception or the destruction of a
  // suspended coroutine frame. The journal therefore has to outlive the guard.
  ~Guard() { journal_.add(committed_ ? "committed" : "rolled back"); }
  void commit() { committed_ = true; }

 private:
  Journal& journal_;
  bool committed_ = false;
};

TEST(TaskGraph, TimeLimitCancelsTheTaskAndItsGuardRollsBack) {
  auto journal = std::make_shared<Journal>();
  auto g = std::make_shared<Graph>("g", 20ms);
  g->add_task(std::make_shared<FnTask>("slow", [journal](ContextPtr ctx) -> TaskRun {
    // A local of the coroutine frame, so cutting the task off during the sleep destroys it before
    // commit() is reached. The one hour wait lies far beyond the graph's 20 ms.
    Guard tx(*journal);
    co_await sleep_for(1h);
    ctx->set_json("written", true);
    tx.commit();
    co_return TaskResult::end_with("done");
  }));
  Fixture f;
  Runner runner(g, f.store);
  f.start("s", "slow");
  auto r = f.step(runner, "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::TaskTimeout);
  EXPECT_EQ(r.error().message(), "Task 'slow' exceeded its time limit of 20 ms");
  // The step returned only after the task unwound.
  EXPECT_EQ(journal->lines, std::vector<std::string>{"rolled back"});
  EXPECT_EQ(f.stored("s").current_task_id, "slow");
  EXPECT_FALSE(f.stored("s").context->get_json("written"));
}

// Each member waits until the other has started: run one after the other, they would wait
// for ever (the bail-out fails the test instead).
TaskPtr rendezvous_member(std::string id, std::shared_ptr<std::atomic<int>> arrived, bool fail = false) {
  return std::make_shared<FnTask>(id, [id, arrived, fail](ContextPtr ctx) -> TaskRun {
    ++*arrived;
    // At least 5000 waits of 1 ms, about 5 s, which is below the 10 s limit of the graphs that use
    // it. A member left alone thus fails with "ran alone" and not with a timeout.
    for (int i = 0; i < 5000 && *arrived < 2; ++i) co_await sleep_for(1ms);
    if (*arrived < 2) co_return std::unexpected(Error::task_failed("ran alone"));
    // The id in the key keeps members apart, as they all write to the same context.
    ctx->set_json(id + ".done", true);
    if (fail) co_return std::unexpected(Error::task_failed("translation refused"));
    co_return TaskResult::continue_with(id + " finished");
  });
}

// `first`, then the fan-out node "both" over `left` and `right`.
GraphPtr fan_out_graph(TaskPtr first, TaskPtr left, TaskPtr right) {
  auto g = std::make_shared<Graph>("g", 10s);
  // Taken before `first` is moved into the graph, since the edge below still needs the id.
  const auto first_id = first->id();
  g->add_task(std::move(first)).add_task(std::make_shared<FanOutTask>("both", std::vector<TaskPtr>{left, right}));
  // The members are registered as tasks as well, but no edge leads to them, so the flow reaches
  // them only through "both". No edge leaves "both" either: the flow ends there.
  g->add_task(left).add_task(right).add_edge(first_id, "both");
  return g;
}

TEST(TaskGraph, FanOutRunsItsMembersTogetherAndRecordsEachResult) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  Fixture f;
  Runner runner(fan_out_graph(trail_task("before"), rendezvous_member("left", arrived), rendezvous_member("right", arrived)),
                f.store);
  f.start("s", "before");
  EXPECT_EQ(f.walk(runner, "s"), (std::vector<std::string>{"before", "both"}));
  auto ctx = f.stored("s").context;
  EXPECT_EQ(ctx->get_json("left.done"), Json(true));
  EXPECT_EQ(ctx->get_json("right.done"), Json(true));
  EXPECT_EQ(ctx->get_json("fanout.left.response"), Json("left finished"));
  // continue_with sets no status message, and the missing message is recorded as null instead of
  // being left out.
  EXPECT_EQ(ctx->get_json("fanout.right.status"), Json(nullptr));
  // A member's own next action is only recorded; the walk above still ended at "both".
  EXPECT_EQ(ctx->get_json("fanout.right.next_action"), Json("Continue"));
}

TEST(TaskGraph, FanOutFailsWithTheFailingMemberAndStaysForARetry) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto g = std::make_shared<Graph>("g", 10s);
  g->add_task(std::make_shared<FanOutTask>(
      "both", std::vector<TaskPtr>{rendezvous_member("translate", arrived, true), rendezvous_member("insert", arrived)}));
  Fixture f;
  Runner runner(g, f.store);
  f.start("s", "both");
  auto r = f.step(runner, "s");
  ASSERT_FALSE(r);
  // The texts nest: the member's display form goes into the fan-out message, and debug() then
  // wraps the whole.
  EXPECT_EQ(r.error().debug(),
            R"(TaskExecutionFailed("FanOut child 'translate' failed: Task execution failed: translation refused"))");
  EXPECT_EQ(f.stored("s").current_task_id, "both");
  // "insert" itself succeeded, but its result is dropped with the failed step, so a retry from
  // "both" starts from the context as it was before.
  EXPECT_FALSE(f.stored("s").context->get_json("fanout.insert.response"));
}

TEST(TaskGraph, EachRunAndEveryFanOutMemberFindTheSpanOfItsOwnStep) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto noting = [seen](std::string id) {
    return std::make_shared<FnTask>(id, [seen, id](ContextPtr ctx) -> TaskRun {
      auto span = ctx->step_span();
      seen->push_back(id + ": " + (span ? span->name() : "none"));
      co_return TaskResult::continue_with(id);
    });
  };
  Fixture f;
  Runner runner(fan_out_graph(noting("first"), noting("left"), noting("right")), f.store);
  f.start("s", "first");
  f.start("t", "first");
  using zv::log::Span;
  ASSERT_TRUE(block_on(f.io, runner.step("s", Span::start("step 1", "test", zv::log::Level::info, nullptr))));
  ASSERT_TRUE(block_on(f.io, runner.step("s", Span::start("step 2", "test", zv::log::Level::info, nullptr))));
  // This step passes no span, so the task must see none, even though earlier steps on the same
  // runner had one.
  ASSERT_TRUE(f.step(runner, "t"));
  // "left" and "right" may note themselves in either order, so just entries 1 and 2 are sorted;
  // the entries around them keep the order of the steps.
  std::sort(seen->begin() + 1, seen->begin() + 3);
  EXPECT_EQ(*seen, (std::vector<std::string>{"first: step 1", "left: step 2", "right: step 2", "first: none"}));
}

TEST(TaskGraph, TypedReadsTreatAValueOfAnotherShapeAsAbsent) {
  Context ctx;
  ctx.set<std::string>("text", "custom");
  ctx.set("flag", true);
  ctx.set_json("number", 3);
  EXPECT_EQ(ctx.get<std::string>("text"), "custom");
  EXPECT_EQ(ctx.get<bool>("flag"), true);
  EXPECT_EQ(ctx.get<std::string>("number"), std::nullopt);
  // The number 3 is not converted to true: a typed read wants the stored shape itself.
  EXPECT_EQ(ctx.get<bool>("number"), std::nullopt);
  EXPECT_EQ(ctx.get<std::vector<std::string>>("text"), std::nullopt);
  EXPECT_EQ(ctx.get<std::string>("missing"), std::nullopt);
}

TEST(TaskGraph, ChatHistoryDropsTheOldestPastItsLimit) {
  ChatHistory history(2);
  history.add(ChatRole::User, "one");
  history.add(ChatRole::Assistant, "two");
  history.add(ChatRole::User, "three");
  auto messages = history.messages();
  ASSERT_EQ(messages.size(), 2u);
  // With a limit of 2, adding "three" pushes out "one", and the rest keep their order.
  EXPECT_EQ(messages[0].content, "two");
  EXPECT_EQ(messages[1].content, "three");
}

}  // namespace
