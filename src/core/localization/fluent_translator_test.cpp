/*
 * Tests the translator through its public calls, with log capture wherever the log matters, since
 * a miss or failure shows in the log as well as in the returned key. The cases cover the fallback
 * order, plural selection, malformed argument text, repeated calls answered from the caches, parse
 * errors and concurrent use. They run against the real embedded message files, so rewording a
 * message used here breaks a case.
 */
#include "src/core/localization/fluent_translator.hpp"

#include "lib/log/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zv::localization {
namespace {

// Fluent puts these isolate marks around each inserted value, so that its writing direction cannot
// disturb the sentence. They are invisible when printed, yet an expected text without them does
// not match.
const std::string kFsi = "\xE2\x81\xA8";
const std::string kPdi = "\xE2\x81\xA9";
std::string wrapped(std::string_view n) { return kFsi + std::string(n) + kPdi; }

// Only for codes that must parse, as the result is dereferenced at once.
FluentTranslatorPtr translator(std::string_view code) {
  auto t = FluentTranslator::create(code);
  EXPECT_TRUE(t.has_value()) << code;
  return *t;
}

// Returns the captured messages in order and checks on the way that each is an error of the
// localization target, so a record of any other kind fails the calling test.
std::vector<std::string> error_lines(log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.sink().records()) {
    EXPECT_EQ(r.level, log::Level::error);
    EXPECT_EQ(r.target, "server::localization");
    out.push_back(r.message);
  }
  return out;
}

// `logged` lists every line the call may write; an empty list means it must be silent.
struct LookupCase {
  std::string code;
  std::string key;
  std::string text;
  std::vector<std::string> logged;
};

