#include "src/add_offer/wizard_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::add_offer {
namespace {

const localization::FluentTranslator kEnglish("en", langid::LanguageIdentifier{"en", "", "", {}});

std::size_t count(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Every text field replaced by a marker: the fragment must show the markers, escaped, and
// nothing it translated on its own while writing.
template <typename Texts>
std::vector<std::string> mark(Texts& texts, std::vector<std::string*> fields) {
  fields.push_back(&texts.navigation.previous);
  fields.push_back(&texts.navigation.next);
  std::vector<std::string> translated;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    translated.push_back(*fields[i]);
    *fields[i] = "<m" + std::to_string(i) + ">";
  }
  return translated;
}

void expect_only_marks(const std::string& html, const std::vector<std::string>& translated) {
  for (std::size_t i = 0; i < translated.size(); ++i) {
    EXPECT_EQ(count(html, "&lt;m" + std::to_string(i) + "&gt;"), 1u) << i;
    EXPECT_EQ(count(html, translated[i]), 0u) << translated[i];
  }
  EXPECT_EQ(count(html, "<m"), 0u);
}

TEST(DescribeFragment, WritesTheTextsTranslatedBeforeIt) {
  DescribeTexts texts(kEnglish);
  const auto translated = mark(texts, {&texts.heading, &texts.post_type_label, &texts.title_label,
                                       &texts.title_placeholder, &texts.offer_label, &texts.offer_placeholder});
  expect_only_marks(describe_step_html(texts, "/en/add-offer.html", std::nullopt, {{"lesson", "Lesson"}}).str(),
                    translated);
}

TEST(LocationFragment, WritesTheTextsTranslatedBeforeIt) {
  LocationTexts texts(kEnglish);
  const auto translated = mark(texts, {&texts.heading, &texts.description, &texts.help, &texts.address_placeholder,
                                       &texts.nothing_found, &texts.select_address});
  expect_only_marks(location_step_html(texts, "/en/add-offer.html", std::nullopt, {}).str(), translated);
}

// The stored values are cleaned HTML; the fields get the text they stand for, so that sending
// them back unchanged stores the same values instead of one more "&amp;" each time.
TEST(DescribeFragment, FieldsShowTheTextOfTheCleanedValues) {
  const DescribeStep stored{Title{"Chess &amp; <b>games</b>"}, "Bring 2&nbsp;boards &lt;3", "lesson", {}};
  const std::string html = describe_step_html(DescribeTexts(kEnglish), "/en/add-offer.html", stored,
                                              {{"lesson", "Lesson"}}).str();
  EXPECT_NE(html.find(R"(window.initialTitle = 'Chess & \x3Cb>games\x3C/b>';)"), std::string::npos) << html;
  EXPECT_NE(html.find("window.initialDescription = 'Bring 2\xc2\xa0" R"(boards \x3C3';)"), std::string::npos) << html;
}

}  // namespace
}  // namespace zv::add_offer
