/*
 * Tests the front end's documents as a client would see them, together with a few of the helpers
 * behind them. Most tests go through `get`, which builds a request, renders it against fake
 * services and returns status, body and the whole response, and then look for exact pieces of
 * markup. The asset tests instead write small files under the temporary directory and read the
 * hrefs, digests and captured log lines that result. The kept pages are compared with fresh
 * renders of the same request, and the user menu is rendered alone from a context. Expected texts
 * mostly come from the translation table through `tr`, so those tests pin which message a page
 * picks and not its wording.
 */
#include "src/front/app.hpp"

#include "lib/http/testing.hpp"
#include "lib/log/log.hpp"
#include "src/front/test_services.hpp"
#include "src/front/views.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace zv::front {
namespace {

// Fixed hrefs and integrity strings, set without reading the disk, so that the expected head can
// be written out literally in the tests.
ShellAssets test_assets() {
  ShellAssets a;
  a.bundle_js = "/pkg/hobby.js";
  a.bundle_css = "/pkg/hobby.css";
  a.leaflet_css = "/leaflet@1.9.4/dist/leaflet.css";
  a.leaflet_css_integrity = "sha256-css";
  a.leaflet_js = "/leaflet@1.9.4/dist/leaflet.js";
  a.leaflet_js_integrity = "sha256-js";
  a.clerk_js = "/npm/@clerk/clerk-js@5/dist/clerk.browser.js";
  return a;
}

// The body is copied out for searching, and the response is kept whole for the tests that look at
// its headers.
struct Page {
  unsigned status;
  std::string body;
  http::Response response;
};

// Renders one target to the end before returning: `render_page` is a coroutine, and `run` drives
// it while the request, state and assets are still alive in this frame. Cookies and language
// headers go in through `headers`; the key is a parameter so that a test can put characters in it
// that need escaping.
Page get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
         std::string publishable_key = "pk_test") {
  // Shared by all calls since no test changes it, whereas the state is built anew each time
  // because it carries the key.
  static const ShellAssets assets = test_assets();
  const auto state = testing::FakeServices{}.app_state(std::move(publishable_key));
  http::Request request(http::Method::get, target);
  for (const auto& [n, v] : headers) request.set_header(n, v);
  auto response = http::testing::run(render_page(request, state, assets));
  return {response.result_int(), response.body(), response};
}

// The text between the head tags. "<head>" is 6 characters long, so with the tag at 40 and
// "</head>" at 100 it takes 54 characters from 46. Both tags must be present, as a failed find is
// not checked. The closing bracket in the needle keeps "<header" from matching.
std::string head_of(const std::string& doc) {
  auto start = doc.find("<head>"), end = doc.find("</head>");
  return doc.substr(start + 6, end - start - 6);
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The result of `match_language` is dereferenced unchecked, so `lang` must be the id of a
// supported language.
std::string tr(std::string_view lang, std::string_view key) { return translate_message(*match_language(lang), key); }

// The opening tag of the frame around a page. Its presence is how the tests tell a framed page
// from a bare one.
constexpr std::string_view kShell = R"(<div class="min-h-screen bg-stone-50 dark:bg-stone-950">)";
constexpr std::string_view kSpinner = R"(<div class="animate-spin text-stone-500 origin-center">)";

// Writes the bytes exactly as given: binary mode keeps "\r\n" and "\n" unchanged on every
// platform, which the hash file rows and the digest test rely on. The stream is a temporary, so
// the file is flushed and closed before the function returns.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ShellAssets, BundleNameFollowsTheHashFileOnlyWhenHashedNamesAreOn) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "zv-shell-assets-hash";
  struct Row {
    bool hash_files;
    // No value means that the hash file is not created at all, as opposed to a file without a
    // usable line.
    std::optional<std::string_view> hash_file;
    std::string_view want;
  };
  // The rows cover the switch being off, the "js" line in first and later position, a missing
  // space after the colon and Windows line ends, where the "\r" must not end up in the name. The
  // last four give no usable hash: no "js" line, a value with dots and slashes that would alter
  // the path, an empty value, and no file.
  const Row rows[] = {
      {false, "js: 1a2b\nwasm: 3c4d\n", "/pkg/hobby.js"},
      {true, "js: 1a2b\nwasm: 3c4d\n", "/pkg/hobby.1a2b.js"},
      {true, "wasm: 3c4d\njs:Zx_9-q\n", "/pkg/hobby.Zx_9-q.js"},
      {true, "css: 77\r\njs: 5e6f\r\n", "/pkg/hobby.5e6f.js"},
      {true, "wasm: 3c4d\n", "/pkg/hobby.js"},
      {true, "js: ../../evil\n", "/pkg/hobby.js"},
      {true, "js:\n", "/pkg/hobby.js"},
      {true, std::nullopt, "/pkg/hobby.js"},
  };
  for (const auto& row : rows) {
    // Clears the file of the row before; otherwise the row without a file would still find a hash.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (row.hash_file) write_file(dir / "hash.txt", *row.hash_file);
    SiteSettings site;
    site.hash_files = row.hash_files;
    // Installed before the assets are built, and made anew for each row, so a warning is counted
    // only for the row that caused it.
    log::ScopedCapture capture;
    const auto assets = build_shell_assets(site, dir);
    EXPECT_EQ(assets.bundle_js, row.want) << row.hash_file.value_or("(no file)");
    EXPECT_EQ(assets.bundle_css, "/pkg/hobby.css");
    // The plain name has two causes. With hashing off it is the normal result and must not be
    // logged; with hashing on it means that no hash could be read, and the warning must name the
    // file.
    const bool plain_fallback = row.hash_files && row.want == "/pkg/hobby.js";
    EXPECT_EQ(capture.sink().contains(fmt::format("No bundle hash in {}; serving the plain bundle name",
                                                  (dir / "hash.txt").string())),
              plain_fallback)
        << row.hash_file.value_or("(no file)");
  }
}

