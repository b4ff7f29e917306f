/*
 * Tests the number parser, the form parser and the completion fragment as plain calls, with no
 * request handling around them. Form cases are assembled as raw multipart text, so the multipart
 * reader takes part in each result. Errors are compared as "field: message" strings, which checks
 * the blamed field and its wording together.
 */
#include "src/add_offer/step4.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::add_offer {
namespace {

// One form part. With content_type unset the header line is left out altogether, and file adds a
// filename to the disposition.
struct Part {
  std::string name;
  std::string value;
  std::optional<std::string> content_type = std::nullopt;
  bool file = false;
};

// The boundary is "B": a part opens with "--B" and the body closes with "--B--". An empty list
// gives just the closing line, which is a valid form without fields.
http::Multipart multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--B\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) body += "; filename=\"a.png\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n" + p.value + "\r\n";
  }
  return http::Multipart(body + "--B--\r\n", "B");
}

Part image(std::string bytes = "PNGDATA", std::optional<std::string> type = "image/png") {
  return {"image_file", std::move(bytes), std::move(type), true};
}

// Another kind of error also becomes text, so it shows up as a readable mismatch in the comparison
// and not as a bad variant access.
std::string message_of(const AppError& error) {
  const auto* invalid = std::get_if<app_error::CustomValidationError>(&error.value());
  return invalid ? invalid->field + ": " + invalid->message : "not a field error: " + error.debug();
}

