/*
 * Compares the rendered admin pages with markup spelled out here on its own, so a change to the
 * page pieces has to be repeated in these strings. The login page is cut into head, form and end
 * at the two places where messages may appear: an error message goes between head and form, field
 * errors between form and end. The home page is matched exactly at its start and end, and its
 * script section is checked for certain pieces and their order.
 */
#include "src/admin/pages.hpp"

#include <gtest/gtest.h>

namespace zv::admin {
namespace {

// The page as the operators' browsers get it, written out whole once.
const std::string kLoginHead =
    R"(<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><meta http-equiv="X-UA-Compatible" content="IE=edge"><meta name="viewport" content="width=device-width, initial-scale=1.0"><title>Enter password</title><link rel="stylesheet" href="/static/style.css"></head><body class="flex items-start justify-center h-full bg-gray-50 flex-col"><div id="content" class="flex items-center justify-center w-full max-w-full flex-col">)";
// Ends right after the input, with the surrounding div still open, because the field errors are
// expected at this point.
const std::string kLoginForm =
    R"(<form action="adm-auth.html" method="post"><div class="w-full max-w-xs mx-auto m-3"><input type="password" name="password" placeholder="Password" class="flex w-full h-10 px-3 py-2 text-sm bg-white border rounded-md border-neutral-300 ring-offset-background placeholder:text-neutral-500 focus:border-neutral-300 focus:outline-hidden focus:ring-2 focus:ring-offset-2 focus:ring-neutral-400 disabled:cursor-not-allowed disabled:opacity-50">)";
const std::string kLoginEnd =
    R"(<div class="w-full max-w-xs mx-auto m-3 text-right"><button type="submit" class="inline-flex items-center justify-center px-4 py-2 text-sm font-medium tracking-wide text-white transition-colors duration-200 bg-green-600 rounded-md hover:bg-green-700 focus:ring-2 focus:ring-offset-2 focus:ring-green-700 focus:shadow-outline focus:outline-hidden">Submit</button></div></div></form><div></div></div></body></html>)";

TEST(AdminLoginPageTest, PlainFormWithoutMessages) {
  EXPECT_EQ(admin_login_page_html(std::nullopt, nullptr), kLoginHead + kLoginForm + kLoginEnd);
  // An empty set of errors must give the same page as a null pointer, with no empty error block.
  const ValidationErrors none;
  EXPECT_EQ(admin_login_page_html(std::nullopt, &none), kLoginHead + kLoginForm + kLoginEnd);
}

TEST(AdminLoginPageTest, ErrorMessageIsEscapedAboveTheForm) {
  // Covers the characters that matter for escaping: `<`, `>`, `&` and the double quote become
  // entities, while the apostrophe stays as it is.
  EXPECT_EQ(admin_login_page_html("Bad <pass> & \"it's\"", nullptr),
            kLoginHead +
                R"(<div class="error-message text-center mb-4 text-red-500">Bad &lt;pass&gt; &amp; &quot;it's&quot;</div>)" +
                kLoginForm + kLoginEnd);
}

TEST(AdminLoginPageTest, FieldErrorsFollowTheInputInTheirOrder) {
  // "password" is added before "a<b", although sorting by name would put it second, so the
  // expected text shows that fields keep the order in which they were added. The two failures of
  // "a<b" share one block, and the one without a message gets the fallback text. The `<` in the
  // name checks that field names are escaped too.
  ValidationErrors errors;
  errors.add("password", ValidationFailure{"length", std::string("Password too short"), {}});
  errors.add("a<b", ValidationFailure{"custom", std::nullopt, {}});
  errors.add("a<b", ValidationFailure{"x", std::string("\"quoted\" & more"), {}});
  EXPECT_EQ(admin_login_page_html(std::nullopt, &errors),
            kLoginHead + kLoginForm +
                R"(<div class="field-errors text-red-500 text-sm mt-2">)"
                R"(<div class="mb-2"><strong>password:</strong><div>Password too short</div></div>)"
                R"(<div class="mb-2"><strong>a&lt;b:</strong><div>No message provided</div><div>&quot;quoted&quot; &amp; more</div></div>)"
                "</div>" +
                kLoginEnd);
}

TEST(AdminHomePageTest, WelcomePageWithTheTwoAdminLinks) {
  const std::string page = admin_home_page_html();
  const std::string head =
      R"(<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><meta http-equiv="X-UA-Compatible" content="IE=edge"><meta name="viewport" content="width=device-width, initial-scale=1.0">)";
  // An ASSERT, because the next lines cut the page by the length of `head`; on a shorter page
  // `substr` would throw.
  ASSERT_TRUE(page.starts_with(head));
  const std::string rest = page.substr(head.size());
  const std::string tail =
      R"(<title>Welcome home</title><link rel="stylesheet" href="/static/style.css"></head><body class="flex items-start justify-center h-full bg-gray-50 flex-col"><div class="flex items-center justify-center w-full max-w-full flex-col"><div><ul><li><a href="/admin/blocked-users" class="inline-flex items-center justify-center h-10 px-4 py-2 text-sm font-medium transition-colors rounded-md hover:text-neutral-900 focus:outline-hidden disabled:opacity-50 disabled:pointer-events-none bg-background hover:bg-neutral-100 group w-max">Blocked Users</a><a href="/admin/hobby-to-verify" class="inline-flex items-center justify-center h-10 px-4 py-2 text-sm font-medium transition-colors rounded-md hover:text-neutral-900 focus:outline-hidden disabled:opacity-50 disabled:pointer-events-none bg-background hover:bg-neutral-100 group w-max">Hobby To Verify</a></li></ul></div></div><div id="content" class="flex items-center justify-center w-full max-w-full flex-col"><div class="w-auto flex flex-col text-center p-2 capitalize font-bold m-3"><h1>Welcome home</h1></div><div></div></div></body></html>)";
  // Has to stop the test as well: if `rest` were shorter than `tail`, the unsigned subtraction
  // below would wrap around and `scripts` would be all of `rest`.
  ASSERT_TRUE(rest.ends_with(tail));
  // Between them: htmx 1.9.9, a deferred Alpine.js 3.x, the flatpickr stylesheet and script.
  const std::string scripts = rest.substr(0, rest.size() - tail.size());
  EXPECT_NE(scripts.find(R"(<script src="https://unpkg.com/htmx.org@1.9.9"></script>)"), std::string::npos);
  // The text searched for stops after "3.", so another 3.x release of Alpine passes, while htmx is
  // tied to its exact version.
  EXPECT_NE(scripts.find(R"(<script defer="true" src="https://unpkg.com/alpinejs@3.)"), std::string::npos);
  EXPECT_NE(scripts.find(R"(/dist/cdn.min.js"></script>)"), std::string::npos);
  EXPECT_NE(scripts.find(R"(flatpickr.min.css">)"), std::string::npos);
  // `find` gives npos, the largest value, for missing text, so a missing right-hand piece would
  // pass these comparisons. The presence checks above rule that out.
  EXPECT_LT(scripts.find("htmx.org"), scripts.find("alpinejs"));
  EXPECT_LT(scripts.find("alpinejs"), scripts.find("flatpickr.min.css"));
  // `rfind` takes the last script tag, so the stylesheet must come before the final script of the
  // section.
  EXPECT_LT(scripts.find("flatpickr.min.css"), scripts.rfind("<script"));
}

}  // namespace
}  // namespace zv::admin
