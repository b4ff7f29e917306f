/*
 * Table-driven tests of the step logic's pure helpers: text cleaning, coordinate parsing and the
 * error code texts. They need no repository, session or geocoder; the coroutine steps are not run
 * here.
 */
#include "src/add_offer/step_logic.hpp"

#include <gtest/gtest.h>


namespace zv::add_offer {
namespace {

TEST(NormaliseUserText, TrimsThenSanitises) {
  struct Case {
    std::string input, expected;
  };
  // In the no-break space case the literal is split before "b" because a hex escape swallows every
  // hex digit that follows, and b is one.
  const Case cases[] = {
      {"  Chess\t\n", "Chess"},
      {"\xe3\x80\x80\xc2\xa0x\xe2\x80\xa8", "x"},  // ideographic space, no-break space, line separator
      {"a&b", "a&amp;b"},
      {" <form></form> ", ""},
      {"<script>x</script>ab", "ab"},
      {"<i>12345</i>", "<i>12345</i>"},
      // Trimmed before sanitising: a no-break space inside the text stays, as a reference.
      {" a\xc2\xa0" "b ", "a&nbsp;b"},
      {"<b> x </b>", "<b> x </b>"},
  };
  // The input is streamed so that a failure shows which row broke.
  for (const auto& c : cases) EXPECT_EQ(normalise_user_text(c.input), c.expected) << c.input;
}

TEST(ParseCoordinates, ReadsTwoNumbersInRange) {
  struct Case {
    std::string text;
    std::optional<Coordinates> expected;
  };
  // Accepted forms come first, with both range limits included. Among the refusals, "1e999" has a
  // valid shape but reads as infinity and fails the range check, while "NaN", "inf" and "0x10"
  // already fail on shape.
  const Case cases[] = {
      {"52.52,13.405", Coordinates{52.52, 13.405}},
      {" 52.52 , \t13.405\xe3\x80\x80", Coordinates{52.52, 13.405}},
      {"90,180", Coordinates{90, 180}},
      {"-90,-180", Coordinates{-90, -180}},
      {"+1.5e1,.5", Coordinates{15, 0.5}},
      {"5.,-0", Coordinates{5, -0.0}},
      {"52.52", std::nullopt},
      {"1,2,3", std::nullopt},
      {",", std::nullopt},
      {"1,", std::nullopt},
      {"90.0001,0", std::nullopt},
      {"0,180.5", std::nullopt},
      {"NaN,0", std::nullopt},
      {"0,inf", std::nullopt},
      {"0,infinity", std::nullopt},
      {"1e999,0", std::nullopt},
      {"0x10,0", std::nullopt},
      {"1 2,3", std::nullopt},
      {"1e,2", std::nullopt},
      {"--1,2", std::nullopt},
      {"1;2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_coordinates(c.text), c.expected) << c.text;
}

TEST(StepErrorCode, NamesEachVariant) {
  EXPECT_EQ(step_error_code(HobbyStepError{HobbyStepError::HobbyNameTooShort{3}}), "HobbyNameTooShort");
  // An AppError has no code of its own and must land in the last branch.
  EXPECT_EQ(step_error_code(HobbyStepError{AppError::unexpected()}), "Unexpected");
  EXPECT_EQ(step_error_code(DescribeStepError{DescribeStepError::InvalidPostType{}}), "InvalidPostType");
  EXPECT_EQ(step_error_code(DescribeStepError{DescribeStepError::LoginToContinueSeries{}}), "LoginToContinueSeries");
  EXPECT_EQ(step_error_code(LocationStepError{LocationStepError::InvalidInput{}}), "InvalidInput");
  EXPECT_EQ(step_error_code(LocationStepError{LocationStepError::SessionExpiredOrInvalid{}}), "SessionExpiredOrInvalid");
}

}  // namespace
}  // namespace zv::add_offer
