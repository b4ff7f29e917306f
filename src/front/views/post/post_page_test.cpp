/*
 * Tests the post page by rendering whole pages over fake services and comparing the markup, plus
 * the navigation row on its own. A typical test sets up the fakes, calls render, cuts out the main
 * area or the step's view with the string helpers, and compares it with literal markup filled in
 * by tr. The literals repeat the views' class lists in full, so a styling change in a view has to
 * be made here too. Query parsing and the session JSON are checked through the finished page, not
 * by calling their functions.
 */
#include "src/front/views/post/post_page.hpp"

#include "lib/html/escape.hpp"
#include "lib/http/testing.hpp"
#include "lib/log/log.hpp"
#include "src/front/app.hpp"
#include "src/front/test_services.hpp"
#include "src/front/views/post/step_navigation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace zv::front::post {
namespace {

namespace sf = server_functions;

// The id of the one hobby that the fake service knows in the session test.
constexpr std::string_view kChess = "11111111-1111-4111-8111-111111111111";

// A message as the markup carries it.
std::string tr(std::string_view lang, std::string_view key, const MessageArgs& args = {}) {
  // The language has to be one that match_language knows, as its result is dereferenced unchecked.
  // The message is escaped here because the views escape it on the way out.
  std::string out;
  html::escape_html(translate_message(*match_language(lang), key, args), out);
  return out;
}

// Takes a target such as "/en/post.html?step=2" through the full page rendering and returns the
// body. A wrong status is reported with the target, but the body still comes back, so the caller's
// checks run as well.
std::string render(const testing::FakeServices& fakes, const std::string& target) {
  // Built once and shared by the renders. The tile template is the one value set, and the tests
  // look for it in the settings island and in the map box.
  static const ShellAssets assets = [] {
    ShellAssets a;
    a.map_tile_url_template = "/static/map-tile.svg";
    return a;
  }();
  const auto state = fakes.app_state();
  http::Request request(http::Method::get, target);
  auto response = http::testing::run(render_page(request, state, assets));
  EXPECT_EQ(response.result_int(), 200u) << target;
  return response.body();
}

// The main area's content, between the shell's <main ...> and </main>.
std::string main_area(const std::string& doc) {
  // The shell's main tag has to match this text exactly, class list included.
  const std::string open = R"(<main class="md:pt-16 pb-20 md:pb-0">)";
  const auto start = doc.find(open) + open.size();
  return doc.substr(start, doc.find("</main>", start) - start);
}

// Returns what lies between the first open and the first close after it. A missing open gives an
// empty string, and a missing close gives the rest of the text.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string::npos) return {};
  const auto from = start + open.size();
  return text.substr(from, text.find(close, from) - from);
}

// The search goes on one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// These four repeat opening tags and segments from the page's header exactly. They serve both to
// find a text and to count how often an element appears.
constexpr std::string_view kH1 = R"(<h1 class="text-2xl md:text-3xl font-bold text-stone-900 dark:text-stone-50 tracking-tight">)";
constexpr std::string_view kPill = R"(<span class="flex-shrink-0 mt-1 px-3 py-1.5 bg-stone-100 dark:bg-stone-800 rounded-full text-xs font-semibold text-stone-500 dark:text-stone-400 tracking-wide">)";
constexpr std::string_view kCyanSegment = R"(<div class="h-1 flex-1 rounded-full transition-all duration-500 bg-cyan-500"></div>)";
constexpr std::string_view kGreySegment = R"(<div class="h-1 flex-1 rounded-full transition-all duration-500 bg-stone-200 dark:bg-stone-700"></div>)";

// The step's view: the grid's first column without its own tags.
std::string step_view(const std::string& page) {
  // The end mark is the closing tag together with the sidebar's opening tag. A lone closing div
  // would match the first one nested inside the step.
  return between(page, R"(<div class="grid grid-cols-1 md:grid-cols-[1fr_240px] gap-6"><div>)",
                 R"(</div><div class="md:order-none order-last">)");
}