TEST(ParseF32, ReadsRustFloatSyntaxOnly) {
  const float inf = std::numeric_limits<float>::infinity();
  // Out-of-range numbers saturate: 1e39 is above the largest float, about 3.4e38, and gives inf,
  // while 1e-50 is below the smallest subnormal, about 1.4e-45, and gives 0.
  const std::vector<std::pair<std::string, std::optional<float>>> cases = {
      {"10", 10.f}, {"-3", -3.f}, {"+2.5", 2.5f}, {"1e3", 1000.f}, {".5", 0.5f}, {"5.", 5.f}, {"inf", inf},
      {"-Infinity", -inf}, {"1e39", inf}, {"1e-50", 0.f}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"ten", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt},
      {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {"1,5", std::nullopt}, {".", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    const auto got = parse_f32(text);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (got) EXPECT_EQ(*got, *expected) << text;
  }
  // NaN compares unequal even to itself, so it cannot go in the table. With value_or(0) a refused
  // parse fails the check as well.
  EXPECT_TRUE(std::isnan(parse_f32("NaN").value_or(0)));
}

TEST(ParseStep4Form, GivesThePictureWithItsCrop) {
  // Crop parts stand on both sides of the picture to show that their order does not matter.
  auto mp = multipart({{"crop_x", "0.4"}, {"crop_y", "20"}, image("BYTES"), {"crop_width", "1e3"},
                       {"crop_height", "-3"}, {"other", "ignored"}});
  auto form = parse_step4_form(mp);
  ASSERT_TRUE(form) << message_of(form.error());
  ASSERT_TRUE(*form);
  EXPECT_EQ(*(*form)->image_file, "BYTES");
  EXPECT_EQ((*form)->image_content_type, "image/png");
  EXPECT_EQ((*form)->crop_x, 0.4f);
  EXPECT_EQ((*form)->crop_y, 20.f);
  EXPECT_EQ((*form)->crop_width, 1000.f);
  EXPECT_EQ((*form)->crop_height, -3.f);
}

TEST(ParseStep4Form, NoPictureDropsTheCropUnchecked) {
  // Three forms without a picture: no parts, an empty file part with its type sent separately, and
  // crop fields alone. With a picture, "ten" and "x" would be errors.
  for (const auto& parts : std::vector<std::vector<Part>>{
           {},
           {image(""), {"crop_x", "ten"}, {"image_content_type", "image/png"}},
           {{"crop_width", "x"}, {"crop_height", ""}}}) {
    auto mp = multipart(parts);
    auto form = parse_step4_form(mp);
    ASSERT_TRUE(form) << message_of(form.error());
    EXPECT_FALSE(*form);
  }
}

TEST(ParseStep4Form, FirstFieldErrorWins) {
  const std::string kNotImage =
      "image_file: File must be an image. If you opt not to upload an image, please leave this field empty or unselected.";
  struct Case {
    std::vector<Part> parts;
    std::string expected;
  };
  // Where several things are wrong, the order of the checks decides. "ten" for crop_x is reported
  // although three other fields are absent, because numbers are parsed before gaps are looked for.
  // With crop_y alone, crop_x is named because it is first in the field list.
  const std::vector<Case> cases = {
      {{image("x", "application/octet-stream")}, kNotImage},
      {{image("x", std::nullopt)}, kNotImage},
      {{image("x", "Image/png")}, kNotImage},
      {{{"crop_x", "10"}, {"crop_y", "20"}, {"crop_width", "300"}, image()},
       "crop_height: crop_height is required when an image is uploaded and must be a valid number."},
      {{{"crop_x", "ten"}, image()}, "crop_x: crop_x must be a number."},
      {{{"crop_x", "1"}, {"crop_y", "2"}, {"crop_width", " 3"}, {"crop_height", "4"}, image()},
       "crop_width: crop_width must be a number."},
      {{{"crop_y", "2"}, image()}, "crop_x: crop_x is required when an image is uploaded and must be a valid number."},
      // The error ends the reading: the broken part after it is never reached.
      {{image("x", "text/plain"), {"crop_x", "1"}}, kNotImage},
  };
  for (const auto& c : cases) {
    auto mp = multipart(c.parts);
    auto form = parse_step4_form(mp);
    ASSERT_FALSE(form) << c.expected;
    EXPECT_EQ(message_of(form.error()), c.expected);
  }
}

// The first body ends within the picture's content, so reading the bytes fails and the error names
// image_file. The second breaks after a finished crop_x part, so fetching the next part fails and
// there is no field to blame but the general one.
TEST(ParseStep4Form, BrokenBodiesNameTheReader) {
  // Cut inside the picture, and cut between parts.
  auto inside = http::Multipart("--B\r\nContent-Disposition: form-data; name=\"image_file\"; filename=\"a\"\r\n"
                                "Content-Type: image/png\r\n\r\nPNG",
                                "B");
  auto between = http::Multipart("--B\r\nContent-Disposition: form-data; name=\"crop_x\"\r\n\r\n1\r\n--B\r\nbroken", "B");
  auto a = parse_step4_form(inside);
  auto b = parse_step4_form(between);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(message_of(a.error()),
            "image_file: Failed to read image file bytes: Error parsing `multipart/form-data` request");
  EXPECT_EQ(message_of(b.error()),
            "_multipart_field_error: Error processing a multipart field: Error parsing `multipart/form-data` request");
}

TEST(ParseStep4Form, LaterValueReplacesEarlier) {
  // The picture part brings image/png in its own header; the later text part replaces it because
  // both are kept under one key.
  auto mp = multipart({image("first"), {"crop_x", "1"}, {"crop_y", "2"}, {"crop_width", "3"}, {"crop_height", "4"},
                       {"crop_x", "9"}, {"crop_x", ""}, {"image_content_type", "image/jpeg"}});
  auto form = parse_step4_form(mp);
  ASSERT_TRUE(form && *form);
  EXPECT_EQ((*form)->crop_x, 9.f);  // the empty value is not stored
  EXPECT_EQ((*form)->image_content_type, "image/jpeg");
}

TEST(CompletionFragment, EscapesItsTexts) {
  auto translator = *localization::FluentTranslator::create("en");
  const std::string html = completion_fragment(*translator);
  EXPECT_TRUE(html.starts_with(
      R"(<div id="add-offer-step-content" hx-swap-oob="true"><div class="offer-processing-complete px-10"><h4 class="capitalize font-bold">)"));
  EXPECT_NE(html.find(R"(<a href="/en/index.html">)"), std::string::npos);
  // Compares against the translator's own text, so a reworded translation does not break the test
  // as long as it holds nothing that needs escaping.
  EXPECT_NE(html.find(translator->translate("back-to-home") + "</a></p></div></div>"), std::string::npos);
}

}  // namespace
}  // namespace zv::add_offer