TEST(ShellAssets, MapLibraryDigestsAreThoseOfTheFilesUnderTheSiteRoot) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "zv-shell-assets-site";
  std::filesystem::remove_all(root);
  // Only the stylesheet is written, so one run shows both the digest of a present file and the
  // outcome for a missing one.
  write_file(root / "leaflet@1.9.4/dist/leaflet.css", "abc");
  SiteSettings site;
  site.site_root = root.string();
  // The href gets this base while the digest is still computed from the local copy, so the two
  // settings must describe the same file contents.
  site.cdn_base = "https://cdn.example";
  log::ScopedCapture capture;
  const auto assets = build_shell_assets(site, root);
  EXPECT_EQ(assets.leaflet_css, "https://cdn.example/leaflet@1.9.4/dist/leaflet.css");
  // The Base64 form of the SHA-256 of the three bytes "abc". A newline added when writing the file
  // would change it.
  EXPECT_EQ(assets.leaflet_css_integrity, "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(assets.leaflet_js_integrity, "");  // the script is missing: no digest, and a warning
  EXPECT_TRUE(capture.sink().contains(fmt::format("No file {} to compute its integrity digest from",
                                                  (root / "leaflet@1.9.4/dist/leaflet.js").string())));
}

// Compares the head as one string, so a tag that is added, dropped or moved fails here even if
// each tag is right by itself. The message script follows the language of the page, here "en".
TEST(Document, HeadInItsExactOrder) {
  const auto page = get("/en/");
  EXPECT_TRUE(page.body.starts_with(R"(<!DOCTYPE html><html lang="en" dir="ltr"><head>)"));
  EXPECT_EQ(head_of(page.body),
            R"(<meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">)"
            R"(<link rel="modulepreload" href="/pkg/hobby.js"><script type="module" src="/pkg/hobby.js"></script>)"
            R"(<link rel="modulepreload" href="/pkg/messages/en.js">)"
            R"(<!--HEAD--><link rel="stylesheet" href="/pkg/hobby.css"><script src="/auth.js"></script>)"
            R"(<title>Home — Zelvora</title>)"
            R"(<link crossorigin="" integrity="sha256-css" rel="stylesheet" href="/leaflet@1.9.4/dist/leaflet.css">)"
            R"(<script crossorigin="" integrity="sha256-js" src="/leaflet@1.9.4/dist/leaflet.js"></script>)"
            R"(<script async crossorigin="anonymous" data-clerk-publishable-key="pk_test" )"
            R"(src="/npm/@clerk/clerk-js@5/dist/clerk.browser.js" type="text/javascript"></script>)");
  EXPECT_TRUE(page.body.ends_with("</body></html>"));
}

// The key lands inside a quoted attribute. A raw quote would end the attribute early, so all four
// special characters must come out as entities.
TEST(Document, PublishableKeyIsEscaped) {
  const auto page = get("/en/", {}, R"(pk"<x>&y)");
  EXPECT_NE(page.body.find(R"(data-clerk-publishable-key="pk&quot;&lt;x&gt;&amp;y")"), std::string::npos);
}