// The expected row when Next cannot be used yet. It ends with one closing div more than the row
// itself has, the one that closes the step's root, so it can be compared with the very end of a
// step.
std::string previous_and_disabled_next(std::string_view lang, std::string_view previous_key, std::string_view next_key) {
  return fmt::format(
      R"(<div class="flex items-center pt-2 justify-between"><button class="px-6 py-3 text-sm font-medium text-stone-600 dark:text-stone-400 hover:text-stone-800 dark:hover:text-stone-200 bg-stone-100 dark:bg-stone-800 rounded-xl border border-stone-200 dark:border-stone-700 hover:border-stone-300 dark:hover:border-stone-600 transition-all">{}</button>)"
      R"(<button class="px-8 py-3 rounded-xl text-sm font-semibold tracking-wide transition-all bg-stone-200 dark:bg-stone-700 text-stone-400 dark:text-stone-500 cursor-not-allowed" disabled>{}</button></div></div>)",
      tr(lang, previous_key), tr(lang, next_key));
}

// Each query is judged by what the page shows: the title gives the step, the segments give the
// progress, and the counter pill is there from step 2 on.
TEST(PostPage, StepFromTheQuery) {
  struct Case {
    std::string_view query;
    int step;
  };
  // The pairs around the limits show the rules: 2147483647 still reads and is clamped to 4, while
  // 2147483648 overflows and gives 1. "%202" and "2%20" carry a space and are refused, "%33"
  // decodes to 3, the last of several values wins, and "Step" with a capital is another name.
  const Case cases[] = {
      {"", 1},          {"?step=", 1},        {"?step", 1},           {"?step=0", 1},      {"?step=-3", 1},
      {"?step=%2B", 1}, {"?step=-", 1},       {"?step=%202", 1},      {"?step=2%20", 1},   {"?step=2.0", 1},
      {"?step=2a", 1},  {"?step=1", 1},       {"?step=2", 2},         {"?step=3", 3},      {"?step=4", 4},
      {"?step=%2B3", 3}, {"?step=+3", 1},     {"?step=03", 3},        {"?step=5", 4},      {"?step=99", 4},
      {"?step=2147483647", 4}, {"?step=2147483648", 1}, {"?step=-2147483648", 1}, {"?step=-2147483649", 1},
      {"?step=99999999999999999999999", 1}, {"?step=2&step=3", 3}, {"?step=3&a=1&step=2", 2},
      {"?Step=3", 1},   {"?a=b&step=%33", 3},
  };
  testing::FakeServices fakes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto page = main_area(render(fakes, fmt::format("/en/post.html{}", c.query)));
    EXPECT_EQ(between(page, kH1, "</h1>"), tr("en", fmt::format("post-creation-step-{}-title", c.step)));
    // The cyan and grey counts add up to four: step 3 has three and one, step 1 has one and three.
    EXPECT_EQ(count(page, kCyanSegment), static_cast<std::size_t>(c.step));
    EXPECT_EQ(count(page, kGreySegment), static_cast<std::size_t>(4 - c.step));
    EXPECT_EQ(count(page, kPill), c.step >= 2 ? 1u : 0u);
  }
}

TEST(PostPage, HeaderTextsFollowTheStepAndLanguage) {
  testing::FakeServices fakes;
  // Two languages are used so that a header stuck in one of them would fail.
  for (std::string_view lang : {"en", "uk"}) {
    for (int step = 1; step <= 4; ++step) {
      SCOPED_TRACE(fmt::format("{} {}", lang, step));
      const auto page = main_area(render(fakes, fmt::format("/{}/post.html?step={}", lang, step)));
      EXPECT_EQ(between(page, R"(<p class="text-stone-500 dark:text-stone-400 text-sm md:text-base leading-relaxed max-w-2xl">)", "</p>"),
                tr(lang, fmt::format("post-creation-step-{}-description", step)));
      // Step 1 has no pill, so there is no counter text to compare.
      if (step >= 2) {
        EXPECT_EQ(between(page, kPill, "</span>"),
                  tr(lang, "post-creation-step-counter", {{"current", std::to_string(step)}, {"total", "4"}}));
      }
    }
  }
  // The numbers print as whole numbers, each in Fluent's isolation marks.
  EXPECT_EQ(between(main_area(render(fakes, "/en/post.html?step=2")), kPill, "</span>"),
            "Step \u20682\u2069 / \u20684\u2069");
}

