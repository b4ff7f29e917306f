/*
 * Checks the logger from filter directives through spans and events to the text on the console
 * stream. The filter tests parse directive strings and ask for decisions; the formatting tests
 * build events by hand with a fixed time, so that a whole line can be compared. The span and emit
 * tests first put a logger in place for the process, through ScopedCapture or reinstall_for_tests,
 * and then read back what was recorded. Two tests drive a ConsoleSink over a temporary file and
 * flush the console writers before they read it back.
 */
#include "lib/log/log.hpp"
#include "lib/log/console_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <thread>

#include <unistd.h>

namespace zv::log {
namespace {

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool expected;
};

// Test names show the case instead of its bytes (which hold pointers and change every run).
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << '"' << c.directives << "\" " << static_cast<int>(c.level) << ' ' << c.target;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

// A refused directive string ends the case at the ASSERT, before the empty result would be
// dereferenced.
TEST_P(FilterTable, DecidesByLongestPrefixOnPathBoundaries) {
  const auto& c = GetParam();
  auto filter = Filter::parse(c.directives);
  ASSERT_TRUE(filter) << c.directives;
  EXPECT_EQ(filter->enabled(c.level, c.target), c.expected) << c.directives << " / " << c.target;
}

// With "info,server::db=warn", the target server::db::pool falls under server::db, so info is too
// low and the answer is false. server::dbx starts with the same characters but does not break at
// "::", so the bare info applies and the answer is true. With "server=debug" alone there is no
// default, so even an error from another target is off. The last row shows that spaces around the
// parts and the case of level names do not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTable,
    ::testing::Values(FilterCase{"info", Level::info, "server", true},
                      FilterCase{"info", Level::debug, "server", false},
                      FilterCase{"debug", Level::debug, "server::x", true},
                      FilterCase{"info,server::db=warn", Level::info, "server::db::pool", false},
                      FilterCase{"info,server::db=warn", Level::info, "server::dbx", true},
                      FilterCase{"info,server=debug,server::db=error", Level::debug, "server::x", true},
                      FilterCase{"info,server=debug,server::db=error", Level::warn, "server::db", false},
                      FilterCase{"server=debug", Level::error, "other", false},
                      FilterCase{"server=debug", Level::debug, "server::a", true},
                      FilterCase{"warn,server=off", Level::error, "server", false},
                      FilterCase{" INFO , server = TRACE ", Level::trace, "server", true}));

// One malformed shape each: nothing at all, an unknown level, a missing target, a space inside a
// target, and separators with nothing between them. Each must refuse the whole string.
TEST(Filter, RefusesMalformedDirectives) {
  for (const char* bad : {"", "server=loud", "=info", "a b=info", ",,"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

// The environment belongs to the whole process, so the variable is cleared at the start and again
// at the end, to keep one test's value from reaching another.
TEST(Filter, EnvironmentFallsBackToDefaultWhenUnsetOrInvalid) {
  ::unsetenv("ZV_TEST_FILTER");
  auto unset = Filter::from_env_or_default("ZV_TEST_FILTER", "info");
  EXPECT_TRUE(unset.enabled(Level::info, "x"));
  EXPECT_FALSE(unset.enabled(Level::debug, "x"));
  ::setenv("ZV_TEST_FILTER", "server=nonsense", 1);
  // The variable is set but does not parse, so the default decides just as if it were unset: info
  // passes for a target the bad directive does not even name.
  auto invalid = Filter::from_env_or_default("ZV_TEST_FILTER", "info");
  EXPECT_TRUE(invalid.enabled(Level::info, "x"));
  ::setenv("ZV_TEST_FILTER", "debug", 1);
  EXPECT_TRUE(Filter::from_env_or_default("ZV_TEST_FILTER", "info").enabled(Level::debug, "x"));
  ::unsetenv("ZV_TEST_FILTER");
}

// Setting NO_COLOR to an empty string leaves colours on, so a plain test for the variable's
// presence would fail the second check.
TEST(Colors, NoColorOnlyCountsWhenNonEmpty) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colors_from_env());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colors_from_env());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colors_from_env());
  ::unsetenv("NO_COLOR");
}

