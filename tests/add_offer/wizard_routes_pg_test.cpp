// The classic wizard through the real "Server": its pages, its step posts with htmx headers
// and multipart bodies, the session cookie, what the session table holds after each step, and
// the entry redirects of located visitors and location pages.

#include "lib/html/escape.hpp"
#include "lib/log/log.hpp"
#include "src/add_offer/step_logic.hpp"
#include "src/core/page_url/location.hpp"
#include "tests/add_offer/multipart_body.hpp"
#include "tests/support/wizard_site.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace zv {
namespace {

using testing::kChessId;

using add_offer::testing::multipart;
using add_offer::testing::Part;

// Builds the quoted literal a page should contain, using the same escaping function for every
// expectation, so tests can write the plain text.
std::string js_literal(std::string_view text) {
  std::string out = "'";
  html::escape_js_string(text, out);
  return out + "'";
}

// The HTML text form of a string, for finding a name in the page as text and not as markup.
std::string escaped(std::string_view text) {
  std::string out;
  html::escape_html(text, out);
  return out;
}

bool contains(const std::string& body, std::string_view part) { return body.find(part) != std::string::npos; }

// Collects every Set-Cookie header, whatever its case, so a test can tell no cookie, one cookie
// and a duplicate apart. The length check matches the ten characters of the name.
std::vector<std::string> set_cookies(const http_client::Response& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers)
    if (h.name.size() == 10 && strcasecmp(h.name.c_str(), "set-cookie") == 0) out.push_back(h.value);
  return out;
}

// Sends real requests to the server that WizardSite provides and checks three things: the
// response, the cookies and the stored session. Without a database site_ stays null and the test
// is skipped.
class WizardRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = testing::WizardSite::create();
    if (!site_) GTEST_SKIP() << "ZV_PG_HOST is not set";
  }

  // Marked as an htmx request by default, because the step routes refuse a post without that
  // header. The cookie argument is the bare session id.
  http_client::Response post(std::string path, const std::vector<Part>& parts, std::optional<std::string> cookie,
                             bool htmx = true) {
    http_client::Headers headers{{"Content-Type", add_offer::testing::kMultipartType}};
    if (htmx) headers.push_back({"HX-Request", "true"});
    if (cookie) headers.push_back({"Cookie", "aos=" + *cookie});
    return site_->server().send("POST", std::move(path), std::move(headers), multipart(parts));
  }
  // The defaults are the reverse of those in post: a plain page load without a session. With htmx
  // set, the answer is the fragment of one step.
  http_client::Response get(std::string path, std::optional<std::string> cookie = {}, bool htmx = false,
                            http_client::Headers headers = {}) {
    if (htmx) headers.push_back({"HX-Request", "true"});
    if (cookie) headers.push_back({"Cookie", "aos=" + *cookie});
    return site_->server().get(std::move(path), std::move(headers));
  }
  std::optional<StepSession> stored(const std::string& id) { return site_->stored(id); }

  std::unique_ptr<testing::WizardSite> site_;
};