// The fakes hold no session here and step 1 does not ask for post types, so all the islands except
// the settings are null.
TEST(PostPage, MainAreaHoldsTheIslandsTheMarkerAndOneRoot) {
  testing::FakeServices fakes;
  const auto page = main_area(render(fakes, "/en/post.html"));
  // One unbroken string, from the first island to the wizard's root. Nothing may slip in between,
  // not even white space, and the order of the islands is fixed as well.
  const std::string head =
      R"(<script type="application/json" data-zv-island="post-session">null</script>)"
      R"(<script type="application/json" data-zv-island="post-session-id">null</script>)"
      R"(<script type="application/json" data-zv-island="post-location">null</script>)"
      R"(<script type="application/json" data-zv-island="post-settings">{"map_tile_url_template":"/static/map-tile.svg"}</script>)"
      R"(<script type="application/json" data-zv-island="post-types">null</script><!--zv-post-->)"
      R"(<div class="max-w-4xl mx-auto px-4 sm:px-6 lg:px-8 py-6 md:py-10">)";
  EXPECT_TRUE(page.starts_with(head)) << page.substr(0, 400);
  // The layout's root closes the area: the sidebar is its last part, and it is empty.
  EXPECT_TRUE(page.ends_with(
      R"(<div class="md:order-none order-last"><div class="md:sticky md:top-24"></div></div></div></div>)"));
  // The checks above fix how the area starts and ends; this one rules out a second root in the
  // middle.
  EXPECT_EQ(count(page, "<div class=\"max-w-4xl"), 1u);
}

// Compares the complete view of the first step, rendered in Spanish, so an extra attribute, an
// error text or a changed order fails.
TEST(PostPage, StepOneIsTheEmptySearchWithOneDisabledNext) {
  testing::FakeServices fakes;
  const auto page = main_area(render(fakes, "/es/post.html"));
  const auto step = step_view(page);
  EXPECT_EQ(
      step,
      fmt::format(
          R"(<div class="space-y-6"><div><label for="hobby-search" class="block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5">{}</label>)"
          R"(<div class="space-y-3"><div class="relative"><span class="absolute left-3.5 top-1/2 -translate-y-1/2 text-stone-400">)"
          R"(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" class="lucide"><path d="m21 21-4.34-4.34"></path><circle cx="11" cy="11" r="8"></circle></svg>)"
          R"(</span><input id="hobby-search" type="text" dir="auto" placeholder="{}" class="w-full pl-10 pr-4 py-3 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 focus:ring-cyan-500/40 focus:border-cyan-500 transition-all"></div></div></div>)"
          R"(<div class="flex items-center pt-2 justify-end"><button class="px-8 py-3 rounded-xl text-sm font-semibold tracking-wide transition-all bg-stone-200 dark:bg-stone-700 text-stone-400 dark:text-stone-500 cursor-not-allowed" disabled>{}</button></div></div>)",
          tr("es", "hobby-step-label"), tr("es", "hobby-step-search-placeholder"), tr("es", "hobby-step-next")));
  // Counted over the whole main area, so neither a Previous button nor one in the page's header
  // can go unnoticed.
  EXPECT_EQ(count(page, "<button"), 1u);
}

