// The start-up translation-provider check against a real PostgreSQL.

#include "lib/log/log.hpp"
#include "src/app/provider_check/provider_check.hpp"
#include "tests/support/pg_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace zv;
namespace asio = boost::asio;

// Pairs what the check returned with the messages logged while it ran, so a test can hold the
// error and its log line against each other.
struct Outcome {
  std::expected<void, AppError> result;
  std::vector<std::string> lines;
};

// Runs one check on its own io_context and pool. The capture starts before the pool exists, so
// messages logged while connecting count too, and the messages are copied out while the capture is
// still alive.
Outcome check(const config::DatabaseConfig& database, std::vector<std::string> languages) {
  log::ScopedCapture capture("info");
  asio::io_context io;
  auto pool = db::Pool::create(io.get_executor(), db::postgres_config(database), std::nullopt, 2);
  config::AppConfig app;
  app.available_languages_config = std::move(languages);
  TranslationProviderRepository repository(pool);
  auto result = pg_test::block_on(io, check_translation_providers(*pool, app, repository));
  return {std::move(result), capture.sink().messages()};
}

// Leaves "es" with a language row but no provider code. That is the gap the mapping case needs,
// and the passing test closes it with one more insert.
void seed(const pg_test::TestDatabase& db) {
  db.exec("INSERT INTO language (code, name) VALUES ('en', 'English'), ('es', 'Español');"
          "INSERT INTO translation_provider_language_code VALUES ('nlpcloud_nllb200', 'en', 'eng_Latn')");
}

TEST(ProviderCheckPg, PassesSilentlyWhenEveryLanguageHasRowAndCode) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed(db);
  db.exec("INSERT INTO translation_provider_language_code VALUES ('nlpcloud_nllb200', 'es', 'spa_Latn')");
  auto out = check(db.config(), {"en", "es"});
  EXPECT_TRUE(out.result);
  EXPECT_TRUE(out.lines.empty());
}

TEST(ProviderCheckPg, FirstGapEndsTheCheckWithOneLine) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed(db);
  struct Case {
    std::vector<std::string> languages;
    std::string line;
  };
  for (const auto& c : {
           // "es" lacks its provider code, yet phase 2 never runs: only the missing row is named.
           Case{{"es", "xx"}, "TRANSLATION_PROVIDER_SYNC_ERROR missing_language_in_db language_code=xx"},
           Case{{"xx", "yy"}, "TRANSLATION_PROVIDER_SYNC_ERROR missing_language_in_db language_code=xx"},
           Case{{"en", "es"},
                "TRANSLATION_PROVIDER_SYNC_ERROR missing_provider_language_mapping provider_id=nlpcloud_nllb200 "
                "language_code=es"},
       }) {
    auto out = check(db.config(), c.languages);
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.result.error().is<app_error::UnexpectedError>()) << out.result.error().debug();
    // Comparing the whole vector also proves that the check stopped: with {"xx", "yy"} a second
    // line for "yy" would fail here.
    EXPECT_EQ(out.lines, std::vector<std::string>{c.line});
  }
}

TEST(ProviderCheckPg, FailingProviderLookupIsARepositoryError) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed(db);
  db.exec("DROP TABLE translation_provider_language_code");
  // "en" has its language row, so the first phase passes and the query on the dropped table is the
  // one that fails.
  auto out = check(db.config(), {"en"});
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().is<app_error::RepositoryError>());
  EXPECT_TRUE(out.result.error().display().find("Database error: ") != std::string::npos)
      << out.result.error().display();
  EXPECT_TRUE(out.lines.empty());
}

TEST(ProviderCheckPg, UnreachableDatabaseIsNamedAndUnexpectedErrorEvenWithoutLanguages) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  auto cfg = db.config();
  cfg.port = 1;
  // The empty list matters: with no language to look up, an error can come only from testing the
  // connection itself.
  for (const auto& languages : {std::vector<std::string>{}, std::vector<std::string>{"en"}}) {
    auto out = check(cfg, languages);
    ASSERT_FALSE(out.result);
    // A missing language gives this same error type, so the log line checked below is what tells
    // the two apart.
    EXPECT_TRUE(out.result.error().is<app_error::UnexpectedError>());
    // The one line says why, instead of a sync error about languages never looked at.
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_TRUE(out.lines[0].starts_with(fmt::format("Cannot reach the database {} at {}:1 ", cfg.db_name, cfg.host)))
        << out.lines[0];
  }
}

}  // namespace
