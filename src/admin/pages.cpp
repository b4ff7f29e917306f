/*
 * Builds the two admin pages by writing fixed markup pieces in order, with `raw` for markup and
 * `text` for content that has to be escaped. Many pieces open elements that a later piece closes,
 * so the order of the writes is what keeps the tags balanced. `kHeadStart` leaves the head open
 * and `kBodyStart` closes it, which is why titles and scripts are written between the two.
 */
#include "src/admin/pages.hpp"

#include "lib/html/writer.hpp"

namespace zv::admin {
namespace {

constexpr std::string_view kDoctype = "<!DOCTYPE html>";
constexpr std::string_view kHeadStart =
    R"(<html lang="en"><head><meta charset="UTF-8"><meta http-equiv="X-UA-Compatible" content="IE=edge"><meta name="viewport" content="width=device-width, initial-scale=1.0">)";
constexpr std::string_view kBodyStart =
    R"(<link rel="stylesheet" href="/static/style.css"></head><body class="flex items-start justify-center h-full bg-gray-50 flex-col">)";
// The first closing tag ends the empty div; the second ends the "content" div, opened by
// `kLoginContentStart` on the login page and by the end of `kHomeMenu` on the home page.
constexpr std::string_view kPageEnd = "<div></div></div></body></html>";

constexpr std::string_view kLoginContentStart =
    R"(<div id="content" class="flex items-center justify-center w-full max-w-full flex-col">)";
constexpr std::string_view kErrorMessageStart = R"(<div class="error-message text-center mb-4 text-red-500">)";
// Stops inside the quoted action attribute. `kFormAction` fills in the value and the leading quote
// of `kPasswordInput` closes it, so the three must be written directly after one another.
constexpr std::string_view kFormStart = R"(<form action=")";
// Relative, so the browser resolves it against the page's own address: from /adm-auth.html it
// posts back to /adm-auth.html.
constexpr std::string_view kFormAction = "adm-auth.html";
// Leaves the div around the input open, so that field errors land inside it, below the input.
constexpr std::string_view kPasswordInput =
    R"(" method="post"><div class="w-full max-w-xs mx-auto m-3"><input type="password" name="password" placeholder="Password" class="flex w-full h-10 px-3 py-2 text-sm bg-white border rounded-md border-neutral-300 ring-offset-background placeholder:text-neutral-500 focus:border-neutral-300 focus:outline-hidden focus:ring-2 focus:ring-offset-2 focus:ring-neutral-400 disabled:cursor-not-allowed disabled:opacity-50">)";
constexpr std::string_view kFieldErrorsStart = R"(<div class="field-errors text-red-500 text-sm mt-2">)";
// After closing its own div, it closes the one left open by `kPasswordInput` and then the form.
constexpr std::string_view kSubmit =
    R"(<div class="w-full max-w-xs mx-auto m-3 text-right"><button type="submit" class="inline-flex items-center justify-center px-4 py-2 text-sm font-medium tracking-wide text-white transition-colors duration-200 bg-green-600 rounded-md hover:bg-green-700 focus:ring-2 focus:ring-offset-2 focus:ring-green-700 focus:shadow-outline focus:outline-hidden">Submit</button></div></div></form>)";

// Only Alpine is deferred: it runs once the document is parsed, while htmx and flatpickr run where
// they stand.
constexpr std::string_view kHomeScripts =
    R"(<script src="https://unpkg.com/htmx.org@1.9.9"></script><script defer="true" src="https://unpkg.com/alpinejs@3.13.3/dist/cdn.min.js"></script><link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/flatpickr@4.6.13/dist/flatpickr.min.css"><script src="https://cdn.jsdelivr.net/npm/flatpickr@4.6.13/dist/flatpickr.min.js"></script>)";
constexpr std::string_view kHomeTitle = "Welcome home";
constexpr std::string_view kHomeMenu =
    R"(<div class="flex items-center justify-center w-full max-w-full flex-col"><div><ul><li><a href="/admin/blocked-users" class="inline-flex items-center justify-center h-10 px-4 py-2 text-sm font-medium transition-colors rounded-md hover:text-neutral-900 focus:outline-hidden disabled:opacity-50 disabled:pointer-events-none bg-background hover:bg-neutral-100 group w-max">Blocked Users</a><a href="/admin/hobby-to-verify" class="inline-flex items-center justify-center h-10 px-4 py-2 text-sm font-medium transition-colors rounded-md hover:text-neutral-900 focus:outline-hidden disabled:opacity-50 disabled:pointer-events-none bg-background hover:bg-neutral-100 group w-max">Hobby To Verify</a></li></ul></div></div><div id="content" class="flex items-center justify-center w-full max-w-full flex-col">)";
constexpr std::string_view kHomeHeadingStart =
    R"(<div class="w-auto flex flex-col text-center p-2 capitalize font-bold m-3"><h1>)";

}  // namespace

std::string admin_login_page_html(std::optional<std::string_view> error_message,
                                  const ValidationErrors* field_errors) {
  return html::render_pieces([&](auto& w) {
    w.raw(kDoctype);
    w.raw(kHeadStart);
    w.raw("<title>Enter password</title>");
    w.raw(kBodyStart);
    w.raw(kLoginContentStart);
    if (error_message) {
      w.raw(kErrorMessageStart);
      w.text(*error_message);
      w.raw("</div>");
    }
    w.raw(kFormStart);
    w.text(kFormAction);
    w.raw(kPasswordInput);
    // A null pointer and an empty set of errors give the same page, without the error block.
    if (field_errors != nullptr && !field_errors->empty()) {
      w.raw(kFieldErrorsStart);
      // One block per field, with the field's failures beneath its name, each in a div of its own.
      for (const auto& [field, kind] : field_errors->fields) {
        w.raw("<div class=\"mb-2\"><strong>");
        w.text(field);
        w.text(":");
        w.raw("</strong>");
        for (const auto& failure : kind.failures) {
          w.raw("<div>");
          // Both branches are made string views so that the conditional has one type and the
          // message is not copied.
          w.text(failure.message ? std::string_view(*failure.message) : std::string_view("No message provided"));
          w.raw("</div>");
        }
        w.raw("</div>");
      }
      w.raw("</div>");
    }
    w.raw(kSubmit);
    w.raw(kPageEnd);
  });
}

std::string admin_home_page_html() {
  return html::render_pieces([&](auto& w) {
    w.raw(kDoctype);
    w.raw(kHeadStart);
    w.raw(kHomeScripts);
    w.raw("<title>");
    w.text(kHomeTitle);
    w.raw("</title>");
    w.raw(kBodyStart);
    w.raw(kHomeMenu);
    // Leaves the h1 and its div open; the literal after the title closes both.
    w.raw(kHomeHeadingStart);
    w.text(kHomeTitle);
    w.raw("</h1></div>");
    w.raw(kPageEnd);
  });
}

}  // namespace zv::admin