// Renders step 2 with a working service and then with a failing one, and lastly step 3. The fake
// logs its calls, and one capture spans all three renders, so the log shows when the post types
// were asked for.
TEST(PostPage, DescribeStepStartsInTitleModeWithThePostTypes) {
  testing::FakeServices fakes;
  // The second name holds characters that both outputs must treat, each in its own way: the pill
  // shows &lt;&amp;&gt;, while the JSON island escapes just the "<".
  fakes.describe->types = std::vector<sf::PostTypeSummary>{{"lesson", "Lesson"}, {"meet", "Meet <&>"}};
  log::ScopedCapture capture;
  const auto area = main_area(render(fakes, "/en/post.html?step=2"));
  const auto step = step_view(area);
  // The logged argument shows that the list was asked for in the language of the page.
  EXPECT_TRUE(capture.sink().contains(R"(post_types: "en")"));
  // The browser gets the same list, so that it need not ask again.
  EXPECT_EQ(between(area, R"(<script type="application/json" data-zv-island="post-types">)", "</script>"),
            R"([{"code":"lesson","name":"Lesson"},{"code":"meet","name":"Meet \u003c&>"}])");
  // The opening tag of a pill that is not chosen; it is expected twice below, once for each type.
  const std::string unselected = R"(<button type="button" aria-pressed="false" class="px-4 py-2 rounded-full border text-sm font-medium transition-all bg-white dark:bg-stone-900 border-stone-200 dark:border-stone-700 text-stone-600 dark:text-stone-300 hover:border-cyan-400 dark:hover:border-cyan-500 hover:text-stone-800 dark:hover:text-stone-100">)";
  const std::string no_error = "border-stone-200 dark:border-stone-700 focus:border-cyan-500 focus:ring-cyan-500/40";
  // In the form's order: the switch (off), the pills, the title, the description, the tags.
  const std::vector<std::string> parts{
      R"(<div class="space-y-7"><div><div class="flex items-center justify-between gap-4 px-4 py-3.5 bg-stone-50 dark:bg-stone-900/50 border border-stone-200 dark:border-stone-700 rounded-xl"><label for="continue-series" class="flex min-w-0 items-center gap-2.5 cursor-pointer select-none"><span class="shrink-0 text-cyan-500"><svg width="16" height="16")",
      fmt::format(R"(<span class="shrink-0 text-sm font-medium text-stone-800 dark:text-stone-200">{}</span>)", tr("en", "describe-step-series-label")),
      R"(</label><button id="continue-series" type="button" role="switch" aria-checked="false" class="relative w-11 h-6 rounded-full transition-colors flex-shrink-0 bg-stone-300 dark:bg-stone-700"><span class="absolute top-0.5 left-0.5 w-5 h-5 bg-white rounded-full shadow-sm transition-transform translate-x-0"></span></button></div></div>)",
      // The pills are a group of toggle buttons that the label names.
      fmt::format(R"(<div><label id="post-type-label" class="block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5">{}</label><div class="flex flex-wrap gap-2" role="group" aria-labelledby="post-type-label">{}Lesson</button>{}Meet &lt;&amp;&gt;</button></div></div>)",
                  tr("en", "describe-step-post-type-label"), unselected, unselected),
      fmt::format(R"(<input id="post-title" type="text" dir="auto" placeholder="{}" class="w-full px-4 py-3 bg-white dark:bg-stone-900 border rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 transition-all {}"></div>)",
                  tr("en", "describe-step-title-placeholder"), no_error),
      fmt::format(R"(<textarea id="post-description" rows="5" dir="auto" placeholder="{}" class="w-full px-4 py-3 bg-white dark:bg-stone-900 border rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 transition-all resize-none leading-relaxed {}"></textarea></div>)",
                  tr("en", "describe-step-desc-placeholder"), no_error),
      fmt::format(R"(<input type="text" dir="auto" placeholder="{}" class="flex-1 min-w-[10rem] bg-transparent px-1.5 py-1 text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none"></div></div><p class="mt-2 text-xs text-stone-400 dark:text-stone-500">{}</p></div>)",
                  tr("en", "describe-step-tags-placeholder"), tr("en", "describe-step-tags-help")),
      previous_and_disabled_next("en", "describe-step-previous", "describe-step-next"),
  };
  // Each part is searched from the end of the one before, which proves the order without demanding
  // that they touch. Pieces that are not listed, such as the field labels, may stand in between.
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = step.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\nafter " << at << " in\n" << step;
    at = found + part.size();
  }
  // The last part has to reach the end of the view, so nothing may follow the navigation row.
  EXPECT_EQ(at, step.size());
  // No field may come filled in from the server.
  EXPECT_FALSE(step.contains("value="));

  // The service now fails. The page still has to answer with 200, showing the label over an empty
  // group, and the island turns back to null.
  fakes.describe->types = std::unexpected(std::string("Database error"));
  const auto failed = render(fakes, "/en/post.html?step=2");
  EXPECT_TRUE(failed.contains(R"(mb-2.5">Post type</label><div class="flex flex-wrap gap-2" role="group" aria-labelledby="post-type-label"></div></div>)"));
  EXPECT_TRUE(failed.contains(R"(<script type="application/json" data-zv-island="post-types">null</script>)"));
  EXPECT_FALSE(capture.sink().contains(R"(post_types: "uk")"));
  // This render must not ask for the types. The count below therefore stays at 2, one for each of
  // the step 2 renders, with the failed call included.
  render(fakes, "/en/post.html?step=3");
  const auto messages = capture.sink().messages();
  EXPECT_EQ(std::ranges::count_if(messages, [](const std::string& m) { return m.starts_with("post_types:"); }), 2);
}

