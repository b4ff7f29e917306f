#pragma once
// The classic wizard's pages: the full page of step 1 with its popular hobbies, the step-1
// fragment that htmx fetches, the describe and location fragments, and the entry handlers of
// /{lang}/add-offer.html and the three location pages. Every step answer brings its own
// out-of-band script container with its page variables and Alpine component.

#include "lib/html/writer.hpp"
#include "lib/http/extract.hpp"
#include "lib/http/router.hpp"
#include "src/add_offer/popular_hobbies.hpp"
#include "src/add_offer/step_handler.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/core/page_url/location.hpp"
#include "src/core/request_context/view_context.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/catalog_repositories.hpp"
#include "src/repositories/hobby_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::add_offer {

struct WizardPageDeps {
  std::shared_ptr<const config::AppConfig> config;
  std::shared_ptr<AddOfferSessionRepository> sessions;
  std::shared_ptr<HobbyTranslationRepository> hobby_translations;
  std::shared_ptr<PostTypeRepository> post_types;
  std::shared_ptr<PopularHobbies> popular_hobbies;  // one per process: it keeps the names it read
};

struct AddOfferPageInput {
  std::optional<page_url::Location> place;
  const localization::FluentTranslator& translator;
  const http::CookieJar& cookies;
  std::string page_path;  // /{lang}/add-offer.html
  const request_context::ViewContext& view;
  bool htmx = false;
  int step = 0;  // 0 to 3
};

// The answer of a wizard GET for its step; a failed session read (steps 2 and 3), post-type
// read (step 2) or popular-hobbies query (step 1) answers 500.
boost::asio::awaitable<http::Response> render_add_offer_page(const WizardPageDeps& deps, AddOfferPageInput input);

struct PostTypeChoice {
  std::string code;
  std::string name;
};

// The texts of the step fragments, each translated once per answer: the writer runs its
// function twice (to size its buffer, then to fill it).
struct NavigationTexts {
  std::string previous, next;
  explicit NavigationTexts(const localization::FluentTranslator& translator);
};
struct DescribeTexts {
  std::string heading, post_type_label, title_label, title_placeholder, offer_label, offer_placeholder;
  NavigationTexts navigation;
  explicit DescribeTexts(const localization::FluentTranslator& translator);
};
struct LocationTexts {
  std::string heading, description, help, address_placeholder, search_url, nothing_found, select_address;
  NavigationTexts navigation;
  explicit LocationTexts(const localization::FluentTranslator& translator);
};

// The describe step's markup; the stored choice of post type is preselected.
html::Html describe_step_html(const DescribeTexts& texts, std::string_view page_path,
                              const std::optional<DescribeStep>& stored, const std::vector<PostTypeChoice>& post_types);
// The same, with the post types of the translator's language read first.
boost::asio::awaitable<http::Response> render_describe_step(const WizardPageDeps& deps,
                                                            const localization::FluentTranslator& translator,
                                                            std::string_view page_path,
                                                            const std::optional<DescribeStep>& stored);
html::Html location_step_html(const LocationTexts& texts, std::string_view page_path,
                              const std::optional<LocationStep>& stored, const config::PageAssetsConfig& assets);
http::Response render_location_step(const localization::FluentTranslator& translator, std::string_view page_path,
                                    const std::optional<LocationStep>& stored, const config::PageAssetsConfig& assets);
// The previous/next row of steps 2 and 3; the next button follows the component's isValid().
void render_step_navigation(html::Writer& w, const NavigationTexts& texts, std::string_view previous_url);

// The two fragments the step posts answer with.
StepFragments step_fragments(WizardPageDeps deps);

// GET /{lang}/add-offer.html: a located visitor goes to the page of the place, anyone else
// gets the wizard. Needs the translator, view context, client location and htmx flag.
http::Handler add_offer_page(WizardPageDeps deps);
// GET on the three location patterns: the wizard for the place of the "location" parameter
// when the path is that place's, else 303 to the home page in `default_language`.
http::Handler add_offer_location_page(WizardPageDeps deps, std::string default_language);

}  // namespace zv::add_offer
