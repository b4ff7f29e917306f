/*
 * Calls build_view_context directly, without router, layers or database, and compares the rendered
 * links. The tests go through the two sources of a link, the requested page and the visitor's
 * place, and the cases where a place is known but can't be used, so the page is taken after all.
 */
#include "src/core/request_context/view_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/core/page_url/location.hpp"

namespace zv::request_context {
namespace {

const std::vector<std::string> kLanguages = {"en", "es", "pt", "ru", "uk"};

// Puts the code in front of the URL, so one comparison covers the order of the links, their codes
// and their text.
std::vector<std::string> rendered_links(const ViewContext& context) {
  std::vector<std::string> out;
  for (const auto& [code, url] : context.language_links)
    out.push_back(code + " " + page_url::page_url_to_string(url));
  return out;
}

ClientLocation located(ClientPlace place) { return ClientLocation{std::move(place)}; }

TEST(ViewContext, PlainLinksKeepThePageAndEveryPair) {
  const page_url::QueryPairs query = {{"location", "abc"}, {"step", "2"}};
  // ViewRequest holds references, and the empty location here is a temporary that lives until the
  // end of this statement. That is enough because the returned context owns its strings.
  const ViewContext context = build_view_context(
      {.language_code = "pt", .page = "add-offer.html", .query = query, .location = {}},
      kLanguages, "pk_test_123");
  EXPECT_EQ(context.auth_status_url, "/pt/auth-status.html");
  EXPECT_EQ(context.publishable_key, "pk_test_123");
  EXPECT_EQ(rendered_links(context), (std::vector<std::string>{
                                         "en /en/add-offer.html?location=abc&step=2",
                                         "es /es/add-offer.html?location=abc&step=2",
                                         "pt /pt/add-offer.html?location=abc&step=2",
                                         "ru /ru/add-offer.html?location=abc&step=2",
                                         "uk /uk/add-offer.html?location=abc&step=2",
                                     }));
}

TEST(ViewContext, LocatedLinksPutTheFreshPlaceFirst) {
  const ClientPlace us{"US", "United States of America", "California", "Mountain View",
                       -122.078514f, 37.405991f};
  const std::string value = *page_url::location_to_query_value(location_from_client_location(us));
  // One stale "location" stands before "step" and one after it, so dropping only the first would
  // be noticed.
  const page_url::QueryPairs query = {{"location", "abc"}, {"step", "2"}, {"location", "x"}};
  const ViewContext context = build_view_context(
      {.language_code = "en", .page = "add-offer.html", .query = query, .location = located(us)},
      {"en", "es"}, "pk");
  EXPECT_EQ(rendered_links(context),
            (std::vector<std::string>{
                "en /en/united-states-of-america/california/mountain-view/?location=" + value +
                    "&step=2",
                "es /es/united-states-of-america/california/mountain-view/?location=" + value +
                    "&step=2",
            }));
  // Checks the URL's parts and not just its text: the first pair must be the location, and
  // decoding its value must give back the same Location it was made from.
  const page_url::PageUrl& es = context.language_links[1].second;
  EXPECT_EQ(es.language, "es");
  EXPECT_EQ(page_url::location_from_query_value(es.query[0].second),
            location_from_client_location(us));
}

// A place with only a region or only a city gets the word "region" or "city" in its path, which
// tells the two apart. A country alone is not enough for a path, and a name that is not UTF-8
// can't be used, so both fall back to the page and keep only "step=2".
TEST(ViewContext, LinkFormFollowsWhatThePlaceHas) {
  const page_url::QueryPairs query = {{"step", "2"}};
  struct Case {
    const char* name;
    ClientLocation location;
    const char* page;
    // Compared as a prefix, because a located link goes on with an encoded value that the table
    // does not spell out.
    const char* es_link_before_query;
  };
  // The last two rows differ only in the page: an empty one comes from a path ending in a slash
  // and gives "/es/", while "en" is the language segment itself and gives "/es".
  const std::vector<Case> cases = {
      {"region only", located({"ES", "Spain", "Madrid", std::nullopt, -3.7f, 40.4f}), "x.html",
       "/es/spain/region/madrid/?location="},
      {"city only", located({"ES", "Spain", std::nullopt, "Le\u00f3n", -5.5f, 42.6f}), "x.html",
       "/es/spain/city/leon/?location="},
      {"neither", located({"DE", "Germany", std::nullopt, std::nullopt, 9, 51}), "x.html",
       "/es/x.html?step=2"},
      {"a name that is not UTF-8", located({"XX", "Bad\xff", "R", "C", 1, 2}), "x.html",
       "/es/x.html?step=2"},
      {"not located, home page", ClientLocation{}, "", "/es/?step=2"},
      {"not located, language only", ClientLocation{}, "en", "/es?step=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ViewContext context = build_view_context(
        {.language_code = "en", .page = c.page, .query = query, .location = c.location},
        {"es"}, "pk");
    ASSERT_EQ(context.language_links.size(), 1u);
    const std::string link = page_url::page_url_to_string(context.language_links[0].second);
    EXPECT_TRUE(link.starts_with(c.es_link_before_query)) << link;
  }
}

// The status URL depends on the request's language alone, so it is filled in even when there are
// no languages to link to.
TEST(ViewContext, NoLanguagesGiveNoLinks) {
  const page_url::QueryPairs query;
  const ViewContext context = build_view_context(
      {.language_code = "en", .page = "index.html", .query = query, .location = {}}, {}, "");
  EXPECT_TRUE(context.language_links.empty());
  EXPECT_EQ(context.auth_status_url, "/en/auth-status.html");
}

}  // namespace
}  // namespace zv::request_context