// Checks the step in pieces: the map box with its tile template, the hint row, the address input
// and the buttons. The template has to come from the assets that render sets up.
TEST(PostPage, LocationStepHasTheMapBoxWithTheTileTemplate) {
  testing::FakeServices fakes;
  const auto step = step_view(main_area(render(fakes, "/es/post.html?step=3")));
  EXPECT_TRUE(step.starts_with(
      R"(<div class="space-y-5"><div class="relative w-full aspect-[16/10] md:aspect-[16/9] rounded-2xl overflow-hidden border border-stone-200 dark:border-stone-700 bg-stone-100 dark:bg-stone-900">)"
      R"(<div style="height: 100%; width: 100%;" data-zv-tile-url="/static/map-tile.svg"></div></div><div><div class="flex items-start justify-between gap-3 mb-2.5">)"))
      << step;
  EXPECT_TRUE(step.contains(fmt::format(
      R"(<p class="text-xs text-stone-500 dark:text-stone-400 leading-relaxed">{}</p><button type="button" class="inline-flex flex-shrink-0 items-center gap-1.5 px-3 py-1.5 rounded-lg text-xs font-medium text-cyan-700 dark:text-cyan-300 bg-cyan-50 dark:bg-cyan-950/40 border border-cyan-200 dark:border-cyan-800 hover:bg-cyan-100 dark:hover:bg-cyan-900/50 transition-colors"><svg width="14" height="14")",
      tr("es", "location-step-description"))));
  EXPECT_TRUE(step.contains(fmt::format(R"(</svg><span>{}</span></button></div><div class="relative">)", tr("es", "location-step-use-current"))));
  // A named combobox, collapsed, and the status line that counts the suggestions.
  EXPECT_TRUE(step.contains(fmt::format(
      R"(<input id="address-search" type="text" dir="auto" role="combobox" aria-autocomplete="list" aria-expanded="false" aria-label="{}" placeholder="{}" class="w-full pl-10 )",
      tr("es", "location-step-address-label"), tr("es", "location-step-input-placeholder"))));
  // The status line directly follows the input inside the search box. The hobby step's box has no
  // such line, because it passes no combobox name.
  EXPECT_TRUE(step.ends_with(R"(transition-all"><p role="status" class="sr-only"></p></div></div>)" +
                             previous_and_disabled_next("es", "location-step-previous", "location-step-next")));
}

