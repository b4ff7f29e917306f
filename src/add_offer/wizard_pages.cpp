/*
 * Answers the GET requests of a multi-step offer wizard and writes the HTML of its steps. The two
 * entry handlers take what they need from the request's extensions, choose between a redirect and
 * the wizard, and pass an input struct to render_add_offer_page, which picks the answer and marks
 * it no-store. Data from the visitor's session prefills the steps, mostly not in the markup but as
 * window variables in the add-offer-step-scripts container. A step fragment replaces that
 * container and the step content together, and within it the variables come before any component
 * script. step_fragments offers the same renderers to the code that answers the step posts.
 */
#include "src/add_offer/wizard_pages.hpp"

#include "lib/html/sanitise.hpp"
#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/add_offer/page_shell.hpp"
#include "src/add_offer/session_cookie.hpp"
#include "src/add_offer/step_logic.hpp"
#include "src/add_offer/wizard_scripts.hpp"
#include "src/auth/layers.hpp"
#include "src/core/html_page/html_page.hpp"
#include "src/core/request_context/layers.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;
using localization::FluentTranslator;

constexpr std::string_view kHandlersTarget = "server::add_offer::route_handlers";
constexpr std::size_t kPopularHobbies = 5;

// What step 1 shows of the session: a catalogue hobby with its name, or an own hobby's name.
struct HobbyPreselection {
  // Set only together with hobby_name, once a translation was found. At most one of hobby_id and
  // own_hobby is filled; with neither, step 1 starts blank.
  std::optional<std::string> hobby_id;
  std::string hobby_name;
  std::string own_hobby;
};

// The shortest fixed-notation text that reads back as the same value.
template <typename Number>
std::string number_text(Number value) {
  // Fixed notation spells out the exponent, so a double can need over 300 characters: the largest
  // has 309 digits before the point. 400 leaves room for that, a sign and a long fraction. A value
  // of 0.00001 becomes "0.00001", not "1e-05".
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the length comes from `end`. A failed conversion gives
  // the same empty text that full_page writes when there is no place.
  return ec == std::errc() ? std::string(buffer.data(), end) : std::string();
}

// The forms send 422 answers to #errors-container through hx-target-422, so every step content has
// to contain this span. It lies inside the step content and is therefore empty again after each
// step change.
void validation_errors(html::Writer& w) {
  w.raw(R"~(<div id="validation-errors"><span id="errors-container" class="text-red-500 text-sm"></span></div>)~");
}

// Leaves the form open: the caller writes the fields, the navigation row and the closing tag. A
// normal answer replaces the whole step content, while a 422 answer only fills the error span, so
// the visitor's entries stay in place.
void step_form_start(html::Writer& w, std::string_view form_url) {
  w.raw(R"~(<form hx-post=")~");
  w.text(form_url);
  w.raw(R"~(" hx-target="#add-offer-step-content" hx-target-422="#errors-container" hx-encoding="multipart/form-data" hx-swap="outerHTML" hx-indicator=".htmx-indicator">)~");
}

// Leaves both the div and the script open. The caller adds its statements and must close them in
// the order script, div. The out-of-band attribute makes htmx replace the element with this id
// wherever the main swap goes.
void scripts_start(html::Writer& w) { w.raw(R"~(<div id="add-offer-step-scripts" hx-swap-oob="true"><script>)~"); }

// "window.selected_hobby_id = ...;" and the own name, the two lines every step-1 answer sets.
void hobby_variables(html::Writer& w, const HobbyPreselection& pre) {
  // An unset id is written as the bare literal null, not as a quoted string, because the markup of
  // step 1 compares selectedHobbyId with null and a string "null" would count as a selection.
  w.raw("window.selected_hobby_id = ");
  if (pre.hobby_id) w.js_string(*pre.hobby_id);
  else w.raw("null");
  w.raw(";\nwindow.selected_custom_hobby_name = ");
  w.js_string(html::sanitised_text(pre.own_hobby));
  w.raw(";\n");
}

// The texts of the step-1 content, translated once before the page is written.
struct Step1Texts {
  std::string heading, form_url, search_url, search_placeholder, own_placeholder, cancel, next;

  // Everything is copied into owned strings, so the texts depend on neither the translator nor
  // page_path afterwards. With the language code "en" the search URL is "/en/search-hobby.html".
  // The placeholder for an own hobby joins two translations with a comma, the second one naming
  // the minimum length.
  Step1Texts(const FluentTranslator& t, std::string_view page_path)
      : heading(t.translate("associate-hobby")),
        form_url(step_url(page_path, "step1")),
        search_url(fmt::format("/{}/{}", t.code(), "search-hobby.html")),
        search_placeholder(utf8::to_upper(t.translate("min-symbols-to-start-search"))),
        own_placeholder(fmt::format("{}, {}", utf8::to_upper(t.translate("hobby-to-add")),
                                    utf8::to_upper(t.translate_min_symbols(kMinHobbyNameBytes)))),
        cancel(t.translate("cancel")),
        next(t.translate("next")) {}
};