// One session is carried through all steps, so each block relies on what the ones before it
// stored. Pages are fetched again after a post to show that the saved answer returns in the form.
TEST_F(WizardRoutes, AWalkThroughStepsOneToThreeKeepsTheCleanedAnswers) {
  const std::string page = "/en/add-offer.html";
  auto first = get(page);
  ASSERT_EQ(first.status, 200);
  const std::string& html = first.body;
  // Merely opening the wizard hands out no cookie; the session starts with the first accepted
  // step.
  EXPECT_TRUE(set_cookies(first).empty());
  EXPECT_TRUE(contains(html, "<title>Add offer and find a zelvora in your area</title>"));
  EXPECT_TRUE(contains(html, "window.selected_hobby_id = null;\nwindow.selected_custom_hobby_name = '';\n"
                             "window.min_hobby_length = 3;\nwindow.initialLatitude = '';\nwindow.initialLongitude = '';\n"
                             "window.initialCoordinatesExist = false;</script></div>"));
  EXPECT_TRUE(contains(html, R"~(placeholder="TYPE A FEW CHARACTERS TO START SEARCHING")~"));
  // The two escapes are the invisible Unicode isolates around the inserted number. They are part
  // of the text, so an expectation without them would not match.
  EXPECT_TRUE(contains(html, "placeholder=\"HOBBY TO ADD, MINIMUM \u20683\u2069 SYMBOLS REQUIRED\""));
  EXPECT_TRUE(contains(html, R"~(<form hx-post="/en/add-offer.html?step=step1")~"));
  {
    // The map step without a session: no point is set, and both log lines say so.
    log::ScopedCapture capture("info");
    auto map = get(page + "?step=step3", std::nullopt, true);
    EXPECT_EQ(map.status, 200);
    // The search includes the equals sign to look for an assignment, not for a script that merely
    // reads the variable.
    EXPECT_FALSE(contains(map.body, "window.initialLatitude = "));
    const auto messages = capture.sink().messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Existing session exists: false"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Existing session3data exists: false"), messages.end());
    // Asking for a later step without a session must not create one as a side effect.
    EXPECT_EQ(site_->db().scalar("SELECT count(*) FROM add_offer_sessions"), "0");
  }
  EXPECT_TRUE(contains(html, R"~(<link rel="stylesheet" href="/static/vendor/leaflet/leaflet.css"><script src="/static/vendor/leaflet/leaflet.js"></script>)~"));
  EXPECT_TRUE(contains(html, R"~(<script src="/static/vendor/cropperjs/cropper.min.js"></script>)~"));
  // Both hobbies are popular here; the hostile name is text.
  EXPECT_TRUE(contains(html, R"~(" class="capitalize py-2">Chess</a>)~"));
  // The escaped name has to be there and the raw one absent. The first check alone would pass if
  // the page also printed the raw name elsewhere.
  EXPECT_TRUE(contains(html, "\" class=\"capitalize py-2\">" + escaped(testing::kHostileHobbyName) + "</a>"));
  EXPECT_FALSE(contains(html, testing::kHostileHobbyName));

  // Step 1: an own hobby with markup; the answer is the describe step and the cookie.
  const std::string own = " <i>Tea</i> & \"cakes\" <script>x</script></script> ";
  // An empty hobby_id next to a filled own_hobby selects the own name. No cookie is sent, so the
  // server has to create the session.
  auto step1 = post(page + "?step=step1", {{"hobby_id", ""}, {"own_hobby", own}}, std::nullopt);
  ASSERT_EQ(step1.status, 200) << step1.body;
  const auto cookies = set_cookies(step1);
  ASSERT_EQ(cookies.size(), 1u);
  std::smatch m;
  // The pattern demands a version 4 UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b. The age of 1800 seconds is thirty minutes, and the captured group is the id used from
  // here on.
  static const std::regex kCookie("aos=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}); HttpOnly; "
                                  "SameSite=Strict; Path=/; Max-Age=1800");
  ASSERT_TRUE(std::regex_match(cookies[0], m, kCookie)) << cookies[0];
  const std::string id = m[1];
  // The expected value comes from the cleaning function itself and is then compared with a
  // literal, so a change in that function fails here instead of shifting both sides unnoticed.
  const std::string own_clean = add_offer::normalise_user_text(own);
  // Trimmed before the script is taken out, so the blank before it stays.
  EXPECT_EQ(own_clean, "<i>Tea</i> &amp; \"cakes\" ");
  EXPECT_EQ(stored(id), (StepSession{OwnHobby{own_clean, "en"}, std::nullopt, std::nullopt}));
  EXPECT_TRUE(step1.body.starts_with(R"~(<div id="add-offer-step-content" hx-swap-oob="true"><div class="offer-details px-10" x-data="titleDesc()">)~"));
  EXPECT_TRUE(contains(step1.body, R"~(<select id="post_type" name="post_type" class="w-full p-2 border border-gray-300 rounded-lg"><option value="lesson">Lesson</option><option value="meeting">Meeting</option></select>)~"))
      << step1.body;
  EXPECT_TRUE(contains(step1.body, "placeholder=\"MINIMUM \u20685\u2069 SYMBOLS REQUIRED\""));
  // Both initial values are empty because step 2 has not been saved yet. The two minimums are the
  // limits the step logic enforces, so browser and server agree.
  EXPECT_TRUE(contains(step1.body, "window.initialTitle = '';\nwindow.initialDescription = '';\n"
                                   "window.minTitleLength = 5;\nwindow.minDescriptionLength = 10;</script>"));

  // Reloaded, the page opens in own-hobby mode with the text of the stored name as a script
  // literal: the field shows "&", not "&amp;".
  const std::string own_shown = "<i>Tea</i> & \"cakes\" ";
  auto again = get(page, id);
  EXPECT_TRUE(contains(again.body, "window.selected_custom_hobby_name = " + js_literal(own_shown) + ";")) << again.body;
  // The same step as an htmx fragment: no document around it, but the same two script variables at
  // its end, since the swapped-in form needs them as well.
  auto fragment = get(page + "?step=step1", id, true);
  EXPECT_FALSE(contains(fragment.body, "<!DOCTYPE"));
  EXPECT_TRUE(contains(fragment.body, R"~(class="capitalize p-2 rounded-lg bg-gray-300 text-gray-200 text-sm")~"));
  EXPECT_TRUE(fragment.body.ends_with("window.selected_hobby_id = null;\nwindow.selected_custom_hobby_name = " +
                                      js_literal(own_shown) + ";\n</script></div>"));

  // Step 2 with a hostile title: stored cleaned, shown back as a script literal.
  const std::string title = "<b onclick=\"x()\">Chess</b> & \"co\" </script><script>alert(1)</script>";
  auto step2 = post(page + "?step=step2",
                    {{"title", title}, {"offer", "Weekly games in the park."}, {"post_type", "meeting"}}, id);
  ASSERT_EQ(step2.status, 200) << step2.body;
  // The request already named a valid session, so no new cookie is issued.
  EXPECT_TRUE(set_cookies(step2).empty());
  EXPECT_TRUE(contains(step2.body, R"~(<div class="offer-geo px-10" x-data="mapComponent()">)~"));
  EXPECT_TRUE(contains(step2.body, "<script>window.mapTileUrl = '/static/map-tile.svg';"));
  EXPECT_FALSE(contains(step2.body, "window.initialLatitude = "));
  const std::string title_clean = add_offer::normalise_user_text(title);
  // The script is removed with its content and the handler attribute is dropped, while the quotes
  // stay and the ampersand becomes an entity. The blank before the script remains, as in the hobby
  // name.
  EXPECT_EQ(title_clean, "<b>Chess</b> &amp; \"co\" ");
  EXPECT_EQ(stored(id)->describe, (DescribeStep{Title{title_clean}, "Weekly games in the park.", "meeting", {}}));
  auto describe = get(page + "?step=step2", id, true);
  // The field gets the decoded text: the stored entity is turned back into a plain ampersand and
  // then escaped for the script. Otherwise each save and reload would add another layer of
  // entities.
  EXPECT_TRUE(contains(describe.body, "window.initialTitle = " + js_literal("<b>Chess</b> & \"co\" ") + ";"));
  EXPECT_TRUE(contains(describe.body, R"~(<option value="meeting" selected="">Meeting</option>)~"));

  // Step 3 with the point; a later GET shows it on the map.
  auto step3 = post(page + "?step=step3", {{"selected_location", "52.52,13.405"}}, id);
  ASSERT_EQ(step3.status, 200) << step3.body;
  EXPECT_TRUE(contains(step3.body, R"~(x-data="imageUploadHandler()")~"));
  EXPECT_TRUE(contains(step3.body, "window.imageUploadHandler = function"));
  // City, region and country are not in the form; they come from the geocoder's answer for the
  // posted point.
  EXPECT_EQ(stored(id)->location, (LocationStep{{52.52, 13.405}, "de", "Mitte", "Berlin"}));
  EXPECT_EQ(site_->db().scalar("SELECT count(*) FROM country WHERE code = 'de'"), "1");
  auto location = get(page + "?step=step3", id, true);
  EXPECT_TRUE(contains(location.body, "window.initialLatitude = '52.52';\nwindow.initialLongitude = '13.405';\n"
                                      "window.initialCoordinatesExist = true;"));
  // A GET for step4 is refused even though this session has steps 1 to 3 stored.
  EXPECT_EQ(get(page + "?step=step4", id, true).status, 400);

  // Back at step 1 with a catalogue hobby: the row is preselected, the rest stays.
  ASSERT_EQ(post(page + "?step=step1", {{"hobby_id", std::string(kChessId)}, {"own_hobby", ""}}, id).status, 200);
  EXPECT_EQ(stored(id)->hobby, (HobbyChoice{HobbyId{std::string(kChessId)}}));
  EXPECT_TRUE(stored(id)->location);
  auto chosen = get(page, id);
  EXPECT_TRUE(contains(chosen.body, fmt::format("window.selected_hobby_id = '{}';", kChessId)));
  EXPECT_TRUE(contains(chosen.body, fmt::format(R"~(x-data="{{ id: '{}' }}">Chess</span>)~", kChessId)));
  // The session stores the hobby's id and not its name, so the Spanish page shows the same choice
  // in its own language.
  EXPECT_TRUE(contains(get("/es/add-offer.html", id).body, ">Ajedrez</span>"));
  // Each page above showed the session: a Back must not be served a stored copy of one.
  for (const auto* shown : {&again, &fragment, &describe, &location, &chosen}) {
    EXPECT_EQ(shown->header("cache-control").value_or(""), "no-store");
  }
}