// Every page route in every language: status, frame, html attributes, title, head scripts.
TEST(Document, PageRoutesInEveryLanguage) {
  struct Route {
    std::string_view page;
    // The message key whose translation is expected in front of the site name in the title.
    std::string_view title_key;
    bool framed;
    // The post page carries the visitor's wizard session: no copy may be kept.
    bool no_store;
  };
  // The empty page name is the language home, giving targets such as "/en/". The sign-in page is
  // the one route here without the frame.
  const Route routes[] = {{"", "home-title", true, false},
                          {"language.html", "language-page-title", true, false},
                          {"post.html", "app-name", true, true},
                          {"auth-clerk.html", "authentication", false, false}};
  for (const auto& language : interface_languages()) {
    for (const auto& route : routes) {
      const auto target = fmt::format("/{}/{}", language.id, route.page);
      const auto page = get(target);
      SCOPED_TRACE(target);
      EXPECT_EQ(page.status, 200u);
      // A header that is not set reads as an empty string, so "" stands for no cache header on the
      // other routes.
      EXPECT_EQ(page.response[http::Field::cache_control], route.no_store ? "no-store" : "");
      EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html><html "));
      // The leading space keeps attributes such as hreflang out of the count; only the html
      // element may state the language.
      EXPECT_EQ(count(page.body, " lang=\""), 1u);
      EXPECT_NE(page.body.find(fmt::format(R"(<html lang="{}" dir="ltr">)", language.id)), std::string::npos);
      EXPECT_NE(page.body.find(fmt::format("<title>{} — Zelvora</title>", tr(language.id, route.title_key))),
                std::string::npos);
      EXPECT_EQ(count(page.body, "<title>"), 1u);
      EXPECT_EQ(page.body.find(kShell) != std::string::npos, route.framed);
      EXPECT_EQ(page.body.find(kSpinner) != std::string::npos, route.framed);
      // Sign-in in a language other than English loads one more script with that language's texts.
      const bool localised_sign_in = route.page == "auth-clerk.html" && language.id != "en";
      // Matches only tags whose first attribute is src, so the module, map library and sign-in
      // library scripts are not counted. "/auth.js" is the one on each page; "/uk/auth-clerk.html"
      // has two.
      EXPECT_EQ(count(head_of(page.body), "<script src="), localised_sign_in ? 2u : 1u);
      if (localised_sign_in) {
        // Including the title tag in the needle pins the place of the script, directly before the
        // title.
        EXPECT_NE(page.body.find(fmt::format(R"(<script src="/clerk_l10n_{}.js"></script><title>)", language.id)),
                  std::string::npos);
      }
    }
  }
}

TEST(Document, HomeAndSignInBodies) {
  const auto home = get("/ru/");
  EXPECT_NE(home.body.find(fmt::format(R"(<main class="md:pt-16 pb-20 md:pb-0"><h1>{}</h1></main>)",
                                       tr("ru", "welcome-home"))),
            std::string::npos);
  // The needle runs from the opening to the closing body tag, so the sign-in page may hold nothing
  // but this empty element.
  const auto sign_in = get("/uk/auth-clerk.html");
  EXPECT_NE(sign_in.body.find(
                R"(<body><div id="place" class="flex justify-center items-center h-screen"></div></body>)"),
            std::string::npos);
}

TEST(Document, NotFoundInsideAndOutsideTheFrame) {
  struct Case {
    std::string_view target, cookie, want_lang;
    bool framed;
  };
  // A path that matches no route, like "/de/help.html", is answered inside the frame. A path that
  // matches a route but has an unsupported language segment, like "/de/", is answered without it.
  // Segments are compared exactly, so "EN" and "en-US" are unsupported. When the path gives no
  // language the cookie decides, and without one the answer is English. "/es" lacks the final
  // slash of the home route, yet still sets the language.
  const Case cases[] = {
      {"/en/help.html", "", "en", true},       {"/de/help.html", "lang=ru", "ru", true},
      {"/en/messaging.html", "", "en", true},  {"/de/", "lang=es", "es", false},
      {"/de/post.html", "", "en", false},      {"/EN/", "", "en", false},
      {"/en-US/language.html", "", "en", false}, {"/xx/auth-clerk.html", "lang=pt", "pt", false},
      {"/es", "", "es", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.cookie.empty()) headers.emplace_back("cookie", c.cookie);
    const auto page = get(std::string(c.target), headers);
    EXPECT_EQ(page.status, 404u);
    EXPECT_NE(page.body.find(fmt::format(R"(<html lang="{}" dir="ltr">)", c.want_lang)), std::string::npos);
    EXPECT_NE(page.body.find(fmt::format("<title>{} — Zelvora</title>", tr(c.want_lang, "not-found-title"))),
              std::string::npos);
    // The same 404 heading is expected in both forms; only the surroundings differ.
    EXPECT_NE(page.body.find("leading-11 border-r border-stone-300 dark:border-stone-700 text-stone-900 "
                             "dark:text-stone-50 transition-colors\">404</h1>"),
              std::string::npos);
    EXPECT_EQ(page.body.find(kShell) != std::string::npos, c.framed);
  }
}