// Shared by the full page and the fragment; `fragment` changes nothing but the style of the cancel
// button. The outer id is the swap target of the forms and of the previous button, so it has to be
// present in each step's content.
void step1_content(html::Writer& w, const Step1Texts& texts, const HobbyPreselection& pre, bool fragment) {
  w.raw(R"~(<div id="add-offer-step-content" class="hobby-container px-10">)~");
  validation_errors(w);
  // The inner elements report through events: enter-own switches to the free-text field and drops
  // the selected hobby, and hobby-selected takes the id from the event detail. Markup put into the
  // result container must dispatch these events from inside this div for them to arrive here.
  w.raw(R"~(<div x-data="hobbySearch()" @enter-own="isEnteringCustomHobby = true; selectedHobbyId = null" @hobby-selected="selectedHobbyId = $event.detail.id"><h4 class="capitalize font-bold">)~");
  w.text(texts.heading);
  w.raw(R"~(</h4><form hx-post=")~");
  w.text(texts.form_url);
  w.raw(R"~(" hx-target="#add-offer-step-content" hx-target-422="#errors-container" hx-swap="outerHTML" hx-encoding="multipart/form-data"><div x-show="!isEnteringCustomHobby"><div id="hobby_input"><input type="search" name="search" class="w-full p-2 my-2 border border-gray-300 rounded-lg" hx-post=")~");
  w.text(texts.search_url);
  w.raw(R"~(" placeholder=")~");
  w.text(texts.search_placeholder);
  // The field posts only on send-request, which keyup dispatches once isValidSearchTerm() holds;
  // the same keystroke clears the earlier selection. Enter is suppressed because it would submit
  // the surrounding form. The search goes out URL-encoded although the form itself is multipart.
  // Raw markup is copied as it stands, so && in an attribute is spelled with entities here.
  w.raw(R"~(" hx-encoding="application/x-www-form-urlencoded" hx-trigger="send-request" hx-target="[data-result-container]" hx-swap="innerHTML" x-model="searchTerm" @keyup="if (isValidSearchTerm()) { selectedHobbyId = null; $dispatch('send-request'); }" @keydown.enter.prevent="" autocomplete="off"></div><div class="htmx-indicator"><img class="size-6" src="/static/loading.svg" alt=""></div></div><input type="hidden" name="hobby_id" :value="selectedHobbyId"><div data-result-container="" class="flex flex-col" x-show="selectedHobbyId !== null || (isValidSearchTerm() &amp;&amp; !isEnteringCustomHobby)">)~");
  // The stored choice is shown as a row inside the result container, so the first search replaces
  // it like any other result.
  if (pre.hobby_id) {
    w.raw(R"~(<span data-result-row="" class="w-full p-1 my-1 border border-gray-200 rounded-sm bg-white" x-data=")~");
    // The doubled braces are fmt's escape for single ones, giving { id: '...' }. The id stands
    // inside a quoted JavaScript string; it comes from Uuid::to_string(), so it holds no quote
    // that could end that string early.
    w.text(fmt::format("{{ id: '{}' }}", *pre.hobby_id));
    w.raw(R"~(">)~");
    w.text(pre.hobby_name);
    w.raw("</span>");
  }
  // x-show only hides an element, so this input stays in the form while the search is visible. A
  // post therefore carries both hobby_id and own_hobby, and the receiver has to cope with either
  // one being empty.
  w.raw(R"~(</div><div x-show="isEnteringCustomHobby" class="flex flex-row gap-2 my-2"><input name="own_hobby" class="grow p-2 border border-gray-300 rounded-lg" placeholder=")~");
  w.text(texts.own_placeholder);
  w.raw(R"~(" x-model="ownHobby" autocomplete="off"><button type="button" @click="cancelOwnHobby()" class=")~");
  if (fragment) w.raw("capitalize p-2 rounded-lg bg-gray-300 text-gray-200 text-sm");
  else w.raw("capitalize p-2 rounded-lg text-white bg-blue-900 cursor-pointer");
  w.raw(R"~(">)~");
  w.text(texts.cancel);
  // The button is enabled by either a selected hobby or a valid own name. The disabled state and
  // the colours test the same condition and have to change together.
  w.raw(R"~(</button></div><div class="mt-8 flex justify-between"><button type="submit" class="capitalize p-2 rounded-lg text-white" :disabled="!selectedHobbyId &amp;&amp; !isOwnHobbyValid()" :class="(selectedHobbyId || isOwnHobbyValid()) ? 'bg-blue-900 cursor-pointer' : 'bg-gray-400 cursor-not-allowed'">)~");
  w.text(texts.next);
  w.raw(R"~(</button><img class="htmx-indicator size-6" src="/static/loading.svg" alt=""></div></form></div></div>)~");
}

