/*
 * Checks the contract between errors, HTTP answers and log records, mostly through a table of
 * cases run by one loop. Separate tests cover what a table cannot hold easily: logging switched
 * off, the recorded source location, debug quoting and nested validation paths. Each test that
 * inspects logging captures it in its own scope, so records do not carry over between cases.
 */
#include "src/core/error/app_error.hpp"

#include "lib/log/log.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

// One expected outcome per error. Body and display are separate fields because they agree only for
// the 400 and 422 cases.
struct AnswerCase {
  std::string name;
  AppError error;
  unsigned status;
  std::string body;
  std::string display;
  bool logs;
};

// Adds to the same field twice, so the expected text has one "title" line with both messages
// joined by a comma.
ValidationErrors two_failures() {
  ValidationErrors v;
  v.add("title", {"length", "too short", {}});
  v.add("title", {"chars", "bad characters", {}});
  return v;
}

std::vector<AnswerCase> cases() {
  // Has a second level on purpose: the repository case expects just "reset", which shows that its
  // display text stops at the direct cause.
  auto cause = make_error("Io", "reset", make_error("Os", "errno 104"));
  return {
      {"not_found", AppError::not_found(), 404, "Not Found", "Page not found", false},
      {"validation", AppError::validation(two_failures()), 400,
       "Validation error: title: too short, bad characters", "Validation error: title: too short, bad characters",
       false},
      {"custom", AppError::custom_validation("title", "must not be empty"), 422,
       "Validation error for field 'title': must not be empty", "Validation error for field 'title': must not be empty",
       false},
      {"form", AppError::form_rejected({FormRejection::Kind::InvalidContentType, ""}), 400,
       "Form error: Form requests must have `Content-Type: application/x-www-form-urlencoded`",
       "Form error: Form requests must have `Content-Type: application/x-www-form-urlencoded`", false},
      {"geocode", AppError::geocode(GeocodeError::RequestFailed), 500, "Internal Server Error",
       "GeoCode service error: RequestFailed", true},
      {"external_empty_name", AppError::external_api("", "boom"), 500, "Internal Server Error",
       "External API '' error: boom", true},
      {"no_language", AppError::languagelayer_no_language("secret detail"), 500, "Internal Server Error",
       "Languagelayer: No language detected", true},
      {"database", AppError::database(make_error("Db", "connection closed")), 500, "Internal Server Error",
       "Database error: connection closed", true},
      {"repository", AppError::repository(cause), 500, "Internal Server Error", "Repository error: reset", true},
  };
}

TEST(AppErrorAnswer, StatusBodyDisplayAndLogLine) {
  for (const auto& c : cases()) {
    // Created anew in each pass, so the count of records below belongs to this case alone.
    log::ScopedCapture capture;
    auto answer = app_error_answer(c.error);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(app_error_to_string(c.error), c.display) << c.name;
    auto records = capture.sink().records();
    if (c.logs) {
      // An assertion and not an expectation, because the lines below index the first record. On
      // failure it ends the test, and the remaining cases are not run.
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].target, "server::apperror");
      EXPECT_EQ(records[0].level, log::Level::error);
      EXPECT_EQ(records[0].message, "Unhandled error: " + app_error_debug(c.error)) << c.name;
    } else {
      EXPECT_TRUE(records.empty()) << c.name;
    }
  }
}

// Guards against making the answer depend on the log check: status and body must be the same with
// logging off.
TEST(AppErrorAnswer, ServerErrorStillAnswersWhenLoggingIsOff) {
  log::ScopedCapture capture("off");
  auto answer = app_error_answer(AppError::database(make_error("Db", "x")));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "Internal Server Error");
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(AppErrorDisplay, LocationIsTheCallersAndChainsEveryCause) {
  auto e = AppError::unexpected_error(make_error("A", "outer", make_error("B", "middle", make_error("C", "inner"))));
  // Must stay directly below the statement that creates the error, since it computes that line by
  // subtracting one.
  int line = __LINE__ - 1;
  // Stops at the colon after the line number, leaving the column open so that reformatting the
  // call does not break the test.
  auto expected_prefix = std::string("Unexpected error at ") + __FILE__ + ":" + std::to_string(line) + ":";
  auto text = e.display();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind(expected_prefix, 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(": outer: middle: inner")) << text;
}

TEST(AppErrorDebug, ShowsVariantFieldsAndHiddenMessage) {
  EXPECT_EQ(AppError::not_found().debug(), "NotFoundError");
  // The quotes inside the message check that debug() escapes them, and the message itself is one
  // that display() leaves out.
  auto e = AppError::languagelayer_no_language("no \"lang\"");
  auto d = e.debug();
  EXPECT_EQ(d.rfind("LanguagelayerNoLanguageDetected { message: \"no \\\"lang\\\"\", location: Location { file: ", 0), 0u)
      << d;
}

TEST(ValidationText, NestedAndIndexedPaths) {
  ValidationErrors inner;
  // Has no message, which forces the fallback text built from code and params; the value 1 is
  // expected without quotes.
  inner.add("city", {"required", std::nullopt, {{"min", "1"}}});
  ValidationErrors item;
  item.add("name", {"length", "too long", {}});
  ValidationErrors outer;
  // Filled directly because add() creates plain failures only, not nested structures or lists.
  outer.fields.push_back({"location", ValidationErrorsKind{{}, std::make_shared<ValidationErrors>(inner), {}}});
  // A lone index 2 shows that the path uses the stored key; counting positions would give tags[0].
  outer.fields.push_back({"tags", ValidationErrorsKind{{}, nullptr, {{2, item}}}});
  EXPECT_EQ(outer.text(), "location.city: Validation error: required [{\"min\": 1}]\ntags[2].name: too long");
}

}  // namespace
}  // namespace zv