// A client that accepts HTML gets a real 302. Another client gets 200 with the same kind of
// location and a marker header, so it can do the navigation itself. The language comes from the
// cookie or the accept-language header, and is English when neither is sent.
TEST(Document, RootRedirectsToTheLanguageHome) {
  const auto browser = get("/", {{"accept", "text/html,application/xhtml+xml"}, {"cookie", "lang=es"}});
  EXPECT_EQ(browser.status, 302u);
  EXPECT_EQ(browser.response[http::Field::location], "/es/");
  EXPECT_EQ(browser.response.count("serverfnredirect"), 0u);
  const auto other = get("/", {{"accept", "application/json"}, {"accept-language", "uk"}});
  EXPECT_EQ(other.status, 200u);
  EXPECT_EQ(other.response[http::Field::location], "/uk/");
  // The count has to be checked first, because an absent header would also pass the comparison
  // with an empty string below.
  ASSERT_EQ(other.response.count("serverfnredirect"), 1u);
  EXPECT_EQ(other.response["serverfnredirect"], "");
  EXPECT_EQ(get("/").response[http::Field::location], "/en/");
}

// Status, header lines in order and body: what the client gets.
std::string answer_text(const http::Response& response) {
  std::string out = std::to_string(response.result_int()) + "\n";
  for (const auto& field : response) out += fmt::format("{}: {}\n", field.name_string(), field.value());
  return out + "\n" + response.body();
}

TEST(KeptPages, EqualFreshRendersForEveryRouteAndLanguage) {
  const auto assets = test_assets();
  // A key that needs escaping: the kept page is the shell's markup, not a copy of a template.
  const auto state = testing::FakeServices{}.app_state("pk_\"&<x>");
  // Made once before any request, so every lookup below is answered from the same stored pages.
  const KeptPages kept(state, assets);
  // Headers that choose a language where the path does not: a kept page must follow the path
  // alone where the fresh render does, and them where it does.
  const std::vector<std::vector<std::pair<std::string, std::string>>> header_sets = {
      {}, {{"cookie", "lang=ru"}}, {{"accept-language", "uk, es;q=0.5"}}, {{"cookie", "lang=pt"}, {"accept-language", "es"}}};
  std::vector<std::string> targets;
  for (const auto& language : interface_languages()) {
    for (std::string_view page : {"", "auth-clerk.html", "language.html"}) {
      targets.push_back(fmt::format("/{}/{}", language.id, page));
      // Neither the query nor the "lang" inside it may change the answer: the language stays that
      // of the path.
      targets.push_back(fmt::format("/{}/{}?step=2&lang=ru", language.id, page));
    }
  }
  // Page routes under segments no language has: the not-found page, in the request's language.
  for (std::string_view target : {"/de/", "/EN/language.html", "/en-US/auth-clerk.html", "/xx/post.html", "/%65n/"})
    targets.emplace_back(target);
  // With five languages, three pages and two forms of each there are 30 targets, plus the 5
  // unsupported ones; under 4 header sets that makes 140 comparisons.
  for (const auto& target : targets) {
    for (const auto& headers : header_sets) {
      http::Request request(http::Method::get, target);
      for (const auto& [name, value] : headers) request.set_header(name, value);
      SCOPED_TRACE(fmt::format("{} {}", target, headers.empty() ? "" : headers.front().second));
      const auto found = kept.find(request);
      // Stops the test when nothing is kept, since the next line dereferences the result.
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(answer_text(*found), answer_text(http::testing::run(render_page(request, state, assets))));
    }
  }
}

