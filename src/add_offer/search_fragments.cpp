/*
 * Serves the wizard's place search and hobby search as HTML fragments. Both handlers need a
 * translator from the request, read one form field through read_search_form, query their source
 * and render the rows; a failure at any step becomes an error response at once. The fragments
 * carry Alpine attributes that rely on state kept by the page around them, such as clickedId and
 * selectedHobbyId.
 */
#include "src/add_offer/search_fragments.hpp"

#include "lib/http/extract.hpp"
#include "lib/text/text.hpp"
#include "src/auth/layers.hpp"
#include "src/core/html_page/html_page.hpp"

#include <fmt/format.h>

namespace zv::add_offer {

namespace {

namespace asio = boost::asio;

// The validation message below spells out the number 2 itself, so the two must change together.
constexpr std::size_t kMinSearchLength = 2;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// does not, so the result is 1. Malformed text is counted by the same rule, not rejected.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

FormRejection app_rejection(const http::FormRejection& r) {
  using In = http::FormRejection::Kind;
  using Out = FormRejection::Kind;
  switch (r.kind) {
    case In::invalid_content_type: return {Out::InvalidContentType, r.detail};
    case In::failed_to_deserialize_query: return {Out::FailedToDeserializeQuery, r.detail};
    case In::failed_to_deserialize_body: return {Out::FailedToDeserializeBody, r.detail};
    // Leaves the switch for the shared return below, which also covers a value outside the
    // enumerators.
    case In::body_unreadable: break;
  }
  return {Out::BodyUnreadable, r.detail};
}

// Null both when the extension is missing and when it holds an empty pointer. The result is
// borrowed from the request and must not outlive it.
const localization::FluentTranslator* translator_of(const http::Request& request) {
  const auto* translator = request.extensions().get<localization::FluentTranslatorPtr>();
  return translator != nullptr ? translator->get() : nullptr;
}

}  // namespace

// `field` is a view read after an await, so its text must last until the coroutine ends; the
// handlers here pass literals. The result is an owned string, independent of the form.
asio::awaitable<std::expected<std::string, AppError>> read_search_form(http::Request& request, std::string_view field) {
  auto form = co_await http::read_form(request);
  if (!form) co_return std::unexpected(AppError::form_rejected(app_rejection(form.error())));
  auto value = form->required(field);
  if (!value) co_return std::unexpected(AppError::form_rejected(app_rejection(value.error())));
  // "é" is two bytes but one character and is refused, while two spaces pass because nothing is
  // trimmed.
  if (scalar_count(*value) < kMinSearchLength) {
    ValidationErrors errors;
    errors.add(std::string(field), ValidationFailure{"length",
                                                     std::string("Should be at least 2 characters long"),
                                                     {{"min", std::to_string(kMinSearchLength)}, {"value", quote_debug(*value)}}});
    co_return std::unexpected(AppError::validation(std::move(errors)));
  }
  co_return std::string(*value);
}

html::Html geo_results_html(const std::vector<GeocodedPlace>& places) {
  return html::render([&](html::Writer& w) {
    w.raw("<div>");
    std::size_t position = 0;
    for (const auto& place : places) {
      // Counted from 1 and used in the ids, geo_1, geo_2 and so on, so that clickedId can tell the
      // rows of one answer apart. No places give an empty div.
      ++position;
      w.raw(R"~(<div class="p-4 pt-0 opacity-70 w-full my-1 cursor-pointer transition-shadow" :class="clickedId === id ? 'bg-blue-100 border-blue-500 border' : 'bg-gray-50 hover:bg-gray-100 hover:border'" x-data=")~");
      // Doubled braces are fmt's way to write a single one, so the text starts with { id: 'geo_1'.
      w.text(fmt::format("{{ id: 'geo_{}', longitude: '{}', latitude: '{}' }}", position,
                         text::plain_decimal(place.longitude), text::plain_decimal(place.latitude)));
      w.raw(R"~(" @click="clickedId = id; updateCoordinatesEvent(latitude, longitude)">)~");
      w.text(place.label);
      w.raw("</div>");
    }
    w.raw("</div>");
  });
}

html::Html hobby_results_html(const localization::FluentTranslator& translator,
                              const std::vector<queries::HobbyTranslationKeyRow>& rows) {
  // With no match the fragment offers a link that dispatches enter-own, so the page can let the
  // visitor type a hobby of their own.
  if (rows.empty()) {
    const std::string nothing_found = translator.translate("nothing-found");
    const std::string add_your_own = translator.translate("add-your-own");
    return html::render([&](html::Writer& w) {
      // The markup is written by hand, so && stands as &amp;&amp; in the attribute; the browser
      // decodes it before Alpine reads the expression.
      w.raw(R"~(<h5 class="capitalize p-2" x-show="selectedHobbyId === null &amp;&amp; !isEnteringCustomHobby">)~");
      w.text(nothing_found);
      w.raw(" - ");
      w.raw(R"~(<a href="#" class="underline text-blue-800" @click="$dispatch('enter-own')">)~");
      w.text(add_your_own);
      w.raw("</a></h5>");
    });
  }
  const std::string heading = translator.translate("select-hobby");
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  // ids[i] belongs to rows[i]; the loop below relies on both having the same order and length.
  for (const auto& row : rows) ids.push_back(row.hobby_id.to_string());
  return html::render([&](html::Writer& w) {
    w.raw(R"~(<h5 class="capitalize p-2" x-show="selectedHobbyId === null">)~");
    w.text(heading);
    w.raw("</h5>");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      w.raw(R"~(<span data-result-row="" class="w-full p-1 my-1 border border-gray-200 rounded-sm bg-white transition-shadow" :class="{'cursor-pointer hover:bg-gray-200 hover:shadow-md': selectedHobbyId === null}" x-data=")~");
      w.text(fmt::format("{{ id: '{}' }}", ids[i]));
      // Once a hobby is selected, the other rows fade out over 300 ms and are taken from the page
      // when the transition ends. The selected row stays, since its id equals selectedHobbyId.
      w.raw(R"~(" x-show="selectedHobbyId === null || selectedHobbyId === id" x-transition:leave="transition ease-out duration-300" x-transition:leave-start="opacity-100" x-transition:leave-end="opacity-0" @transitionend="if (selectedHobbyId !== null &amp;&amp; selectedHobbyId !== id) $el.remove()" @click="$dispatch('hobby-selected', { id: id })">)~");
      w.text(rows[i].name);
      w.raw("</span>");
    }
  });
}

// The captured geocoder lives in the lambda object, not in the coroutine's frame, so the handler
// must outlive the requests it is still answering.
http::Handler search_geo_html(std::shared_ptr<const GeocodingClient> geocoder) {
  return [geocoder = std::move(geocoder)](http::Request& request) -> asio::awaitable<http::Response> {
    const auto* translator = translator_of(request);
    if (translator == nullptr) co_return auth::missing_extension_response("FluentTranslator");
    // Copied before the form is read, so the geocoder call does not depend on the borrowed
    // translator.
    const std::string language = translator->code();
    auto query = co_await read_search_form(request, "geosearch");
    if (!query) co_return app_error_response(query.error());
    auto places = co_await nominatim_search(*geocoder, std::move(*query), language);
    if (!places) co_return app_error_response(AppError::geocode(places.error()));
    co_return html_page_response(geo_results_html(*places).release());
  };
}

http::Handler search_hobby_html(std::shared_ptr<HobbyTranslationRepository> hobby_translations) {
  return [hobby_translations = std::move(hobby_translations)](http::Request& request) -> asio::awaitable<http::Response> {
    const auto* translator_ptr = request.extensions().get<localization::FluentTranslatorPtr>();
    if (translator_ptr == nullptr || !*translator_ptr) co_return auth::missing_extension_response("FluentTranslator");
    // Shares ownership of the translator across both awaits, because it is needed again at the end
    // to render the headings.
    const localization::FluentTranslatorPtr translator = *translator_ptr;
    auto typed = co_await read_search_form(request, "search");
    if (!typed) co_return app_error_response(typed.error());
    auto rows = co_await hobby_translations->search_hobby_translations_by_prefix(translator->code(), std::move(*typed));
    if (!rows) co_return app_error_response(AppError::repository(std::move(rows.error())));
    co_return html_page_response(hobby_results_html(*translator, *rows).release());
  };
}

}  // namespace zv::add_offer