TEST(Console, LineCarriesLevelSpanChainTargetMessageAndFields) {
  ScopedCapture capture;  // spans need an installed logger to be enabled
  // The two spans are nested so that the chain has an outer and an inner part. The outer one has
  // fields, printed in braces; the inner one has none and must print without empty braces.
  auto outer = Span::start("http.request", "server::telemetry::http", Level::info, nullptr,
                           {{"http.method", "GET"}, {"http.path", "/x"}});
  auto inner = Span::start("db.operation", "server::telemetry::external", Level::info, outer);
  Fields fields{{"id", "7"}};
  Event event{Level::warn, "server", "hello", fields, inner, std::chrono::system_clock::time_point{}, {}};
  // The expected text pins the layout: the time, the level with two spaces before the four-letter
  // WARN, the spans from outermost to innermost, then target, message and fields. The default
  // time_point is the Unix epoch, hence 1970.
  auto plain = ConsoleSink::format(event, false);
  EXPECT_EQ(plain, "1970-01-01T00:00:00.000000Z  WARN http.request{http.method=GET http.path=/x}:db.operation: "
                   "server: hello id=7\n");
  auto colored = ConsoleSink::format(event, true);
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
  EXPECT_EQ(plain.find("\x1b["), std::string::npos);
}

// Lines a microsecond apart across second, day and year boundaries, in the order a busy server
// writes them: each line carries its own time.
TEST(Console, EachLineCarriesItsOwnTimeToTheMicrosecond) {
  using namespace std::chrono;
  const Fields none;
  const SpanPtr no_span;
  struct Row {
    system_clock::time_point time;
    std::string_view stamp;
  };
  // sys_days gives midnight UTC of 31 December, so the sum is the last whole second of 2026, and
  // one more second changes day, month and year together.
  const auto new_year = sys_days{year{2026} / 12 / 31} + hours(23) + minutes(59) + seconds(59);
  // Small fractions need their leading zeros: 7 microseconds must print as .000007 and 120034 as
  // .120034. The last two rows go back in time, so a date or second kept from the line before
  // would show up as a wrong stamp.
  const Row rows[] = {
      {new_year, "2026-12-31T23:59:59.000000Z"},
      {new_year + microseconds(7), "2026-12-31T23:59:59.000007Z"},
      {new_year + microseconds(999999), "2026-12-31T23:59:59.999999Z"},
      {new_year + seconds(1), "2027-01-01T00:00:00.000000Z"},
      {new_year + seconds(1) + microseconds(120034), "2027-01-01T00:00:00.120034Z"},
      {new_year + microseconds(500000), "2026-12-31T23:59:59.500000Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
  };
  for (const auto& row : rows) {
    const auto line = ConsoleSink::format(Event{Level::info, "server", "m", none, no_span, row.time, {}}, false);
    EXPECT_EQ(line, std::string(row.stamp) + "  INFO server: m\n");
  }
}

// A search text from outside cannot write a line of its own or colour the terminal.
TEST(Console, ControlCharactersInTextsFromOutsideAreEscaped) {
  ScopedCapture capture;
  // Control characters come in by three routes, a span field, an event field and the message
  // itself, because each is a separate piece of the line and needs its own escaping.
  auto span = Span::start("http.request", "server::telemetry::http", Level::info, nullptr, {{"http.path", "/a\nb"}});
  Fields fields{{"query", "x\r\n\x1b[2J"}};
  Event event{Level::info,
              "server",
              "search \"a\n1970-01-01T00:00:00.000000Z ERROR server: forged\"",
              fields,
              span,
              std::chrono::system_clock::time_point{},
              {}};
  // Coloured output holds escape sequences of its own, so the check looks for the exact sequence
  // from the field rather than for any escape character.
  for (bool colors : {false, true}) {
    auto line = ConsoleSink::format(event, colors);
    // The first newline must also be the last character, which proves that the event is a single
    // line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find("\x1b[2J"), std::string::npos) << line;
  }
  EXPECT_EQ(ConsoleSink::format(event, false),
            "1970-01-01T00:00:00.000000Z  INFO http.request{http.path=/a\\nb}: server: search \"a\\n"
            "1970-01-01T00:00:00.000000Z ERROR server: forged\" query=x\\r\\n\\u{1b}[2J\n");
}

// Threads that log at once leave every line whole, once, and in each thread's order, and all of
// them are on the stream after a flush.
TEST(Console, LinesFromManyThreadsAreWrittenWholeAndInOrder) {
  // Declared before the sink, so it is destroyed after it: the sink holds only the raw FILE
  // pointer and must not outlive the open file.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::tmpfile(), std::fclose);
  ASSERT_TRUE(file);
  ConsoleSink sink({.colors = false, .out = file.get()});
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs. The sink is shared by
    // reference, so it has to take calls from 8 threads at once.
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kLines; ++i) {
        // The padding grows from 0 to 299 characters and starts over, so lines differ in length,
        // and a torn or mixed line cannot match the text expected for its number.
        const auto message = fmt::format("thread {} line {} {}", t, i, std::string(static_cast<std::size_t>(i % 300), 'x'));
        sink.on_event(Event{Level::info, "server", message, {}, nullptr, std::chrono::system_clock::time_point{}, {}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Joining only proves that the calls have returned. Info lines may still be waiting for the
  // writer, so they are flushed before the file is rewound and read.
  detail::flush_console_writers();
  std::rewind(file.get());
  // For each thread, the number its next line must have. A lost, repeated or swapped line makes
  // the comparison below fail for that thread.
  std::vector<int> next(kThreads, 0);
  char buffer[512];
  int lines = 0;
  while (std::fgets(buffer, sizeof buffer, file.get())) {
    int t = -1;
    ASSERT_EQ(std::sscanf(buffer, "1970-01-01T00:00:00.000000Z  INFO server: thread %d", &t), 1) << buffer;
    // t comes from the file and is used as an index next, so its range is checked first.
    ASSERT_TRUE(t >= 0 && t < kThreads) << buffer;
    const int i = next[t]++;
    EXPECT_EQ(std::string(buffer), fmt::format("1970-01-01T00:00:00.000000Z  INFO server: thread {} line {} {}\n", t, i,
                                               std::string(static_cast<std::size_t>(i % 300), 'x')));
    ++lines;
  }
  // Lines missing from the end of a thread's run leave no gap in the numbering; only the total of
  // 16000 shows them.
  EXPECT_EQ(lines, kThreads * kLines);
}

// A warning or an error is on the stream, with every line before it, when the call returns, so
// that what the program writes to the stream itself next comes after it.
TEST(Console, WarningsAndErrorsAreOnTheStreamWhenTheCallReturns) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::tmpfile(), std::fclose);
  ASSERT_TRUE(file);
  ConsoleSink sink({.colors = false, .out = file.get()});
  const auto log_at = [&sink](Level level, std::string_view message) {
    sink.on_event(Event{level, "server", message, {}, nullptr, std::chrono::system_clock::time_point{}, {}});
  };
  for (int i = 0; i < 200; ++i) log_at(Level::info, "before");
  log_at(Level::error, "failed");
  // Written straight to the same stream with no flush in between, so its place after the error
  // depends on the error call alone.
  std::fputs("Error: after\n", file.get());
  detail::flush_console_writers();
  std::rewind(file.get());
  std::string all;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, file.get())) all += buffer;
  const auto failed = all.find("server: failed\n");
  ASSERT_NE(failed, std::string::npos) << all;
  // The last "before" in the whole text must be the last one found when searching backwards from
  // the error, so none was written after it.
  EXPECT_EQ(all.rfind("server: before\n"), all.rfind("server: before\n", failed));
  EXPECT_GT(all.find("Error: after"), failed) << all;
}