// Gathers what the routes turn away, first without a session and then with one, and checks that
// nothing was written in either case.
TEST_F(WizardRoutes, RefusalsThroughTheRoutes) {
  const std::string page = "/en/add-offer.html";
  const std::vector<Part> valid = {{"hobby_id", ""}, {"own_hobby", "Chess"}};
  // The body is valid and only the htmx header is missing, so the 403 is due to that alone.
  auto plain = post(page + "?step=step1", valid, std::nullopt, false);
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "");
  // A missing step, one in the wrong case and an unknown one are all refused: the step name is
  // matched exactly.
  for (const std::string query : {"", "?step=Step1", "?step=step5"}) {
    auto r = post(page + query, valid, std::nullopt);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, "") << query;
  }
  // A body over the 2 MiB default limit cannot be read.
  auto large = post(page + "?step=step1", {{"hobby_id", ""}, {"own_hobby", std::string(2 * 1024 * 1024, 'a')}},
                    std::nullopt);
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, "");
  // Counts over all the refusals so far: none of them may leave a session behind.
  EXPECT_EQ(site_->db().scalar("SELECT count(*) FROM add_offer_sessions"), "0");

  // The location paths take the same posts; the claims layer runs on them.
  auto located = post("/en/de/city/berlin/add-offer.html?step=step1", valid, std::nullopt);
  ASSERT_EQ(located.status, 200);
  const std::string cookie = set_cookies(located).at(0);
  // Skips the four characters of "aos=" and takes the 36 of the UUID; the cookie's attributes
  // follow after that.
  const std::string id = cookie.substr(4, 36);
  // Title, offer and post type are valid, so the parent id decides. No user is signed in, hence
  // the request for a login and not a complaint about the parent.
  auto series = post("/en/de/berlin-region/berlin/add-offer.html?step=step2",
                     {{"title", "Hello"}, {"offer", "Long enough text"}, {"post_type", "lesson"},
                      {"parent_listing_id", "55555555-5555-4555-8555-555555555555"}},
                     id);
  EXPECT_EQ(series.status, 422);
  EXPECT_EQ(series.body, "Sign in to continue a series");
  // A latitude of 91 is outside the range, which ends at 90, so the step is refused as bad input.
  EXPECT_EQ(post("/en/de/region/be/add-offer.html?step=step3", {{"selected_location", "91,10"}}, id).status, 400);
  EXPECT_EQ(stored(id)->describe, std::nullopt);
  EXPECT_EQ(site_->server().send("DELETE", page).status, 405);
}

