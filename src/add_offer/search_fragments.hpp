#pragma once
// The two htmx search fragments of the classic wizard: places through the geocoder (address
// step) and hobbies by name prefix (hobby step). Anyone may search; nothing is stored.

#include "lib/html/writer.hpp"
#include "lib/http/router.hpp"
#include "src/add_offer/geocoding_client.hpp"
#include "src/core/error/app_error.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/repositories/hobby_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zv::add_offer {

// Reads a URL-encoded form and its one field, which must hold at least two characters
// (Unicode scalar values, untrimmed). FormRejection or ValidationError otherwise.
boost::asio::awaitable<std::expected<std::string, AppError>> read_search_form(http::Request& request,
                                                                               std::string_view field);

html::Html geo_results_html(const std::vector<GeocodedPlace>& places);
html::Html hobby_results_html(const localization::FluentTranslator& translator,
                              const std::vector<queries::HobbyTranslationKeyRow>& rows);

// POST /{lang}/search-geo.html, field "geosearch".
http::Handler search_geo_html(std::shared_ptr<const GeocodingClient> geocoder);
// POST /{lang}/search-hobby.html, field "search".
http::Handler search_hobby_html(std::shared_ptr<HobbyTranslationRepository> hobby_translations);

}  // namespace zv::add_offer
