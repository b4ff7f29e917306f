/*
 * Renders the home page, the sign-in page, the shared page start and the search and status
 * fragments by calling their HTML functions directly, so no route or server takes part. Small
 * helpers build the translator and view context that a request would otherwise bring. Many
 * expected strings are whole tags or whole fragments, which pins attribute order and spacing as
 * well as content, so a harmless change of markup also needs its string changed here. Quotes,
 * angle brackets and ampersands in the inputs show what gets escaped and what passes through.
 */
#include "src/add_offer/page_shell.hpp"
#include "src/add_offer/pages.hpp"
#include "src/add_offer/search_fragments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::add_offer {
namespace {

using page_url::LocationPath;
using page_url::PageUrl;

// Only the language part of the identifier is filled, so `code` should be a bare language such as
// "es".
localization::FluentTranslator translator(const std::string& code) {
  return localization::FluentTranslator(code, langid::LanguageIdentifier{code, "", "", {}});
}

// Each search starts one character after the last match, not after its end, so overlapping matches
// count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

request_context::ViewContext view_of(const std::string& lang, std::string key = "pk_test") {
  request_context::ViewContext view{.auth_status_url = "/" + lang + "/auth-status.html",
                                    .publishable_key = std::move(key),
                                    .language_links = {}};
  // The links come in the order en, es, uk whatever `lang` is, and the home page test relies on
  // that order. The query value holds a space to make its encoding visible (`a b` becomes
  // `a%20b`), and the page segment is just `lang`, which the home page must replace with
  // index.html.
  for (std::string code : {"en", "es", "uk"})
    view.language_links.emplace_back(
        code, page_url::page_url_with_language(PageUrl{.query = {{"step", "a b"}}, .location_path = {LocationPath::Page{lang}}}, code));
  return view;
}

TEST(LanguageLinks, ReplaceThePageSegmentAndKeepTheQuery) {
  // One link for each of four location shapes. The last field of a place is its page segment; it
  // is filled with "add-offer.html", "" and "x" to show that the old value does not matter. In the
  // last entry "uk" is both language and country, hence "/uk/uk/city/leeds/..." below.
  const std::vector<std::pair<std::string, PageUrl>> links = {
      {"en", PageUrl{.language = "en", .location_path = {LocationPath::Page{"add-offer.html"}}}},
      {"es", PageUrl{.query = {{"location", "X"}},
                     .language = "es",
                     .location_path = {LocationPath::Full{"germany", "bavaria", "munich", "add-offer.html"}}}},
      {"pt", PageUrl{.language = "pt", .location_path = {LocationPath::Region{"spain", "madrid", ""}}}},
      {"uk", PageUrl{.language = "uk", .location_path = {LocationPath::City{"uk", "leeds", "x"}}}},
  };
  EXPECT_EQ(language_links_for_page(links, "add-offer.html"),
            (std::vector<LanguageLink>{{"en", "/en/add-offer.html"},
                                       {"es", "/es/germany/bavaria/munich/add-offer.html?location=X"},
                                       {"pt", "/pt/spain/region/madrid/add-offer.html"},
                                       {"uk", "/uk/uk/city/leeds/add-offer.html"}}));
  // No other page has a route under a place: its links stay plain page links.
  EXPECT_EQ(language_links_for_page(links, "index.html"),
            (std::vector<LanguageLink>{{"en", "/en/index.html"},
                                       {"es", "/es/index.html?location=X"},
                                       {"pt", "/pt/index.html"},
                                       {"uk", "/uk/index.html"}}));
}

TEST(HomePage, LoadsTheLocalisationScriptOnlyOutsideEnglish) {
  // Left at its defaults: the script paths expected further down are the default settings.
  const config::PageAssetsConfig assets;
  const std::string en = homepage_html(translator("en"), view_of("en"), assets).str();
  const std::string es = homepage_html(translator("es"), view_of("es"), assets).str();
  EXPECT_EQ(en.find("clerk_l10n"), std::string::npos);
  EXPECT_NE(es.find(R"~(<script src="/static/clerk_l10n_es.js"></script>)~"), std::string::npos);
  EXPECT_TRUE(en.starts_with(R"~(<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8">)~"));
  EXPECT_TRUE(en.ends_with("</p></footer></body></html>"));
  // The site name is the title, the header line and the heading.
  EXPECT_EQ(count(en, "Zelvora"), 4u);  // and the footer
  EXPECT_NE(en.find("Welcome Home!"), std::string::npos);
  EXPECT_NE(es.find("¡Bienvenido a casa!"), std::string::npos);
  // Three links in the view context's order, each to the home page with the pairs kept.
  const auto first = es.find(R"~(<a href="/en/index.html?step=a%20b")~");
  const auto second = es.find(R"~(<a href="/es/index.html?step=a%20b")~");
  const auto third = es.find(R"~(<a href="/uk/index.html?step=a%20b")~");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(es.find(R"~(hx-get="/es/auth-status.html")~"), std::string::npos);
  // The browser libraries come from the settings, in their fixed order.
  const auto htmx = en.find(R"~(<script defer="true" src="/static/vendor/htmx.org/htmx.min.js"></script>)~");
  // Deferred scripts run in document order, so the position in the markup is also the order in
  // which the libraries start.
  const auto alpine = en.find(R"~(<script defer="true" src="/static/vendor/alpinejs/cdn.min.js"></script>)~");
  ASSERT_NE(htmx, std::string::npos);
  EXPECT_LT(htmx, alpine);
}

TEST(PageHeader, EscapesEveryTextButNotTheChevron) {
  const std::vector<LanguageLink> links = {{"e\"n", "/en/x?a=<b>&c"}};
  config::PageAssetsConfig assets;
  // The quote would end the src attribute and turn the rest into an onload attribute; escaped, the
  // whole string stays one src value.
  assets.logo_url = "/logo.svg\" onload=\"x";
  const std::string page = html::render([&](html::Writer& w) {
    // The fields are filled by position: language code, title, publishable key, language links,
    // status URL. Each carries at least one character that must not reach the markup as it is.
    write_page_start(w, {"e<s", "Tom & <Jerry>", "pk_\"quoted\"", links, "/es/auth-status.html?x=\"y\""}, assets);
  }).str();
  EXPECT_EQ(count(page, "Tom &amp; &lt;Jerry&gt;"), 2u);  // title element and header
  EXPECT_EQ(page.find("<Jerry>"), std::string::npos);
  EXPECT_NE(page.find(R"~(<html lang="e&lt;s">)~"), std::string::npos);
  EXPECT_NE(page.find(R"~(data-clerk-publishable-key="pk_&quot;quoted&quot;")~"), std::string::npos);
  EXPECT_NE(page.find(R"~(<a href="/en/x?a=&lt;b&gt;&amp;c" class="block px-4 py-2 text-black no-underline hover:bg-gray-100">e&quot;n</a>)~"),
            std::string::npos);
  EXPECT_NE(page.find(R"~(<img src="/logo.svg&quot; onload=&quot;x" alt="Logo">)~"), std::string::npos);
  EXPECT_NE(page.find(R"~(hx-get="/es/auth-status.html?x=&quot;y&quot;")~"), std::string::npos);
  // This attribute is an Alpine expression, and its single quotes and braces must come out
  // unchanged for this search to match.
  EXPECT_NE(page.find(R"~(:class="{ 'rotate-180': isOpen }")~"), std::string::npos);
  // The page start leaves `main` open, so the page's content follows directly and the closing tags
  // are left to whoever writes the end.
  EXPECT_TRUE(page.ends_with(R"~(<main class="grow flex flex-col items-center w-full px-2 bg-green-200">)~"));
}

TEST(SignInPage, IsTitledAuthInEveryLanguage) {
  config::PageAssetsConfig assets;
  assets.clerk_frontend_url = "https://clerk.example";
  // "ru" stands for the languages other than English: the title stays "Auth", while the
  // localisation script appears.
  for (const std::string lang : {"en", "ru"}) {
    const std::string page = auth_clerk_page_html(lang, "pk\"1", assets).str();
    EXPECT_NE(page.find("<title>Auth</title>"), std::string::npos);
    EXPECT_EQ(page.find("clerk_l10n") != std::string::npos, lang != "en");
    // The match runs up to `</head>`, so it also fixes these two scripts as the last things in the
    // head, in this order.
    EXPECT_NE(page.find(R"~(<script async="true" crossorigin="anonymous" data-clerk-publishable-key="pk&quot;1" src="https://clerk.example/npm/@clerk/clerk-js@latest/dist/clerk.browser.js" type="text/javascript"></script><script src="/static/auth.js"></script></head>)~"),
              std::string::npos);
    // Nothing follows the empty app element but the closing tags: this page has no footer, unlike
    // the home page.
    EXPECT_TRUE(page.ends_with(R"~(</script><div id="app"></div></body></html>)~"));
  }
}

TEST(StatusFragment, ShowsLogoutWithClaimsAndLoginWithout) {
  // Compared whole, so the fragment is a lone span with no page around it. It has no x-data of its
  // own; Alpine takes `$root` from the element around it that does.
  EXPECT_EQ(auth_status_html(translator("en"), true).str(),
            R"~(<span id="logout"><button @click.prevent="onClickSignOut($root)">logout</button></span>)~");
  EXPECT_EQ(auth_status_html(translator("es"), false).str(),
            R"~(<span id="login"><button @click.prevent="onClickSignIn($root)">Iniciar sesión</button></span>)~");
}

TEST(GeoFragment, RowsCarryPositionCoordinatesAndTheEscapedLabel) {
  EXPECT_EQ(geo_results_html({}).str(), "<div></div>");
  // The coordinates cover the number format: 13.0 loses its fraction, 52.5 keeps it, and 1e-7 must
  // be written out as 0.0000001, not with an exponent.
  const std::vector<GeocodedPlace> places = {{.label = "A", .longitude = 13.0, .latitude = 52.5},
                                             {.label = "B", .longitude = -0.1, .latitude = 51.0},
                                             {.label = "O'Brien <St> & \"Co\"", .longitude = 1e-7, .latitude = 48.0}};
  const std::string html = geo_results_html(places).str();
  // The ids count from 1, so the third place is geo_3. The apostrophe in the label stays as it is,
  // while the angle brackets, the ampersand and the double quotes are escaped. The final `</div>`
  // closes the wrapper, which makes this the last row.
  const std::string third =
      R"~(<div class="p-4 pt-0 opacity-70 w-full my-1 cursor-pointer transition-shadow" :class="clickedId === id ? 'bg-blue-100 border-blue-500 border' : 'bg-gray-50 hover:bg-gray-100 hover:border'" x-data="{ id: 'geo_3', longitude: '0.0000001', latitude: '48' }" @click="clickedId = id; updateCoordinatesEvent(latitude, longitude)">O'Brien &lt;St&gt; &amp; &quot;Co&quot;</div></div>)~";
  EXPECT_TRUE(html.ends_with(third)) << html;
  EXPECT_NE(html.find(R"~(x-data="{ id: 'geo_1', longitude: '13', latitude: '52.5' }")~"), std::string::npos);
  EXPECT_TRUE(html.starts_with("<div><div class="));
}

TEST(HobbyFragment, RowsOrTheNothingFoundLine) {
  // `&&` is written as `&amp;&amp;` inside the attribute; the browser decodes it before Alpine
  // reads the expression.
  EXPECT_EQ(hobby_results_html(translator("en"), {}).str(),
            R"~(<h5 class="capitalize p-2" x-show="selectedHobbyId === null &amp;&amp; !isEnteringCustomHobby">Nothing found - <a href="#" class="underline text-blue-800" @click="$dispatch('enter-own')">Add your own</a></h5>)~");
  const auto id = *db::Uuid::parse("0b6e4f8a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  // Both rows share one id on purpose: the count of two below shows that a row is written for each
  // entry and duplicates are not merged.
  const std::string html =
      hobby_results_html(translator("en"), {{id, "en", "Chess"}, {id, "en", "<b>Go</b> & \"more\""}}).str();
  EXPECT_TRUE(html.starts_with(R"~(<h5 class="capitalize p-2" x-show="selectedHobbyId === null">Select a hobby</h5><span data-result-row="")~"));
  EXPECT_EQ(count(html, R"~(x-data="{ id: '0b6e4f8a-1c2d-4e5f-8a9b-0c1d2e3f4a5b' }")~"), 2u);
  // Ends at the row's own span, so heading and rows are siblings without a wrapper, unlike the geo
  // results.
  EXPECT_TRUE(html.ends_with(R"~(@click="$dispatch('hobby-selected', { id: id })">&lt;b&gt;Go&lt;/b&gt; &amp; &quot;more&quot;</span>)~"));
}

}  // namespace
}  // namespace zv::add_offer
