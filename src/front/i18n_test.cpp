/*
 * Runs the language matching, the Accept-Language parsing, the detection order and the message
 * lookup on fixed inputs. Tables of inputs and wanted ids drive the matching and detection tests,
 * with "none" from id_of for no match. The message test also depends on the contents of the Fluent
 * bundles, so a change of translations can fail it.
 */
#include "src/front/i18n.hpp"

#include <gtest/gtest.h>

namespace zv::front {
namespace {

std::string id_of(const InterfaceLanguage* l) { return l ? std::string(l->id) : "none"; }

TEST(MatchLanguage, ExactThenLanguageSubtag) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"en", "en"}, {"EN", "en"}, {"en-US", "en"}, {"en_GB", "en"}, {"pt-BR", "pt"}, {"uk", "uk"},
      {"zz", "none"}, {"und", "en"}, {"", "none"}, {"e n", "none"}, {"de", "none"},
  };
  for (auto [tag, want] : cases) EXPECT_EQ(id_of(match_language(tag)), want) << tag;
}

TEST(ParseAcceptLanguage, WeightsSortStablyAndLastQDecides) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_accept_language("de;q=0.9, pt-BR;q=0.8, en;q=0.7"), (V{"de", "pt-BR", "en"}));
  EXPECT_EQ(parse_accept_language("en;q=0.5, ru;q=0.5"), (V{"en", "ru"}));
  EXPECT_EQ(parse_accept_language("fr, es;q=abc"), (V{"fr", "es"}));
  // uk ends at 0.05; had its first q counted, 0.2 would put it before ru. The piece without a tag
  // is dropped.
  EXPECT_EQ(parse_accept_language("ru;q=0.1, uk;q=0.2;q=0.05, ;q=1"), (V{"ru", "uk"}));
  // A weight that is not a float literal counts as 1.
  EXPECT_EQ(parse_accept_language("en;q=0.5, ru;q=+-1"), (V{"ru", "en"}));
  EXPECT_EQ(parse_accept_language("en;q=0.5, ru;q=nan(1)"), (V{"ru", "en"}));
  // A rejected plus sign would give ru the weight 1 and put it first.
  EXPECT_EQ(parse_accept_language("en;q=0.5, ru;q=+0.2"), (V{"en", "ru"}));
  EXPECT_EQ(parse_accept_language(""), V{});
}

TEST(DetectLanguage, PathThenCookieThenAcceptLanguageThenEnglish) {
  struct Case {
    std::string_view target, cookie, accept_language, want;
  };
  // The "lang=xx; lang=es" row wants uk because the first lang item ends the cookie search, and
  // the \x80 byte makes the whole cookie be skipped.
  const Case cases[] = {
      {"/uk/language.html", "lang=es", "ru", "uk"},
      {"/", "lang=es", "", "es"},
      {"/", "theme=dark; lang=pt", "", "pt"},
      {"/", "language=ru", "", "ru"},
      {"/", "lang=xx; lang=es", "uk", "uk"},
      {"/", "lang", "ru", "ru"},
      {"/", "lang=ru\x80", "uk", "uk"},
      {"/en-US/", "lang=es", "", "en"},
      {"/de/", "", "de;q=0.9, pt-BR;q=0.8, en;q=0.7", "pt"},
      {"/de/", "", "fr, es;q=x", "es"},
      {"/de/", "", "en;q=0.5, ru;q=0.5", "en"},
      {"/", "", "*", "en"},
      {"/", "", "", "en"},
  };
  for (const auto& c : cases) {
    http::Request request(http::Method::get, c.target);
    // An empty field stands for a header that is not sent at all.
    if (!c.cookie.empty()) request.set_header("cookie", c.cookie);
    if (!c.accept_language.empty()) request.set_header("accept-language", c.accept_language);
    EXPECT_EQ(detect_language(request).id, c.want) << c.target << " " << c.cookie << " " << c.accept_language;
  }
}

TEST(TranslateMessage, FallsBackToEnglishThenTheMissText) {
  // The indexes follow the order of the table: 1 is es, 4 is uk.
  const auto& es = interface_languages()[1];
  const auto& uk = interface_languages()[4];
  // Holds as long as the Spanish bundle has no differing text for this key.
  EXPECT_EQ(translate_message(es, "error-invalid-post-type"), translate_message(default_language(), "error-invalid-post-type"));
  EXPECT_NE(translate_message(uk, "error-invalid-post-type"), translate_message(default_language(), "error-invalid-post-type"));
  EXPECT_EQ(translate_message(es, "no-such-key"), "Unknown localization no-such-key");
  // U+2068 and U+2069 are the isolation marks Fluent puts around inserted values.
  EXPECT_EQ(translate_message(default_language(), "post-creation-step-counter", {{"current", "2"}, {"total", "4"}}),
            "Step \u20682\u2069 / \u20684\u2069");
}

}  // namespace
}  // namespace zv::front