TEST(KeptPages, PagesThatDependOnMoreAreRenderedPerRequest) {
  const auto state = testing::FakeServices{}.app_state("pk_test");
  // The assets are a temporary that is gone after this line. That works because the object stores
  // finished pages and no reference to what they were made from.
  const KeptPages kept(state, test_assets());
  // The post page holds the visitor's session, "/" redirects by the visitor's language, and a
  // path no route has marks the navigation by the path.
  for (std::string_view target : {"/en/post.html", "/", "/en/help.html", "/en/messaging.html", "/es", "/en/x/"})
    EXPECT_FALSE(kept.find(http::Request(http::Method::get, target)).has_value()) << target;
}

// The href and class of each link of a nav form, in order.
std::vector<std::pair<std::string, bool>> nav_links(const std::string& doc, std::string_view nav_class) {
  // The full class attribute picks the form, as the header and the bottom bar each have their own
  // nav element.
  const auto start = doc.find(fmt::format(R"(<nav class="{}">)", nav_class));
  const auto end = doc.find("</nav>", start);
  const std::string nav = doc.substr(start, end - start);
  std::vector<std::pair<std::string, bool>> out;
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote.
  std::regex link(R"re(<a href="([^"]*)" class="([^"]*)">)re");
  // The first group is the href, the second the class list. The plain search for the active colour
  // also hits inside "hover:text-cyan-600", so a link with the hover form is counted as inactive.
  for (auto it = std::sregex_iterator(nav.begin(), nav.end(), link); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1], (*it)[2].str().find("text-cyan-600") != std::string::npos &&
                                   (*it)[2].str().find("hover:text-cyan-600") == std::string::npos);
  return out;
}

TEST(Navigation, EntriesAndTheirActiveRules) {
  struct Case {
    std::string_view target;
    int active;  // index among search, post, messaging, language, profile; -1 for none
  };
  // The active entry follows the path without its query, and a final slash after the page name
  // makes no difference. The status plays no part: "/en/messaging.html" and "/es" are answered
  // with 404 and still mark an entry, while "/en/help.html" marks none.
  const Case cases[] = {{"/en/", 0},          {"/en/post.html", 2 - 1}, {"/en/post.html?step=3", 1},
                        {"/en/post.html/", 1}, {"/en/language.html", 3}, {"/en/messaging.html", 2},
                        {"/en/profile.html", 4}, {"/es", 0},             {"/en/help.html", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto page = get(std::string(c.target));
    const auto header = nav_links(page.body, "flex items-center space-x-8");
    const auto bar = nav_links(page.body, "flex items-center justify-around px-2 py-2");
    const std::string lang = c.target.starts_with("/es") ? "es" : "en";
    // In the order of the bottom bar. The header must show the first four of them in the same
    // order.
    const std::vector<std::string> hrefs{"/" + lang + "/", "/" + lang + "/post.html", "/" + lang + "/messaging.html",
                                         "/" + lang + "/language.html", "/" + lang + "/profile.html"};
    // Both sizes are asserted before the loop indexes into the lists.
    ASSERT_EQ(header.size(), 4u);
    ASSERT_EQ(bar.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(bar[i].first, hrefs[i]);
      EXPECT_EQ(bar[i].second, static_cast<int>(i) == c.active) << i;
      // The header has no profile link, so for "/en/profile.html" none of its links may be active.
      if (i < 4) {
        EXPECT_EQ(header[i].first, hrefs[i]);
        EXPECT_EQ(header[i].second, static_cast<int>(i) == c.active) << i;
      }
    }
  }
}

TEST(Navigation, SignedOutBarShowsTheLoginEntryInEveryLanguage) {
  for (const auto& language : interface_languages()) {
    const auto page = get(fmt::format("/{}/", language.id));
    // The needle ends with the closing nav tag, which makes the login entry the last one in the
    // bar.
    EXPECT_NE(page.body.find(fmt::format(R"(<path d="M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4"></path></svg></span></div><span class="text-xs mt-1">{}</span></a></nav>)",
                                         tr(language.id, "login"))),
              std::string::npos)
        << language.id;
    // This class draws the red notification dot, which a signed-out visitor must not see.
    EXPECT_EQ(page.body.find("bg-red-500"), std::string::npos);
    // These labels stand directly before the closing link tag, unlike the login entry above, whose
    // label is wrapped in a span.
    for (auto key : {"search", "post", "messaging", "language"})
      EXPECT_NE(page.body.find(fmt::format(">{}</a>", tr(language.id, key))), std::string::npos) << key;
  }
}

TEST(LanguagePage, LinksKeepThePageAndMarkTheCurrentLanguage) {
  const auto page = get("/pt/language.html?q=1");
  // Groups: href, class list, upper-case language id and language name. The fixed start of the
  // class list separates these links from those of the navigation.
  std::regex link(R"re(<a href="([^"]*)" class="(px-4 py-2 rounded-xl[^"]*)"><span class="font-semibold tracking-widest">([A-Z]+) : </span>([^<]*)</a>)re");
  std::vector<std::string> seen;
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), link); it != std::sregex_iterator(); ++it) {
    const std::string id = (*it)[3];
    seen.push_back(id);
    // Exactly the link of the language in the path may carry the highlight, here PT.
    EXPECT_EQ((*it)[2].str().find("bg-cyan-500 text-white shadow-sm shadow-cyan-500/30") != std::string::npos,
              id == "PT");
  }
  // Checks the order and also that the pattern matched at all; with no matches the loop would have
  // checked nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"EN", "ES", "PT", "RU", "UK"}));
  // The link keeps the page but not the "?q=1" of the request.
  EXPECT_NE(page.body.find(R"(<a href="/en/language.html" class=)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(UK : </span>Українська</a>)"), std::string::npos);
  EXPECT_EQ(page.body.find("value="), std::string::npos);
}