// A process that ends at once still shows the lines logged before its reason, in order, however
// slowly its stream takes them: here each write to stderr waits 5 ms.
TEST(Console, AbortWithWritesTheQueuedLinesBeforeItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a forked child would lack the writer threads
  const auto abort_after_lines = [] {
    // Only the write hook is set. fopencookie then gives a FILE whose output passes through this
    // function, which makes the stream slow while the bytes still reach the real stderr, where the
    // death test looks for them.
    cookie_io_functions_t slow{};
    slow.write = [](void*, const char* data, std::size_t size) -> ssize_t {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return ::write(STDERR_FILENO, data, size);
    };
    ConsoleSink sink({.colors = false, .out = fopencookie(nullptr, "w", slow)});
    for (int i = 0; i < 2000; ++i) {
      sink.on_event(Event{Level::info, "server", fmt::format("line {}", i), {}, nullptr,
                          std::chrono::system_clock::time_point{}, {}});
    }
    abort_with("the reason");
  };
  EXPECT_DEATH(abort_after_lines(), ::testing::AllOf(::testing::HasSubstr("INFO server: line 0\n"),
                                                      ::testing::HasSubstr("INFO server: line 1999\nthe reason\n")));
}

TEST(Spans, ChildSharesTraceIdAndPointsAtParent) {
  ScopedCapture capture;
  auto parent = Span::start("a", "t", Level::info, nullptr);
  auto child = Span::start("b", "t", Level::info, parent);
  EXPECT_EQ(child->trace_id(), parent->trace_id());
  EXPECT_NE(child->span_id(), parent->span_id());
  ASSERT_TRUE(child->parent_span_id());
  EXPECT_EQ(*child->parent_span_id(), parent->span_id());
  // Ending twice must report once, so the list holds a single "b". The parent is still open at
  // that point and is absent.
  child->end();
  child->end();
  EXPECT_EQ(capture.sink().ended_spans(), std::vector<std::string>{"b"});
}