// Compares the complete view. Submit is expected disabled and with the sign-in label, as the
// server draws it for every visitor.
TEST(PostPage, ImageStepIsTheDropZoneWithASignedOutSubmit) {
  testing::FakeServices fakes;
  const auto step = step_view(main_area(render(fakes, "/en/post.html?step=4")));
  EXPECT_EQ(
      step,
      fmt::format(
          R"(<div class="space-y-6"><div class="relative w-full aspect-[16/9] rounded-2xl border-2 border-dashed cursor-pointer transition-all flex flex-col items-center justify-center gap-3 border-stone-300 dark:border-stone-600 bg-stone-50 hover:border-cyan-400 hover:bg-stone-100 dark:hover:bg-stone-800 dark:bg-stone-800/50" tabindex="0">)"
          R"(<div class="p-3 rounded-full transition-colors bg-stone-100 dark:bg-stone-700"><span class="text-stone-400 dark:text-stone-500">)"
          R"(<svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" class="lucide"><path d="M12 3v12"></path><path d="m17 8-5-5-5 5"></path><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"></path></svg></span></div>)"
          R"(<div class="text-center"><p class="text-sm font-medium text-stone-600 dark:text-stone-400">{}</p><p class="text-xs text-stone-400 dark:text-stone-500 mt-1">{}</p><p class="text-xs text-stone-400 dark:text-stone-500">{}</p></div>)"
          R"(<input type="file" accept="image/*" class="hidden"></div>{})",
          tr("en", "image-step-drag-n-drop"), tr("en", "image-step-file-types"), tr("en", "image-step-optional"),
          previous_and_disabled_next("en", "image-step-previous", "image-step-login-and-submit")));
}

// The label by busy and signed out; the classes by enabled and busy.
TEST(StepNavigationRow, LabelAndPrimaryClasses) {
  // One state of the row, the message its main button should show, and whether a spinner stands
  // before it.
  struct Case {
    StepNavigation nav;
    std::string_view label_key;
    bool spinner;
  };
  // Busy wins over signed out, as the first case shows with both set. A state without a key of its
  // own falls back to next_key, though a busy button still gets its spinner. A key whose state is
  // off has no effect, as in the "hobby-step-next" case.
  const Case cases[] = {
      {{.enabled = true, .next_key = "image-step-submit", .busy = true, .busy_key = "image-step-submitting",
        .signed_out = true, .signed_out_key = "image-step-login-and-submit", .show_previous = true},
       "image-step-submitting", true},
      {{.enabled = true, .next_key = "image-step-submit", .busy = true}, "image-step-submit", true},
      {{.enabled = false, .next_key = "image-step-submit", .signed_out = true}, "image-step-submit", false},
      {{.enabled = false, .next_key = "image-step-submit", .signed_out = true,
        .signed_out_key = "image-step-login-and-submit"},
       "image-step-login-and-submit", false},
      {{.enabled = true, .next_key = "hobby-step-next", .busy_key = "image-step-submitting",
        .signed_out_key = "image-step-login-and-submit"},
       "hobby-step-next", false},
      {{.enabled = true, .next_key = "describe-step-next", .show_previous = true}, "describe-step-next", false},
  };
  const auto state = testing::FakeServices{}.app_state();
  const ShellAssets assets;
  http::Request request(http::Method::get, "/en/post.html");
  // The row needs a context only for its translations, so one is built directly and no page is
  // rendered.
  const PageContext context(request, state, assets);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label_key);
    const auto row = html::render([&](html::Writer& w) { step_navigation(w, context, c.nav); }).release();
    std::smatch primary;
    // Only the main button starts with px-8, so Previous, with px-6, cannot match. The groups are
    // the class list, the optional disabled attribute and the content. The literal uses the
    // delimiter "re" because the pattern itself contains a parenthesis followed by a quote, which
    // would end a plain raw string. The assertion stops the test on a mismatch, since the groups
    // are read next.
    ASSERT_TRUE(std::regex_search(row, primary, std::regex(R"re(<button class="(px-8 [^"]*)"( disabled)?>(.*)</button></div>$)re")));
    // The class list is compared as text, so its order counts: the common classes, then the layout
    // for a busy button, then the colours for enabled or disabled.
    std::string want = "px-8 py-3 rounded-xl text-sm font-semibold tracking-wide transition-all";
    if (c.nav.busy) want += " flex items-center gap-2";
    want += c.nav.enabled ? " bg-cyan-500 hover:bg-cyan-600 text-white shadow-lg shadow-cyan-500/25 hover:shadow-cyan-500/35 active:scale-[0.98]"
                          : " bg-stone-200 dark:bg-stone-700 text-stone-400 dark:text-stone-500 cursor-not-allowed";
    EXPECT_EQ(primary[1], want);
    // The attribute and the colours must agree: a button that looks disabled has to be disabled.
    EXPECT_EQ(primary[2].matched, !c.nav.enabled);
    EXPECT_EQ(primary[3].str().starts_with(R"(<span class="animate-spin"><svg width="16" height="16")"), c.spinner);
    // Checked at the end of the content because a spinner, if there is one, comes before the
    // label.
    EXPECT_TRUE(primary[3].str().ends_with(tr("en", c.label_key)));
    // With Previous the row spreads its two buttons apart; without it the single button goes to
    // the right. The two checks are each other's opposite, so each case tests both layouts.
    EXPECT_EQ(row.starts_with(R"(<div class="flex items-center pt-2 justify-between"><button class="px-6 )"), c.nav.show_previous);
    EXPECT_EQ(row.starts_with(R"(<div class="flex items-center pt-2 justify-end"><button class="px-8 )"), !c.nav.show_previous);
  }
}

// The handed-over session: none, the own hobby (no lookup), an existing hobby with its name
// (escaped for the script element), a location, a published session, and failing services.
TEST(PostPage, SessionHandover) {
  const StepSession own{OwnHobby{"Knitting", "en"}, std::nullopt, std::nullopt};
  // The longitude of -0.0 is chosen on purpose: its sign has to survive in both places where the
  // JSON carries it.
  const StepSession existing{HobbyId{std::string(kChess)}, std::nullopt,
                             LocationStep{{52.52, -0.0}, "DE", std::nullopt, "Berlin"}};
  // The fake service has no hobby under this id, so the lookup is made but finds nothing.
  const StepSession unknown{HobbyId{"99999999-9999-4999-8999-999999999999"}, std::nullopt, std::nullopt};
  // The stored value has three outcomes: an error, no session, or a session. The number of hobby
  // lookups is checked as well, so that a needless call is noticed.
  struct Case {
    std::string_view name;
    std::expected<std::optional<sf::WizardSession>, std::string> stored;
    std::string_view want;
    int hobby_lookups;
    std::string_view target = "/en/post.html";
  };
  // The published case asks for step 4, because on step 1 the page would start a new post and hand
  // over null. A hobby that is gone keeps its id in the session, with null in the second place.
  // When the session service fails there is no id to look up, so no hobby call is made.
  const Case cases[] = {
      {"none", std::optional<sf::WizardSession>{}, "null", 0},
      {"own hobby", std::optional<sf::WizardSession>(own),
       R"([{"hobby":{"OwnHobby":{"hobby":"Knitting","language_code":"en"}},"describe":null,"location":null},null,null])", 0},
      {"published", std::optional<sf::WizardSession>(sf::PublishedSession{own}),
       R"({"Published":[{"hobby":{"OwnHobby":{"hobby":"Knitting","language_code":"en"}},"describe":null,"location":null},null,null]})", 0,
       "/en/post.html?step=4"},
      {"existing hobby with a location", std::optional<sf::WizardSession>(existing),
       R"([{"hobby":{"HobbyId":"11111111-1111-4111-8111-111111111111"},"describe":null,"location":{"coordinates":{"latitude":52.52,"longitude":-0.0},"country_code":"DE","region":null,"city":"Berlin"}},{"id":"11111111-1111-4111-8111-111111111111","name":"Ch\u003cb>ess\u003c/b> & \"co\" \u003c/script>\u2028"},{"point":{"lat":52.52,"lng":-0.0},"address":""}])",
       1},
      {"hobby that is gone", std::optional<sf::WizardSession>(unknown),
       R"([{"hobby":{"HobbyId":"99999999-9999-4999-8999-999999999999"},"describe":null,"location":null},null,null])", 1},
      {"session service fails", std::unexpected(std::string("Database error: broken")), "null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so the lookup counter starts from zero.
    testing::FakeServices fakes;
    fakes.sessions->stored = c.stored;
    // The name combines what could break the island: tags, quotes, a closing script tag and the
    // line separator U+2028, given here as its three UTF-8 bytes.
    fakes.hobbies->hobbies = {{std::string(kChess), "Ch<b>ess</b> & \"co\" </script>\xE2\x80\xA8"}};
    const auto page = main_area(render(fakes, std::string(c.target)));
    // The cut ends at the first closing script tag. If the one in the hobby's name were written
    // unescaped, the island would be cut short and the comparison would fail.
    EXPECT_EQ(between(page, R"(<script type="application/json" data-zv-island="post-session">)", "</script>"), c.want);
    EXPECT_EQ(fakes.hobbies->gets, c.hobby_lookups);
    // The stored answers do not move the visitor on: without a step in the address the page opens
    // at the first one, also when the session service fails.
    if (c.target == "/en/post.html") EXPECT_EQ(between(page, kH1, "</h1>"), tr("en", "post-creation-step-1-title"));
  }
}

}  // namespace
}  // namespace zv::front::post