// Prefilling is optional: a missing cookie, a failed or empty read, an unreadable id and a missing
// translation all end in a blank or partly filled result, never in an error answer. The caller
// cannot tell these cases apart.
asio::awaitable<HobbyPreselection> hobby_preselection(const WizardPageDeps& deps, const FluentTranslator& t,
                                                      const http::CookieJar& cookies) {
  HobbyPreselection pre;
  const auto id = read_session_cookie(cookies);
  if (!id) co_return pre;
  auto session = co_await deps.sessions->read_add_offer_session(*id);
  // The first test catches a failed read, the second a read that found no session. The order
  // matters, since the inner optional exists only after a successful read.
  if (!session || !*session) co_return pre;
  // An own hobby needs no lookup and returns early. Past this branch std::get expects a HobbyId
  // and throws for anything else, so a further alternative in the variant needs its own branch
  // before that line.
  if (const auto* own = std::get_if<OwnHobby>(&(*session)->hobby)) {
    pre.own_hobby = own->hobby;
    co_return pre;
  }
  const auto hobby = db::Uuid::parse(std::get<HobbyId>((*session)->hobby).value);
  if (!hobby) co_return pre;
  // The name is looked up in the language of the page, not the one used when the hobby was chosen.
  // Without a name in this language the id is dropped too, so the page never holds a selection it
  // cannot show.
  auto translation = co_await deps.hobby_translations->get_hobby_translation(*hobby, t.code());
  if (translation && *translation) {
    pre.hobby_id = hobby->to_string();
    pre.hobby_name = (*translation)->name;
  }
  co_return pre;
}

asio::awaitable<std::expected<std::vector<PopularHobby>, AppError>> popular_hobbies(const WizardPageDeps& deps,
                                                                                   const FluentTranslator& t) {
  // Asks for at most the number the side column is meant to show. The repository error is wrapped
  // so that the caller can turn it into a response directly.
  auto links = co_await deps.popular_hobbies->pick(t.code(), kPopularHobbies);
  if (!links) co_return std::unexpected(AppError::repository(std::move(links.error())));
  co_return std::move(*links);
}

// The order is country, city, region, and absent parts leave no stray comma. Country "France" with
// city "Lyon" and no region gives "France, Lyon"; the country alone gives "France".
std::string place_text(const page_url::Location& place) {
  std::string text = place.country;
  if (place.city) text += ", " + *place.city;
  if (place.region) text += ", " + *place.region;
  return text;
}

