/*
 * Runs negotiate_languages() on parsed tags and maps the indices it returns back to tag text, so
 * most expectations read as ordered lists of locales. The last test compares the raw indices,
 * because it passes several requests at once.
 */
#include "lib/fluent/negotiate.hpp"

#include <gtest/gtest.h>

namespace zv::fluent {
namespace {

// Tags must be ones langid::parse() accepts, since the result is dereferenced at once.
std::vector<langid::LanguageIdentifier> ids(std::initializer_list<std::string_view> tags) {
  std::vector<langid::LanguageIdentifier> out;
  for (auto t : tags) out.push_back(*langid::parse(t));
  return out;
}

std::vector<std::string> negotiated(std::string_view requested, const std::vector<langid::LanguageIdentifier>& available) {
  auto req = ids({requested});
  std::vector<std::string> out;
  for (auto i : negotiate_languages(req, available)) out.push_back(available[i].to_string());
  return out;
}

TEST(FluentNegotiate, FilteringAgainstTheShippedLocales) {
  const auto shipped = ids({"en", "es", "pt", "ru", "uk"});
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"en", {"en"}},       {"es", {"es"}},       {"pt", {"pt"}}, {"ru", {"ru"}}, {"uk", {"uk"}},
      {"de", {}},           {"pt-BR", {"pt"}},    {"en-US", {"en"}}, {"ru-UA", {"ru"}}, {"und", {}},
      {"EN", {"en"}},       {"sr-Latn", {}},
      // Numeric regions are valid identifiers here, so Latin-American Spanish finds es.
      {"es-419", {"es"}},
  };
  for (const auto& [req, want] : cases) EXPECT_EQ(negotiated(req, shipped), want) << req;
}

TEST(FluentNegotiate, ExactFirstThenLikelyRegionThenOtherRegions) {
  EXPECT_EQ(negotiated("en", ids({"en-US", "en-GB", "en"})), (std::vector<std::string>{"en", "en-US", "en-GB"}));
  // A request for one region settles for another region of the same language, but never for a
  // different language.
  EXPECT_EQ(negotiated("en-GB", ids({"en-US", "fr"})), (std::vector<std::string>{"en-US"}));
  // pt-BR comes first although pt-PT is listed first: the likely region outranks the order of the
  // available list.
  EXPECT_EQ(negotiated("pt", ids({"pt-PT", "pt-BR"})), (std::vector<std::string>{"pt-BR", "pt-PT"}));
}

TEST(FluentNegotiate, SeveralRequestsKeepTheirOrderWithoutRepeats) {
  auto available = ids({"en", "es", "pt"});
  auto requested = ids({"pt-BR", "fr", "en", "pt"});
  auto got = negotiate_languages(requested, available);
  // pt-BR finds pt at index 2, fr finds nothing, en adds 0, and the final pt would give 2 again,
  // so it is dropped.
  EXPECT_EQ(got, (std::vector<std::size_t>{2, 0}));
}

}  // namespace
}  // namespace zv::fluent
