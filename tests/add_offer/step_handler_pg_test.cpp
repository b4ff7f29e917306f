// The classic wizard's step posts of steps 1 to 3 against PostgreSQL and a loopback geocoder.

#include "src/add_offer/step_handler.hpp"

#include "src/auth/layers.hpp"
#include "src/core/html_page/html_page.hpp"
#include "src/core/request_context/layers.hpp"
#include "tests/add_offer/multipart_body.hpp"
#include "tests/add_offer/wizard_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zv::add_offer {
namespace {

using http_client::testing::Reply;
using namespace testing;

// The defaults describe a signed-out htmx post to step 1 without a cookie, so a test names only
// what differs. Designated initialisers must follow the order of these fields.
struct Sent {
  std::string step = "step1";
  std::vector<Part> parts;
  std::optional<std::string> cookie;
  bool htmx = true;
  std::optional<auth::UserClaims> claims;
  // The boundary has to be the one multipart() writes into the body.
  std::string content_type = "multipart/form-data; boundary=B";
};

// Set-Cookie may occur more than once in a response, so the whole range is collected. An empty
// result lets a test assert that no cookie was sent.
std::vector<std::string> set_cookies(const http::Response& response) {
  std::vector<std::string> out;
  auto [first, last] = response.base().equal_range(http::Field::set_cookie);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

class StepHandlerPg : public WizardPgFixture {
 protected:
  void SetUp() override {
    WizardPgFixture::SetUp();
    // A skip inside the base SetUp only leaves that function. Without this check the handler would
    // be built from fixture members that may not be set.
    if (IsSkipped()) return;
    auto config = std::make_shared<config::AppConfig>();
    // 60 minutes become the Max-Age=3600 that the cookie checks below expect.
    config->add_offer_session_config.ttl_minutes = 60;
    // The operands are doubles because the integer division 16 / 9 would give 1.
    config->asset_config.aspect_ratio = 16.0 / 9.0;
    // The pages' fragments are not under test here: these stand-ins show what they were given.
    StepFragments fragments{
        [](const localization::FluentTranslator&, std::string_view page,
           const std::optional<DescribeStep>& d) -> boost::asio::awaitable<http::Response> {
          // get_if yields null when the step continues a series instead of holding a title, so "-"
          // stands for that case as well as for no description.
          const auto* title = d ? std::get_if<Title>(&d->title_or_parent) : nullptr;
          co_return html_page_response(fmt::format("describe {} {}", page, title ? title->value : "-"));
        },
        [](const localization::FluentTranslator&, std::string_view page, const std::optional<LocationStep>& l) {
          return html_page_response(fmt::format("location {} {}", page, l ? "stored" : "-"));
        }};
    handler_ = add_offer_step_post(StepHandlerDeps{config, sessions_, hobbies_, listings_, post_types_, countries_,
                                                   geocoder_, users_, std::move(fragments), {}});
    translator_ = *localization::FluentTranslator::create("en");
  }

  http::Response post(Sent sent) {
    // An empty step leaves out the query altogether, which makes it the case of a missing
    // parameter, not of an empty one.
    http::Request request(http::Method::post, "/en/add-offer.html" + (sent.step.empty() ? "" : "?step=" + sent.step),
                          multipart(sent.parts));
    request.set_header("content-type", sent.content_type);
    if (sent.cookie) request.set_header("cookie", "aos=" + *sent.cookie);
    // The handler is called directly with nothing in front of it, so the request extensions are
    // filled by hand. Signed out is an OptionalUserClaims holding nullopt, not an absent
    // extension.
    request.extensions().insert(translator_);
    request.extensions().insert(request_context::HtmxRequestInfo{sent.htmx});
    request.extensions().insert(auth::OptionalUserClaims{sent.claims});
    return run(handler_(request));
  }
  // A result equal to the key is taken as a missing message and fails the test. Otherwise handler
  // and test could both fall back to the key and agree on a text that does not exist.
  std::string t(std::string_view key) const {
    std::string text = translator_->translate(key);
    EXPECT_NE(text, key);
    return text;
  }
  // Builds the expected text of a length refusal: min("hobby-name", 3) is the translated label, a
  // colon and the min-symbols message with count 3.
  std::string min(std::string_view label, int count) const {
    return fmt::format("{}: {}", t(label), translator_->translate_with_args("min-symbols", fmt::format("count:{}", count)));
  }
  // Step 1 with an own hobby, returning the new session id from the cookie.
  std::string start_session() {
    auto response = post({.parts = {{"hobby_id", ""}, {"own_hobby", "Chess"}}});
    EXPECT_EQ(response.result_int(), 200);
    std::smatch m;
    // The match results point into the cookie string, so the vector needs a name and must outlive
    // the return below.
    const auto cookies = set_cookies(response);
    EXPECT_EQ(cookies.size(), 1u);
    static const std::regex kCookie("aos=([0-9a-f-]{36}); HttpOnly; SameSite=Strict; Path=/; Max-Age=3600");
    // regex_match has to cover the whole value, so an added, missing or reordered attribute fails
    // here. After a mismatch m is empty and the function returns an empty id.
    EXPECT_TRUE(!cookies.empty() && std::regex_match(cookies[0], m, kCookie)) << (cookies.empty() ? "" : cookies[0]);
    return m.size() > 1 ? m[1].str() : "";
  }

  http::Handler handler_;
  localization::FluentTranslatorPtr translator_;
};

TEST_F(StepHandlerPg, RefusesWhatIsNoHtmxStepPost) {
  // These parts are accepted as they are, so each refusal below comes from the one thing changed
  // in the request.
  const std::vector<Part> valid = {{"hobby_id", ""}, {"own_hobby", "Chess"}};
  EXPECT_EQ(post({.parts = valid, .htmx = false}).result_int(), 403);
  // The step name is matched exactly: a capital letter or a trailing blank is refused just like an
  // unknown step.
  for (const char* step : {"", "Step1", "step5", "step1 "})
    EXPECT_EQ(post({.step = step, .parts = valid}).result_int(), 400) << step;
  EXPECT_EQ(post({.parts = valid, .content_type = "application/x-www-form-urlencoded"}).result_int(), 400);
  // The header announces a boundary that the body never uses, so the body cannot be parsed as
  // multipart.
  auto broken = post({.parts = valid, .content_type = "multipart/form-data; boundary=Other"});
  EXPECT_EQ(broken.result_int(), 400);
  EXPECT_TRUE(broken.body().empty());
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM add_offer_sessions"), "0");
}

TEST_F(StepHandlerPg, WalksStepsOneToThree) {
  const std::string id = start_session();
  EXPECT_EQ(stored(id)->hobby, (HobbyChoice{OwnHobby{"Chess", "en"}}));

  // The values show the cleaning: outer blanks are trimmed, the onclick attribute is dropped while
  // the b element stays, & is escaped, and a script element goes together with its content. A
  // blank parent counts as none and unknown fields are ignored.
  auto step2 = post({.step = "step2",
                     .parts = {{"title", " <b onclick=x>Hello</b> & more "}, {"offer", "<script>x</script>Long enough text"},
                               {"post_type", " lesson "}, {"parent_listing_id", "  "}, {"extra", "ignored"}},
                     .cookie = id});
  EXPECT_EQ(step2.result_int(), 200);
  EXPECT_EQ(step2.body(), "location /en/add-offer.html -");
  EXPECT_TRUE(set_cookies(step2).empty());
  EXPECT_EQ(stored(id)->describe,
            (DescribeStep{Title{"<b>Hello</b> &amp; more"}, "Long enough text", "lesson", {}}));

  // Back to step 1 with a catalogue hobby: the same session, and the stored description is handed on.
  auto again = post({.parts = {{"hobby_id", kHobby}, {"own_hobby", " "}}, .cookie = id});
  EXPECT_EQ(again.body(), "describe /en/add-offer.html <b>Hello</b> &amp; more");
  // Step 1 sends the cookie again under the same id with the full Max-Age, whereas steps 2 and 3
  // send none.
  EXPECT_EQ(set_cookies(again), std::vector<std::string>{"aos=" + id + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=3600"});
  EXPECT_EQ(stored(id)->hobby, (HobbyChoice{HobbyId{kHobby}}));

  // The form carries only latitude and longitude, in that order. The country code and the city
  // stored with them are looked up on the server.
  auto step3 = post({.step = "step3", .parts = {{"selected_location", " 52.52,13.405 "}}, .cookie = id});
  EXPECT_EQ(step3.result_int(), 200);
  EXPECT_TRUE(set_cookies(step3).empty());
  EXPECT_EQ(stored(id)->location, (LocationStep{{52.52, 13.405}, "de", std::nullopt, "Berlin"}));
  const std::string& html = step3.body();
  EXPECT_NE(html.find(R"(<form hx-post="/en/add-offer.html?step=step4")"), std::string::npos);
  EXPECT_NE(html.find(R"(hx-get="/en/add-offer.html?step=step3")"), std::string::npos);
  // These are the digits of 16.0 / 9.0 as a double, so the ratio must reach the script without
  // being rounded.
  EXPECT_NE(html.find("<script>window.offerImageAspectRatio = 1.7777777777777777;</script></div>"), std::string::npos);
  // Only what Chromium can show for the crop editor.
  EXPECT_NE(html.find(R"(accept="image/png, image/jpeg, image/webp")"), std::string::npos);
  EXPECT_NE(html.find(t("add-image-to-offer")), std::string::npos);
  // With hx-swap-oob htmx replaces the page element of this id, whatever the target of the request
  // was.
  EXPECT_TRUE(html.starts_with(R"(<div id="add-offer-step-content" hx-swap-oob="true">)"));
}

TEST_F(StepHandlerPg, AnswersEveryRefusalOfStepOne) {
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string body;
  };
  // Both fields must be present and exactly one filled. Blank is wider than ASCII space, as the
  // multi-byte own_hobby value shows. Length is measured after sanitising: the script case leaves
  // nothing of its name and fails the minimum of 3, as the two letters of "ab" do.
  const std::vector<Case> cases = {
      {"only own_hobby", {{"own_hobby", "Chess"}}, t("error-incorrect-data-refresh")},
      {"only hobby_id", {{"hobby_id", kHobby}}, t("error-incorrect-data-refresh")},
      {"both filled", {{"hobby_id", kHobby}, {"own_hobby", "Chess"}}, t("error-incorrect-data-refresh")},
      {"both blank", {{"hobby_id", " "}, {"own_hobby", "\xe3\x80\x80"}}, t("error-incorrect-data-refresh")},
      {"no uuid", {{"hobby_id", "chess"}, {"own_hobby", ""}}, t("error-incorrect-data-refresh")},
      {"unknown hobby", {{"hobby_id", kNoSuchId}, {"own_hobby", ""}}, t("error-hobby-not-found-refresh")},
      {"short name", {{"hobby_id", ""}, {"own_hobby", "ab"}}, min("hobby-name", 3)},
      {"sanitised away", {{"hobby_id", ""}, {"own_hobby", "<script>abc</script>"}}, min("hobby-name", 3)},
  };
  for (const auto& c : cases) {
    auto response = post({.parts = c.parts});
    EXPECT_EQ(response.result_int(), 422) << c.name;
    EXPECT_EQ(response.body(), c.body) << c.name;
    EXPECT_EQ(response[http::Field::content_type], "text/plain; charset=utf-8") << c.name;
    // This response header overrides the swap style of the requesting element, so the message is
    // placed inside the target.
    EXPECT_EQ(response["HX-Reswap"], "innerHTML") << c.name;
    EXPECT_TRUE(set_cookies(response).empty()) << c.name;
  }
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM add_offer_sessions"), "0");
}

TEST_F(StepHandlerPg, AnswersEveryRefusalOfStepsTwoAndThree) {
  const std::string id = start_session();
  // With these claims kRoot may be continued and kOthersRoot may not.
  const auth::UserClaims claims{"sub", 0, {}, {}, {}, {}, "p1"};
  struct Case {
    std::string name;
    Sent sent;
    int status;
    std::string body;
  };
  // Several cases are incomplete on purpose and so fix the order of the checks: a malformed parent
  // is reported before the missing offer, and a short offer before the missing post type. In step
  // 3 an unusable location, such as latitude 91, gives 400 with an empty body, while a missing
  // session gives 422 with a message.
  const std::vector<Case> cases = {
      {"no session", {.step = "step2", .parts = {{"title", "Hello"}, {"offer", "Long enough text"}, {"post_type", "lesson"}}},
       422, t("error-incorrect-data-refresh")},
      {"parent no uuid", {.step = "step2", .parts = {{"parent_listing_id", "x"}}, .cookie = id}, 422,
       t("error-invalid-parent-post")},
      {"short offer", {.step = "step2", .parts = {{"title", "Hello"}, {"offer", "short"}}, .cookie = id}, 422,
       min("offer-text", 10)},
      {"no post type", {.step = "step2", .parts = {{"title", "Hello"}, {"offer", "Long enough text"}}, .cookie = id},
       422, t("error-invalid-post-type")},
      {"short title",
       {.step = "step2", .parts = {{"title", "Hi"}, {"offer", "Long enough text"}, {"post_type", "lesson"}}, .cookie = id},
       422, min("offer-title", 5)},
      {"series signed out",
       {.step = "step2",
        .parts = {{"offer", "Long enough text"}, {"post_type", "lesson"}, {"parent_listing_id", kRoot}},
        .cookie = id},
       422, t("error-login-to-continue-series")},
      {"series of another",
       {.step = "step2",
        .parts = {{"offer", "Long enough text"}, {"post_type", "lesson"}, {"parent_listing_id", kOthersRoot}},
        .cookie = id,
        .claims = claims},
       422, t("error-invalid-parent-post")},
      {"blank location", {.step = "step3", .parts = {{"selected_location", "  "}}, .cookie = id}, 400, ""},
      {"no location", {.step = "step3", .parts = {}, .cookie = id}, 400, ""},
      {"out of range", {.step = "step3", .parts = {{"selected_location", "91,10"}}, .cookie = id}, 400, ""},
      {"location without session", {.step = "step3", .parts = {{"selected_location", "52,13"}}}, 422,
       t("error-session-expired-or-invalid")},
  };
  // All cases with a cookie share one session, so the two checks after the loop prove that no
  // refusal wrote to it. They must run before the successful post, which stores a description.
  for (const auto& c : cases) {
    auto response = post(c.sent);
    EXPECT_EQ(response.result_int(), c.status) << c.name;
    EXPECT_EQ(response.body(), c.body) << c.name;
  }
  EXPECT_EQ(stored(id)->describe, std::nullopt);
  EXPECT_EQ(stored(id)->location, std::nullopt);

  // The signed-in owner continues a series: the stored title replaces the one sent.
  auto series = post({.step = "step2",
                      .parts = {{"title", "sent"}, {"offer", "Long enough text"}, {"post_type", "lesson"},
                                {"parent_listing_id", std::string("{") + kRoot + "}"}},
                      .cookie = id,
                      .claims = claims});
  EXPECT_EQ(series.result_int(), 200);
  // The title "sent" has 4 characters, below the minimum of 5, yet the post passes because a
  // series does not use it. The braces around the parent's UUID are accepted too.
  EXPECT_EQ(stored(id)->describe->title_or_parent, (TitleOrParent{RootListingSummary{uuid(kRoot), "Stored root title"}}));
}

TEST_F(StepHandlerPg, ACookieThatIsNoUuidStartsANewSession) {
  auto response = post({.parts = {{"hobby_id", ""}, {"own_hobby", "Chess"}}, .cookie = "my-own-id"});
  EXPECT_EQ(response.result_int(), 200);
  const auto cookies = set_cookies(response);
  // This is an ASSERT because the next line indexes the vector.
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].find("my-own-id"), std::string::npos);
  EXPECT_EQ(stored("my-own-id"), std::nullopt);
  // The single row is stored under an id chosen by the server, as the one from the cookie was not
  // adopted.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM add_offer_sessions"), "1");
}

TEST_F(StepHandlerPg, SessionExpiredDeletesTheSessionAndClearsTheCookie) {
  const std::string id = start_session();
  auto response = run(session_expired_response(id, *translator_, *sessions_));
  EXPECT_EQ(response.result_int(), 422);
  EXPECT_EQ(response.body(), t("error-session-expired-or-invalid"));
  // Max-Age=0 makes the browser drop the cookie at once. The name and Path must equal those it was
  // set with, or the browser would keep the old one.
  EXPECT_EQ(set_cookies(response), std::vector<std::string>{"aos=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"});
  EXPECT_EQ(stored(id), std::nullopt);
}

}  // namespace
}  // namespace zv::add_offer