std::string full_page(const WizardPageDeps& deps, const AddOfferPageInput& in, const HobbyPreselection& pre,
                      const std::vector<PopularHobby>& hobbies) {
  const FluentTranslator& t = in.translator;
  // With a place the title is put together from single words and ends in the place text. Without
  // one a single translated phrase closes it, so a language can word that ending freely.
  const std::string title =
      in.place ? fmt::format("{} {} {} {} {}", t.translate("add-offer"), t.translate("and"), t.translate("zelvora"),
                             t.translate("in"), place_text(*in.place))
               : fmt::format("{} {} {}", t.translate("add-offer"), t.translate("and"), t.translate("zelvora-in-your-area"));
  const std::string help = t.translate("add-offer-help");
  const auto links = language_links_for_page(in.view.language_links, page_url::kAddOfferPage);
  const auto& assets = deps.config->page_assets_config;
  const std::string site_name = t.translate("app-name");
  const std::string popular_heading = t.translate("popular-hobbies");
  const Step1Texts texts(t, in.page_path);
  // The lambda captures by reference and mostly copies strings prepared above. It must stay free
  // of side effects and write the same text on each run, since the writer may run it more than
  // once.
  return html::render_pieces([&](html::Writer& w) {
    write_page_start(w, {t.code(), title, in.view.publishable_key, links, in.view.auth_status_url}, assets);
    w.raw(R"~(<div class="w-full mx-auto"><section class="text-center mb-8"><h1 class="capitalize p-5 font-bold text-lg">)~");
    w.text(title);
    w.raw(R"~(</h1><div class="text-center font-bold text-md pb-25">)~");
    w.text(help);
    w.raw(R"~(</div></section><div class="flex flex-row w-full md:gap-8"><div class="hidden md:block w-1/4 flex-none"></div><div class="max-w-2xl mx-auto px-4">)~");
    step1_content(w, texts, pre, false);
    w.raw(R"~(</div><div class="hidden md:block w-1/4 flex-none">)~");
    // Only the box is left out when there are no hobbies. The column around it is always written,
    // so the form stays centred between two equal margins.
    if (!hobbies.empty()) {
      w.raw(R"~(<div class="popular-hobbies border border-gray-300 p-4"><div><h4 class="capitalize font-bold">)~");
      w.text(popular_heading);
      w.raw(R"~(</h4></div><div class="flex flex-col px-2 top-10">)~");
      for (const auto& hobby : hobbies) {
        w.raw(R"~(<a href=")~");
        w.text(hobby.url);
        w.raw(R"~(" class="capitalize py-2">)~");
        w.text(hobby.name);
        w.raw("</a>");
      }
      w.raw("</div></div>");
    }
    w.raw("</div></div></div>");
    // On a full page load this container is placed normally. It has to exist from the start,
    // because the later fragments find it by id and replace it.
    scripts_start(w);
    hobby_variables(w, pre);
    // The step logic refuses own names under this length, so the page does too.
    w.raw("window.min_hobby_length = 3;\nwindow.initialLatitude = ");
    // Coordinates are passed as JavaScript strings: a latitude of 48.85 arrives as "48.85".
    // Without a place both are empty and initialCoordinatesExist is false, so scripts should test
    // that flag rather than the text.
    w.js_string(in.place ? number_text(in.place->coordinates.latitude) : "");
    w.raw(";\nwindow.initialLongitude = ");
    w.js_string(in.place ? number_text(in.place->coordinates.longitude) : "");
    w.raw(";\nwindow.initialCoordinatesExist = ");
    if (in.place) w.raw("true");
    else w.raw("false");
    // The container ends here and kHobbySearch goes into a script of its own outside it. Later
    // steps replace the container, but this script remains in the page, and step1_fragment relies
    // on that because it does not send the script again.
    w.raw(";</script></div><script>");
    w.raw(scripts::kHobbySearch);
    // Leaflet and Cropper are loaded with the full page although step 1 shows no map or image. The
    // fragments of the later steps bring no library tags of their own.
    w.raw(R"~(</script><link rel="stylesheet" href=")~");
    w.text(assets.leaflet_css_url);
    w.raw(R"~("><script src=")~");
    w.text(assets.leaflet_js_url);
    w.raw(R"~("></script><link rel="stylesheet" href=")~");
    w.text(assets.cropper_css_url);
    w.raw(R"~("><script src=")~");
    w.text(assets.cropper_js_url);
    w.raw(R"~("></script>)~");
    write_page_end(w, site_name);
  });
}

// Meant for a document that full_page has already set up: it renews the two hobby variables but
// sends neither min_hobby_length nor the search script, which both persist from the first load.
std::string step1_fragment(const FluentTranslator& t, std::string_view page_path, const HobbyPreselection& pre) {
  const Step1Texts texts(t, page_path);
  return html::render_pieces([&](html::Writer& w) {
    step1_content(w, texts, pre, true);
    scripts_start(w);
    hobby_variables(w, pre);
    w.raw("</script></div>");
  });
}

}  // namespace

// Has to be written inside the step's form, since the next button submits it, and inside an Alpine
// component that offers isValid(). The previous button is a plain button with its own hx-get, so
// going back posts nothing and drops unsent entries.
void render_step_navigation(html::Writer& w, const NavigationTexts& texts, std::string_view previous_url) {
  w.raw(R"~(<div class="mt-8 flex justify-between"><button class="p-2 rounded-lg bg-blue-900 text-white cursor-pointer" type="button" hx-get=")~");
  w.text(previous_url);
  w.raw(R"~(" hx-target="#add-offer-step-content" hx-swap="outerHTML" hx-indicator=".htmx-indicator">)~");
  w.text(texts.previous);
  w.raw(R"~(</button><button type="submit" class="p-2 rounded-lg text-white" :disabled="!isValid()" :class="isValid() ? 'bg-blue-900 cursor-pointer' : 'bg-gray-400 cursor-not-allowed'">)~");
  w.text(texts.next);
  w.raw(R"~(</button><img class="htmx-indicator size-6" src="/static/loading.svg" alt=""></div>)~");
}

NavigationTexts::NavigationTexts(const FluentTranslator& t) : previous(t.translate("previous")), next(t.translate("next")) {}

// The placeholders take their minimums from the constants, while describe_step_html writes
// minTitleLength and minDescriptionLength as the literals 5 and 10. A changed minimum has to reach
// both places.
DescribeTexts::DescribeTexts(const FluentTranslator& t)
    : heading(t.translate("describe-your-offer")),
      post_type_label(t.translate("describe-step-post-type-label")),
      title_label(t.translate("offer-title")),
      title_placeholder(utf8::to_upper(t.translate_min_symbols(kMinTitleBytes))),
      offer_label(t.translate("offer-text")),
      offer_placeholder(utf8::to_upper(t.translate_min_symbols(kMinOfferBytes))),
      navigation(t) {}