// es lacks "error-invalid-parent-post" and answers in English, while uk has its own text. "pt-BR"
// is served by pt, and "de", which is not shipped, by English. Falling back is silent: only a key
// found in no bundle is logged, and just once however many bundles were tried.
TEST(FluentTranslator, FallsBackToEnglishThenToTheKey) {
  const LookupCase cases[] = {
      {"es", "error-invalid-parent-post", "Invalid parent post", {}},
      {"pt", "error-invalid-post-type", "Invalid post type", {}},
      {"ru", "error-login-to-continue-series", "Sign in to continue a series", {}},
      {"uk", "error-invalid-parent-post", "Неправильний попередній допис", {}},
      {"de", "home-title", "Home", {}},
      {"pt-BR", "home-title", "Início", {}},
      {"es", "home-title", "Inicio", {}},
      {"ru", "welcome-home", "Добро пожаловать!", {}},
      {"en", "home-welcome", "home-welcome", {"Missing translation for home-welcome"}},
      {"es", "posts", "posts", {"Missing translation for posts"}},
      {"de", "posts", "posts", {"Missing translation for posts"}},
      {"en", "app-name.title", "app-name.title", {"Missing translation for app-name.title"}},
      {"uk", "nothing.here", "nothing.here", {"Missing translation for nothing.here"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the lines of one from counting in the next. It also
    // covers the building of the language's table, which must log nothing.
    log::ScopedCapture capture;
    EXPECT_EQ(translator(c.code)->translate(c.key), c.text) << c.code << " " << c.key;
    EXPECT_EQ(error_lines(capture), c.logged) << c.code << " " << c.key;
  }
}

struct ArgsCase {
  std::string code;
  std::string arguments;
  std::string text;
};

// In Russian 1 and 21 take the singular form, 3 the form for few and 5 the form for many; in
// Ukrainian 11 counts as many although it ends in 1. In English 1000 comes out grouped as "1,000",
// which shows that the value was taken as a number and not as text.
TEST(FluentTranslator, MinSymbolsTakesThePluralFormOfTheCount) {
  const ArgsCase cases[] = {
      {"ru", "count:1", "требуется минимум " + wrapped("1") + " символ"},
      {"ru", "count:3", "требуется минимум " + wrapped("3") + " символа"},
      {"ru", "count:5", "требуется минимум " + wrapped("5") + " символов"},
      {"ru", "count:21", "требуется минимум " + wrapped("21") + " символ"},
      {"uk", "count:1", "потрібно щонайменше " + wrapped("1") + " символ"},
      {"uk", "count:3", "потрібно щонайменше " + wrapped("3") + " символи"},
      {"uk", "count:11", "потрібно щонайменше " + wrapped("11") + " символів"},
      {"en", "count:2", "minimum " + wrapped("2") + " symbols required"},
      {"en", "count:1", "minimum " + wrapped("1") + " symbols required"},
      {"es", "count:2", "se necesitan como mínimo " + wrapped("2") + " caracteres"},
      // Names and values are not trimmed: " 3" is text, which has no plural form.
      {"ru", "count: 3", "требуется минимум " + wrapped(" 3") + " символов"},
      // A later pair replaces an earlier one; pieces without a colon are skipped.
      {"ru", "count:5,junk,count:2", "требуется минимум " + wrapped("2") + " символа"},
      {"en", "count:1000", "minimum " + wrapped("1,000") + " symbols required"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    EXPECT_EQ(translator(c.code)->translate_with_args("min-symbols", c.arguments), c.text) << c.code << " " << c.arguments;
    EXPECT_TRUE(error_lines(capture).empty());
  }
}

// One argument text carries two pairs, and each value gets its own pair of marks.
TEST(FluentTranslator, StepCounterIsolatesBothNumbers) {
  EXPECT_EQ(translator("en")->translate_with_args("post-creation-step-counter", "current:2,total:4"),
            "Step " + wrapped("2") + " / " + wrapped("4"));
}

// In "count=3,min" neither piece has a colon, so no argument is set. The call then gives up before
// looking for the message, and logs the argument text whole.
TEST(FluentTranslator, ArgumentTextWithoutAPairAnswersTheKey) {
  for (std::string args : {"count", "", "count=3,min"}) {
    log::ScopedCapture capture;
    EXPECT_EQ(translator("ru")->translate_with_args("min-symbols", args), "min-symbols");
    EXPECT_EQ(error_lines(capture), std::vector<std::string>{"Incorrect arguments " + args + " for min-symbols"});
  }
}

// "total:3" is a well-formed pair, so the call gets as far as formatting and fails there for want
// of $count. The English message is not tried, as ru has the message.
TEST(FluentTranslator, FormattingFailureIsLoggedAndAnswersTheKey) {
  log::ScopedCapture capture;
  EXPECT_EQ(translator("ru")->translate_with_args("min-symbols", "total:3"), "min-symbols");
  // Once for the selector, once inside the default variant it falls back to.
  EXPECT_EQ(error_lines(capture),
            std::vector<std::string>{"Failed to format a message for locale ru and id min-symbols.\nErrors\n"
                                     "Unknown variable: $count\nUnknown variable: $count"});
}

// Texts are formatted once per translator; what is missing or fails to format must still
// answer and log the same way on every call, not only on the first.
TEST(FluentTranslator, EveryCallAnswersAndLogsAsTheFirst) {
  const LookupCase cases[] = {
      {"uk", "welcome-home", "", {}},
      {"de", "home-title", "Home", {}},
      {"es", "posts", "posts", {"Missing translation for posts"}},
      {"en", "app-name.title", "app-name.title", {"Missing translation for app-name.title"}},
      {"ru", "min-symbols", "", {}},
  };
  for (const auto& c : cases) {
    const auto t = translator(c.code);
    std::string first;
    std::vector<std::string> first_logged;
    {
      // The enclosing block ends this capture before the repeated calls open their own.
      log::ScopedCapture capture;
      first = t->translate(c.key);
      first_logged = error_lines(capture);
    }
    // A case with an empty expected text skips these checks; its later answers are still compared
    // with the first.
    if (!c.text.empty()) {
      EXPECT_EQ(first, c.text) << c.code << " " << c.key;
      EXPECT_EQ(first_logged, c.logged) << c.code << " " << c.key;
    }
    for (int i = 0; i < 2; ++i) {
      log::ScopedCapture capture;
      EXPECT_EQ(t->translate(c.key), first) << c.code << " " << c.key;
      EXPECT_EQ(error_lines(capture), first_logged) << c.code << " " << c.key;
    }
  }
  // Without its count the message does not format: logged on each call, as is a wrong argument.
  const auto ru = translator("ru");
  // The first round puts the good texts into the memo and later rounds read them back. Counts 3
  // and 5 must not share an entry, nor may Russian and Ukrainian for the same key and arguments.
  // The two failing calls must reach the log in every round, hence two lines each time.
  for (int i = 0; i < 3; ++i) {
    log::ScopedCapture capture;
    EXPECT_EQ(ru->translate("min-symbols"), "min-symbols");
    EXPECT_EQ(ru->translate_with_args("min-symbols", "total:3"), "min-symbols");
    EXPECT_EQ(ru->translate_with_args("min-symbols", "count:3"), "требуется минимум " + wrapped("3") + " символа");
    EXPECT_EQ(ru->translate_with_args("min-symbols", "count:5"), "требуется минимум " + wrapped("5") + " символов");
    EXPECT_EQ(translator("uk")->translate_with_args("min-symbols", "count:3"),
              "потрібно щонайменше " + wrapped("3") + " символи");
    const auto lines = error_lines(capture);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("Failed to format a message for locale ru and id min-symbols."));
  }
}

TEST(FluentTranslator, InvalidCodeIsAParseErrorAtTheCaller) {
  // The call to `create` must stay on the very next line: its default argument records the place
  // of the call, which is compared with this number below.
  std::uint_least32_t line = __LINE__ + 1;
  auto t = FluentTranslator::create("e");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().source, langid::ParserError::InvalidLanguage);
  EXPECT_EQ(t.error().location.line(), line);
  // Finding the text at position 0 makes this a prefix test; what follows depends on where the
  // sources lie.
  EXPECT_EQ(t.error().debug().rfind("ParseError { source: InvalidLanguage, location: ", 0), 0u) << t.error().debug();

  // The code is kept as written, while the identifier accepts the underscore and prints in its
  // canonical form.
  auto ok = FluentTranslator::create("pt_br");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->code(), "pt_br");
  EXPECT_EQ((*ok)->language().to_string(), "pt-BR");
}

// Making the translator builds no bundles, so when this test runs alone all eight threads meet at
// the first build. Threads that come late must wait for complete data.
TEST(FluentTranslator, ConcurrentFirstUsesAgree) {
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  auto t = translator("uk");
  for (std::size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes only its
    // own element of a vector that keeps its size, so no lock is needed.
    threads.emplace_back([&, i] { results[i] = t->translate_with_args("min-symbols", "count:4"); });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "потрібно щонайменше " + wrapped("4") + " символи");
}

}  // namespace
}  // namespace zv::localization