TEST(Emit, EventsCarryTheLocationOfTheLogStatement) {
  ScopedCapture capture;
  // The warn call has to stay on the very next line, because the expected number is this line plus
  // one.
  const auto line = std::source_location::current().line() + 1;
  warn("server", "here {}", 1);
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].location.line(), line);
  // Only the end of the path is compared, since the part before it depends on how the compiler was
  // called.
  EXPECT_TRUE(std::string_view(records[0].location.file_name()).ends_with("log_test.cpp"));
}

TEST(Spans, RootSamplerDecidesAndChildrenInherit) {
  auto sink = std::make_shared<CaptureSink>();
  // The sampler keeps a trace when the first byte of its id is even. The expectation below is
  // worked out from the same byte, so it holds whichever ids are drawn.
  reinstall_for_tests(log::Setup{*Filter::parse("trace"), {sink}, [](const auto& id) { return id[0] % 2 == 0; }});
  for (int i = 0; i < 8; ++i) {
    auto root = Span::start("r", "t", Level::info, nullptr);
    auto child = Span::start("c", "t", Level::info, root);
    EXPECT_EQ(root->sampled(), root->trace_id()[0] % 2 == 0);
    EXPECT_EQ(child->sampled(), root->sampled());
  }
  // Takes the test's setup out again, so that its sampler does not decide for spans in later
  // tests.
  reinstall_for_tests(std::nullopt);
}

TEST(Spans, IdsAreDistinctAcrossThreads) {
  ScopedCapture capture;
  // Each thread appends only to its own vector, so no lock is needed, and both are read after the
  // joins. Any id drawn twice would bring the set below 2 × 200 = 400.
  std::vector<std::array<std::uint8_t, 16>> ids[2];
  auto make = [&](int t) {
    for (int i = 0; i < 200; ++i) ids[t].push_back(Span::start("r", "t", Level::info, nullptr)->trace_id());
  };
  std::thread a(make, 0), b(make, 1);
  a.join();
  b.join();
  std::set<std::array<std::uint8_t, 16>> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  EXPECT_EQ(all.size(), 400u);
}

TEST(Spans, IntegerFieldsAreMarked) {
  ScopedCapture capture;
  auto span = Span::start("s", "t", Level::info, nullptr, {{"outcome", ""}});
  // "outcome" already exists from the start of the span, so recording it again replaces the value
  // in place. That is why there are two fields, not three, and why duration_ms sits at index 1.
  span->record("duration_ms", std::uint64_t{47});
  span->record("outcome", "success");
  auto fields = span->fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_FALSE(fields[0].integer);
  EXPECT_EQ(fields[1].value, "47");
  EXPECT_TRUE(fields[1].integer);
}

TEST(Emit, FilteredEventsNeverReachSinks) {
  // noisy=off covers noisy::inner too and silences even an error, while the debug event falls
  // below the default of info. One message is left.
  ScopedCapture capture("info,noisy=off");
  info("server", "kept {}", 1);
  error("noisy::inner", "dropped");
  debug("server", "dropped too");
  EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{"kept 1"});
}

}  // namespace
}  // namespace zv::log