// The search URL follows the language of the page: code "en" gives "/en/search-geo.html".
LocationTexts::LocationTexts(const FluentTranslator& t)
    : heading(t.translate("specify-offer-location")),
      description(t.translate("offer-add-location-desc")),
      help(t.translate("offer-add-location-help")),
      address_placeholder(utf8::to_upper(t.translate("enter-address"))),
      search_url(fmt::format("/{}/{}", t.code(), "search-geo.html")),
      nothing_found(t.translate("nothing-found")),
      select_address(t.translate("select-address")),
      navigation(t) {}

html::Html describe_step_html(const DescribeTexts& texts, std::string_view page_path,
                              const std::optional<DescribeStep>& stored, const std::vector<PostTypeChoice>& post_types) {
  // The stored step holds either a title or a parent. With a parent, or with nothing stored, the
  // pointer is null and the title field starts empty.
  const Title* title = stored ? std::get_if<Title>(&stored->title_or_parent) : nullptr;
  // The fields show the text the cleaned values stand for: sent back, they clean to the same.
  const std::string initial_title = title ? html::sanitised_text(title->value) : std::string();
  const std::string initial_offer = stored ? html::sanitised_text(stored->offer) : std::string();
  const std::string form_url = step_url(page_path, "step2");
  const std::string previous_url = step_url(page_path, "step1");
  return html::render([&](html::Writer& w) {
    w.raw(R"~(<div id="add-offer-step-content" hx-swap-oob="true"><div class="offer-details px-10" x-data="titleDesc()">)~");
    validation_errors(w);
    w.raw(R"~(<h4 class="capitalize font-bold mb-4">)~");
    w.text(texts.heading);
    w.raw("</h4>");
    step_form_start(w, form_url);
    // The step logic needs a post type; the choice is the mend for a form that had none.
    w.raw(R"~(<div class="mb-4"><label for="post_type" class="block first-letter:uppercase">)~");
    w.text(texts.post_type_label);
    w.raw(R"~(</label><select id="post_type" name="post_type" class="w-full p-2 border border-gray-300 rounded-lg">)~");
    // When no stored code matches, no option is marked and the browser preselects the first one,
    // so the order of the list decides the default. An empty list leaves the form without a post
    // type.
    for (const auto& type : post_types) {
      w.raw(R"~(<option value=")~");
      w.text(type.code);
      w.raw(R"~(")~");
      if (stored && stored->post_type_code == type.code) w.raw(R"~( selected="")~");
      w.raw(">");
      w.text(type.name);
      w.raw("</option>");
    }
    w.raw(R"~(</select></div><div class="mb-4"><label for="title" class="block first-letter:uppercase">)~");
    w.text(texts.title_label);
    w.raw(R"~(</label><input type="text" id="title" name="title" required="" class="w-full p-2 border border-gray-300 rounded-lg" placeholder=")~");
    w.text(texts.title_placeholder);
    // The input has no value attribute. The stored title travels in window.initialTitle below, and
    // x-model ties the field to the component. The red border waits for the first blur, so an
    // untouched field is not shown as wrong.
    w.raw(R"~(" x-model="title" @blur="titleTouched = true" :class="{ 'border-red-500': titleTouched &amp;&amp; !isTitleValid(), 'shake': titleShakeInput }"></div><div class="mb-4"><label for="offer" class="block first-letter:uppercase">)~");
    w.text(texts.offer_label);
    w.raw(R"~(</label><textarea id="offer" name="offer" required="" rows="5" class="w-full p-2 border border-gray-300 rounded-lg" placeholder=")~");
    w.text(texts.offer_placeholder);
    w.raw(R"~(" x-model="description" @blur="descriptionTouched = true" :class="{ 'border-red-500': descriptionTouched &amp;&amp; !isDescriptionValid(), 'shake': descriptionShakeInput }"></textarea></div>)~");
    render_step_navigation(w, texts.navigation, previous_url);
    w.raw("</form></div></div>");
    // The first script sets the variables and the second holds the component, so the values exist
    // before kTitleDesc runs. They go through js_string because they are visitor text inside a
    // script.
    scripts_start(w);
    w.raw("window.initialTitle = ");
    w.js_string(initial_title);
    w.raw(";\nwindow.initialDescription = ");
    w.js_string(initial_offer);
    w.raw(";\nwindow.minTitleLength = 5;\nwindow.minDescriptionLength = 10;</script><script>");
    w.raw(scripts::kTitleDesc);
    w.raw("</script></div>");
  });
}