// The path is taken as pieces between slashes: "/es/language.html" is an empty piece, "es" and
// "language.html", and the second is replaced. An empty path has no second piece and comes back
// empty.
TEST(LanguageHref, ReplacesTheSecondPiece) {
  EXPECT_EQ(language_href("/es/language.html", "en"), "/en/language.html");
  EXPECT_EQ(language_href("/es/", "en"), "/en/");
  EXPECT_EQ(language_href("/es", "en"), "/en");
  EXPECT_EQ(language_href("", "en"), "");
}

TEST(UserMenu, SignedOutAndSignedInForms) {
  server_functions::AppState state;
  const ShellAssets assets = test_assets();
  http::Request request(http::Method::get, "/es/");
  PageContext context(request, state, assets);
  // Without a user the whole output is the login button, so it is compared in full.
  EXPECT_EQ(html::render_pieces([&](html::Writer& w) { user_menu(w, context, std::nullopt); }),
            fmt::format(R"(<button class="px-4 py-2 text-sm font-medium text-white bg-cyan-600 hover:bg-cyan-700 dark:bg-cyan-500 dark:hover:bg-cyan-600 rounded-lg transition-colors">{}</button>)",
                        tr("es", "login")));
  // The name holds markup to show that it is escaped, and the missing second value leaves the user
  // without a picture.
  const CurrentUserView view{"Ana <B>", std::nullopt, true, true};
  const auto closed = html::render_pieces([&](html::Writer& w) { user_menu(w, context, view); });
  EXPECT_NE(closed.find(R"(<span class="text-sm font-medium text-stone-700 dark:text-stone-300">Ana &lt;B&gt;</span>)"),
            std::string::npos);
  EXPECT_NE(closed.find("border-2 border-white"), std::string::npos);
  // A closed menu has neither the turned arrow nor the panel, which is recognised by its width
  // class.
  EXPECT_EQ(closed.find("rotate-180"), std::string::npos);
  EXPECT_EQ(closed.find("w-56"), std::string::npos);
  // The last argument opens the menu; the calls that leave it out render it closed.
  const auto open = html::render_pieces([&](html::Writer& w) { user_menu(w, context, view, true); });
  EXPECT_NE(open.find("transition-transform rotate-180"), std::string::npos);
  EXPECT_NE(open.find(fmt::format("<span>{}</span><span class=\"ml-auto w-2 h-2 bg-red-500 rounded-full\"></span>",
                                  tr("es", "notifications"))),
            std::string::npos);
  // The closing tags in the needle make logout the last entry of the panel.
  EXPECT_NE(open.find(fmt::format("<span>{}</span></button></div></div>", tr("es", "logout"))), std::string::npos);
  // An ampersand in the picture address must be escaped within the src attribute, and the user's
  // name becomes the alternative text.
  const CurrentUserView pictured{"Ana", "/a.png?x=1&y=2", true, true};
  EXPECT_NE(html::render_pieces([&](html::Writer& w) { user_menu(w, context, pictured); })
                .find(R"(<img src="/a.png?x=1&amp;y=2" alt="Ana" class="w-8 h-8 rounded-full">)"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::front