// The redirect target found first is reused below: its location value is kept while the path or
// the value is varied, which shows that a location page needs both to agree.
TEST_F(WizardRoutes, LocatedVisitorsAndLocationPages) {
  // A visitor placed in Mountain View goes to that place's page, which renders the wizard there.
  auto entry = get("/en/add-offer.html", {}, false, {{"X-Forwarded-For", "8.8.8.8"}});
  ASSERT_EQ(entry.status, 303);
  const std::string target(entry.header("location").value_or(""));
  // Only the beginning is compared, because the value after the equals sign is encoded. ASSERT is
  // needed since the rest of the test takes this target apart.
  ASSERT_TRUE(target.starts_with("/en/united-states-of-america/california/mountain-view/add-offer.html?location="))
      << target;
  auto placed = get(target);
  ASSERT_EQ(placed.status, 200) << placed.body;
  EXPECT_EQ(placed.header("cache-control").value_or(""), "no-store");
  EXPECT_TRUE(contains(placed.body,
                       "<title>Add offer and find a zelvora in United States of America, Mountain View, California</title>"));
  EXPECT_TRUE(contains(placed.body, "window.initialLatitude = '37.40599';\nwindow.initialLongitude = '-122.078514';\n"
                                    "window.initialCoordinatesExist = true;"));
  // A place without region and city has no page: the plain wizard.
  auto unplaced = get("/en/add-offer.html", {}, false, {{"X-Forwarded-For", "100.0.0.1"}});
  EXPECT_EQ(unplaced.status, 200);
  // The answer is the wizard itself with no point set, not a redirect.
  EXPECT_TRUE(contains(unplaced.body, "window.initialCoordinatesExist = false;"));

  // query keeps the question mark so it can be appended to a path; value is what follows
  // "?location=" and can be altered separately.
  const std::string query = target.substr(target.find('?'));
  const std::string value = query.substr(std::string_view("?location=").size());
  struct Case {
    std::string path;
    int status;
  };
  // Only the first path fits its location value, and an extra step parameter does no harm. The
  // others name a different city, use the form for a place without a region, or have the value
  // missing, lengthened or replaced.
  const std::vector<Case> cases = {
      {"/en/united-states-of-america/california/mountain-view/add-offer.html" + query + "&step=step2", 200},
      {"/en/united-states-of-america/california/palo-alto/add-offer.html" + query, 303},
      {"/en/united-states-of-america/city/mountain-view/add-offer.html" + query, 303},
      {"/en/united-states-of-america/california/mountain-view/add-offer.html", 303},
      {"/en/united-states-of-america/california/mountain-view/add-offer.html?location=" + value + "=", 303},
      {"/en/united-states-of-america/california/mountain-view/add-offer.html?location=e30", 303},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // A mismatch leads to the start page of the language and not to the plain wizard.
    if (c.status == 303) EXPECT_EQ(r.header("location").value_or(""), "/en") << c.path;
  }
  // The region page of a place without a city.
  page_url::Location tokyo{"Japan", std::nullopt, "Tokyo", {139.69f, 35.69f}};
  // The coordinates of this type are longitude first, the opposite of the "52.52,13.405" order in
  // the form field; the check of the latitude below would catch a swap.
  const auto tokyo_url = *page_url::add_offer_url_for_location(tokyo, "es");
  EXPECT_TRUE(tokyo_url.starts_with("/es/japan/region/tokyo/add-offer.html?location=")) << tokyo_url;
  auto region = get(tokyo_url);
  EXPECT_EQ(region.status, 200);
  // The coordinates are floats here, and the page must print 35.69 without the extra digits that
  // widening to double would show.
  EXPECT_TRUE(contains(region.body, "window.initialLatitude = '35.69';"));
}

}  // namespace
}  // namespace zv