asio::awaitable<http::Response> render_describe_step(const WizardPageDeps& deps, const FluentTranslator& t,
                                                     std::string_view page_path,
                                                     const std::optional<DescribeStep>& stored) {
  // The post types are read before any markup is built, so a failed read yields a plain error
  // response and not half a form.
  auto rows = co_await deps.post_types->list_post_type_translations(t.code());
  if (!rows) co_return app_error_response(AppError::repository(std::move(rows.error())));
  std::vector<PostTypeChoice> choices;
  choices.reserve(rows->size());
  // The strings are moved out of the rows, which must not be used after this loop.
  for (auto& row : *rows) choices.push_back({std::move(row.post_type_code), std::move(row.name)});
  co_return html_page_response(describe_step_html(DescribeTexts(t), page_path, stored, choices).release());
}

html::Html location_step_html(const LocationTexts& texts, std::string_view page_path,
                              const std::optional<LocationStep>& stored, const config::PageAssetsConfig& assets) {
  const std::string form_url = step_url(page_path, "step3");
  const std::string previous_url = step_url(page_path, "step2");
  return html::render([&](html::Writer& w) {
    w.raw(R"~(<div id="add-offer-step-content" hx-swap-oob="true"><div class="offer-geo px-10" x-data="mapComponent()">)~");
    validation_errors(w);
    w.raw(R"~(<h4 class="capitalize font-bold mb-4">)~");
    w.text(texts.heading);
    w.raw("</h4>");
    step_form_start(w, form_url);
    w.raw(R"~(<p class="mb-2">)~");
    w.text(texts.description);
    w.raw(R"~(</p><div class="flex flex-col my-2 w-full h-80"><div id="map" x-ref="mapContainer" class="w-full h-full"></div></div><p class="text-sm mb-4">)~");
    w.text(texts.help);
    w.raw(R"~(</p><div class="flex flex-row items-center gap-2"><input id="geo_input" type="search" name="geosearch" class="grow p-2 border border-gray-300 rounded-lg" placeholder=")~");
    w.text(texts.address_placeholder);
    w.raw(R"~(" x-model="searchQuery" :class="{ 'border-red-500': isLocationTouched &amp;&amp; searchQuery.trim() === '' &amp;&amp; !coordinatesExist, 'shake': shakeLocationInput }" @input="resetResults()" @keydown.enter.prevent="submitSearch()" hx-post=")~");
    w.text(texts.search_url);
    // The text in the search field only serves the lookup; the chosen place is posted through the
    // hidden selected_location. Enter and the OK button both call submitSearch(), and the request
    // leaves on geo-search-submitted. The answer lands in #coordinatesList, and the after-swap
    // event bubbles up to the surrounding div, which calls onResults().
    w.raw(R"~(" hx-target="#coordinatesList" hx-indicator="#geo_input ~ .htmx-indicator" hx-trigger="geo-search-submitted" hx-encoding="application/x-www-form-urlencoded" hx-swap="innerHTML" x-ref="geoInput" autocomplete="off"><img class="htmx-indicator size-6" src="/static/loading.svg" alt=""><input type="hidden" id="selected_location" name="selected_location" :value="currentCoordinates"><button type="button" class="p-2 rounded-lg bg-blue-900 text-white cursor-pointer" @click="submitSearch()">OK</button></div><div x-show="searchResultDisplay" class="my-2" @htmx:after-swap="onResults()"><h5 class="capitalize p-2" x-show="emptySearchReturned">)~");
    w.text(texts.nothing_found);
    w.raw(R"~(</h5><button type="button" class="capitalize p-2 flex flex-row items-center" x-show="!emptySearchReturned" @click="toggledSearchResultDisplay = !toggledSearchResultDisplay">)~");
    w.text(texts.select_address);
    w.raw(R"~(<svg class="w-4 h-4 ml-2 transition-transform duration-200 transform" :class="{ 'rotate-180': toggledSearchResultDisplay }" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20" fill="currentColor"><path fill-rule="evenodd" d="M5.293 7.293a1 1 0 011.414 0L10 10.586l3.293-3.293a1 1 0 111.414 1.414l-4 4a1 1 0 01-1.414 0l-4-4a1 1 0 010-1.414z" clip-rule="evenodd"/></svg></button><div id="coordinatesList" x-show="toggledSearchResultDisplay" x-collapse=""></div></div>)~");
    render_step_navigation(w, texts.navigation, previous_url);
    w.raw("</form></div></div>");
    scripts_start(w);
    // Without a stored place no variable is written. Values that the full page set on window
    // earlier then still hold, so the map can start at the place that page was opened for.
    if (stored) {
      w.raw("window.initialLatitude = ");
      w.js_string(number_text(stored->coordinates.latitude));
      w.raw(";\nwindow.initialLongitude = ");
      w.js_string(number_text(stored->coordinates.longitude));
      w.raw(";\nwindow.initialCoordinatesExist = true;");
    }
    // Closes the first script even if it stayed empty. The tile URL comes from the configuration
    // and is set ahead of kMapComponent in the same script.
    w.raw("</script><script>window.mapTileUrl = ");
    w.js_string(assets.map_tile_url);
    w.raw(";\n");
    w.raw(scripts::kMapComponent);
    w.raw("</script></div>");
  });
}

// Needs no repository and so is no coroutine; the caller has already read the stored place.
http::Response render_location_step(const FluentTranslator& t, std::string_view page_path,
                                    const std::optional<LocationStep>& stored, const config::PageAssetsConfig& assets) {
  return html_page_response(location_step_html(LocationTexts(t), page_path, stored, assets).release());
}

namespace {

// The input is taken by value, so the coroutine owns the place and page_path. The translator,
// cookies and view inside it are references, and their owners must live until the response is
// ready.
asio::awaitable<http::Response> render_step_page(const WizardPageDeps& deps, AddOfferPageInput in) {
  const FluentTranslator& t = in.translator;
  if (in.step == 1 || in.step == 2) {
    // The id serves only the lookup; nothing here sends it to the visitor. A visitor without a
    // session gets an empty form.
    const std::string id = session_id_or_new(in.cookies);
    auto session = co_await deps.sessions->read_add_offer_session(id);
    // Unlike hobby_preselection, a failed read is answered as an error here, while a session that
    // does not exist is a normal case.
    if (!session) co_return app_error_response(AppError::repository(std::move(session.error())));
    if (in.step == 1) {
      std::optional<DescribeStep> describe = *session ? (*session)->describe : std::nullopt;
      co_return co_await render_describe_step(deps, t, in.page_path, describe);
    }
    // `found` is tested first, because the session may only be dereferenced when it holds a value.
    // has_location repeats this guard for the response below.
    const bool found = session->has_value();
    const bool has_location = found && (*session)->location.has_value();
    log::info(kHandlersTarget, "Existing session exists: {}", found);
    log::info(kHandlersTarget, "Existing session3data exists: {}", has_location);
    co_return render_location_step(t, in.page_path, has_location ? (*session)->location : std::nullopt,
                                   deps.config->page_assets_config);
  }
  if (in.step == 3) co_return http::empty_response(http::Status::bad_request);

  const HobbyPreselection pre = co_await hobby_preselection(deps, t, in.cookies);
  // The list is read for htmx requests too, so a failure here answers with an error even when only
  // the fragment was asked for.
  auto hobbies = co_await popular_hobbies(deps, t);
  if (!hobbies) co_return app_error_response(hobbies.error());
  if (in.htmx) co_return html_page_response(step1_fragment(t, in.page_path, pre));
  co_return html_page_response(full_page(deps, in, pre, *hobbies));
}

}  // namespace

// Every step's page is filled from the visitor's session (the chosen hobby, the description,
// the place).
asio::awaitable<http::Response> render_add_offer_page(const WizardPageDeps& deps, AddOfferPageInput in) {
  auto response = co_await render_step_page(deps, std::move(in));
  // Set in one place for every outcome, error answers included, because the pages carry data from
  // one visitor's session. A new branch in render_step_page is covered without further work.
  set_no_store(response);
  co_return response;
}

StepFragments step_fragments(WizardPageDeps deps) {
  // Both callbacks share one set of dependencies, which lives as long as either of them or a copy
  // does.
  auto shared = std::make_shared<const WizardPageDeps>(std::move(deps));
  return StepFragments{
      [shared](const FluentTranslator& t, std::string_view page_path,
               const std::optional<DescribeStep>& stored) -> asio::awaitable<http::Response> {
        // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The
        // StepFragments object, and the arguments passed by reference, must therefore outlive the
        // awaited call.
        co_return co_await render_describe_step(*shared, t, page_path, stored);
      },
      [shared](const FluentTranslator& t, std::string_view page_path, const std::optional<LocationStep>& stored) {
        return render_location_step(t, page_path, stored, shared->config->page_assets_config);
      }};
}

namespace {

// Borrows from the request's extensions and owns nothing, so it must not outlive the request.
// After page_context succeeds both pointers are non-null, and the handlers dereference them
// without a further check.
struct PageContext {
  const FluentTranslator* translator = nullptr;
  const request_context::ViewContext* view = nullptr;
  bool htmx = false;
};

// The request's translator, view context and htmx flag, or the answer for a missing one.
std::expected<PageContext, http::Response> page_context(const http::Request& request) {
  // The translator and the view are stored as smart pointers, so each needs two tests: the
  // extension may be absent, or present but null. The htmx flag is stored by value and needs only
  // the first.
  const auto* translator = request.extensions().get<localization::FluentTranslatorPtr>();
  if (translator == nullptr || !*translator)
    return std::unexpected(auth::missing_extension_response("FluentTranslator"));
  const auto* view = request.extensions().get<request_context::ViewContextPtr>();
  if (view == nullptr || !*view) return std::unexpected(auth::missing_extension_response("ViewContext"));
  const auto* htmx = request.extensions().get<request_context::HtmxRequestInfo>();
  if (htmx == nullptr) return std::unexpected(auth::missing_extension_response("HtmxRequestInfo"));
  return PageContext{translator->get(), view->get(), htmx->is_htmx};
}

// "/a/b/" becomes "a/b" and "//" becomes empty; slashes inside stay. The result is a view into the
// argument, whose text has to stay alive.
std::string_view strip_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

http::Handler add_offer_page(WizardPageDeps deps) {
  return [deps = std::make_shared<const WizardPageDeps>(std::move(deps))](
             http::Request& request) -> asio::awaitable<http::Response> {
    auto context = page_context(request);
    if (!context) co_return std::move(context.error());
    const auto* client = request.extensions().get<request_context::ClientLocationPtr>();
    if (client == nullptr || !*client) co_return auth::missing_extension_response("ClientLocation");
    const FluentTranslator& t = *context->translator;
    const std::string page_path = add_offer_page_url(t.code());
    // The redirect needs both a known place and a URL for it. If either is missing, control falls
    // through to the wizard without a place, so a visitor who cannot be located is still served.
    if ((*client)->place) {
      const auto location = request_context::location_from_client_location(*(*client)->place);
      const auto url = page_url::add_offer_url_for_location(location, t.code());
      log::debug(kHandlersTarget, "Redirect URL: {}", url ? fmt::format("Some(\"{}\")", *url) : std::string("None"));
      if (url) {
        log::debug(kHandlersTarget, "Resolved IP and generated redirect: {}", *url);
        co_return http::see_other(*url);
      }
    }
    log::debug(kHandlersTarget, "IP resolution failed or no redirect URL");
    // The input refers to this jar, which is why it is a local variable. Awaiting the page below,
    // instead of handing its awaitable on, keeps this frame and the jar alive until rendering is
    // done.
    const auto cookies = http::CookieJar::from(request);
    // Named, not a braced temporary: g++ 12 destroys such a temporary twice inside co_await.
    AddOfferPageInput input{std::nullopt, t, cookies, page_path, *context->view, context->htmx,
                            page_url::read_step_query(http::query_pairs(request))};
    co_return co_await render_add_offer_page(*deps, std::move(input));
  };
}

http::Handler add_offer_location_page(WizardPageDeps deps, std::string default_language) {
  // The home path is built once, when the handler is made: "en" gives "/en". It follows the
  // default language and not that of the request.
  return [deps = std::make_shared<const WizardPageDeps>(std::move(deps)),
          home = "/" + default_language](http::Request& request) -> asio::awaitable<http::Response> {
    auto context = page_context(request);
    if (!context) co_return std::move(context.error());
    const FluentTranslator& t = *context->translator;
    const auto pairs = http::query_pairs(request);
    const auto parameter = http::query_value(pairs, "location");
    // A missing parameter, an unreadable value, a place without a URL and a path that differs all
    // skip the inner blocks and reach the single redirect at the end.
    const auto place = parameter ? page_url::location_from_query_value(*parameter) : std::nullopt;
    if (place) {
      const auto expected = page_url::add_offer_url_for_location(*place, t.code());
      if (expected) {
        // Cuts the query off, so "/a/b?location=x" becomes "/a/b". Without a question mark find
        // gives npos and substr keeps the whole text. The view points into `expected`, which
        // outlives the comparison.
        const std::string_view expected_path = std::string_view(*expected).substr(0, expected->find('?'));
        // The path must belong to the place named in the query, so one page cannot be opened with
        // the place of another. Outer slashes are ignored, but the rest has to match byte for
        // byte.
        if (strip_slashes(expected_path) == strip_slashes(request.path())) {
          const auto cookies = http::CookieJar::from(request);
          // page_path is the general wizard address and not the location path of this request, so
          // the steps that follow post and fetch there. The place itself affects only the full
          // page's title and initial coordinates.
          AddOfferPageInput input{place, t, cookies, add_offer_page_url(t.code()), *context->view, context->htmx,
                                  page_url::read_step_query(pairs)};
          co_return co_await render_add_offer_page(*deps, std::move(input));
        }
      }
    }
    co_return http::see_other(home);
  };
}

}  // namespace zv::add_offer
