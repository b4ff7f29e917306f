#include "src/core/localization/fluent_resources.hpp"
#include "src/core/localization/fluent_translator.hpp"

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/oracle_support.hpp"
#include "lib/fluent/parser.hpp"
#include "lib/log/log.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace zv::localization {
namespace {

std::vector<std::string> words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

const std::vector<std::string> kMainKeys = words(R"(
not-found page-not-found search post messaging profile language notifications settings language-description
type-to-filter no-languages-match app-name home-title language-selector-title language-page-title not-found-title
authentication hobby-step-label hobby-step-custom-placeholder hobby-step-custom-error hobby-step-custom-too-short
hobby-step-cancel hobby-step-search-placeholder hobby-step-nothing-found hobby-step-add-your-own hobby-step-next
describe-step-title-label describe-step-title-placeholder describe-step-title-error describe-step-title-too-short
describe-step-desc-label describe-step-desc-placeholder describe-step-desc-error describe-step-desc-too-short
describe-step-series-label describe-step-series-help describe-step-parent-label describe-step-parent-placeholder
describe-step-parent-search-placeholder describe-step-parent-min-chars describe-step-parent-empty
describe-step-parent-error describe-step-post-type-label describe-step-post-type-error describe-step-tags-label
describe-step-tags-optional describe-step-tags-placeholder describe-step-tags-add-placeholder describe-step-tags-create
describe-step-tags-help describe-step-previous describe-step-next location-step-map-stub location-step-click-to-place
location-step-description location-step-use-current location-step-input-placeholder location-step-previous
location-step-next image-step-drop-here image-step-drag-n-drop image-step-file-types image-step-optional
image-step-cropped-preview-alt image-step-crop-applied image-step-adjust-crop image-step-preview-alt
image-step-aspect-ratio image-step-instructions image-step-apply-crop image-step-previous image-step-submit
image-step-login-and-submit image-step-submitting post-creation-step-1-title post-creation-step-1-description
post-creation-step-2-title post-creation-step-2-description post-creation-step-3-title post-creation-step-3-description
post-creation-step-4-title post-creation-step-4-description post-creation-step-counter post-confirmation-title
post-confirmation-description post-confirmation-pending-badge post-confirmation-view-search
post-confirmation-create-another post-confirmation-profile summary-hobby summary-post-type summary-continues
summary-title summary-description summary-tags summary-location summary-image summary-image-attached
summary-your-post-so-far)");

const std::vector<std::string> kOfferKeys = words(R"(
nothing-found optional offer-title offer-text add-offer zelvora-in-your-area popular-hobbies associate-hobby add-hobby
hobby-to-add add-image describe-your-offer specify-offer-location enter-address offer-add-location-desc
offer-add-location-help select-address-from-list form-submitted add-your-own select-hobby select-address
accepted-for-review hobby-will-be-reviewed-text min-symbols-to-start-search request-failed-try-again
title-should-be-miningfull offer-should-be-miningfull invalid-location incorrect-id form-validation-errors
fill-out-form-try-again offer-received-pending-approval you-will-be-notified-when-it-gets-approved
unsupported-format-or-aspect-ratio unexpected-error-occurred-please-try-again previous next submit-offer step1 step2
step3 validation-error location-required and in zelvora add-offer-help min-symbols hobby-name must-contain-only-letters
selected-hobby custom-hobby-notice restart cancel error-incorrect-data-refresh error-hobby-not-found-refresh
error-invalid-post-type error-invalid-parent-post error-login-to-continue-series offer-details-submitted-successfully
back-to-home offer-processing-completed add-image-to-offer select-image image-preview
error-session-expired-or-invalid login-required login logout publish login-and-publish error-image-too-large)");

const std::set<std::string> kEnglishOnlyInOffer = {"error-invalid-post-type", "error-invalid-parent-post",
                                                   "error-login-to-continue-series"};
const std::vector<std::string> kLocales = {"en", "es", "pt", "ru", "uk"};

std::vector<std::string> ids_of(std::string_view locale, ResourceKind kind) {
  fluent::Resource r = fluent::parse_resource(fluent_resource(locale, kind));
  EXPECT_TRUE(r.errors.empty()) << locale << ": " << (r.errors.empty() ? "" : r.errors.front().message);
  EXPECT_TRUE(r.terms.empty()) << locale;
  std::vector<std::string> ids;
  for (const auto& m : r.messages) {
    EXPECT_TRUE(m.value.has_value() && m.attributes.empty()) << locale << " " << m.id;
    ids.push_back(m.id);
  }
  return ids;
}

TEST(MessageFiles, EveryLocaleHasTheKeysInOrder) {
  ASSERT_EQ(kMainKeys.size(), 100u);
  ASSERT_EQ(kOfferKeys.size(), 72u);
  ASSERT_EQ(fluent_resources().size(), 15u);
  for (const auto& locale : kLocales) {
    EXPECT_EQ(ids_of(locale, ResourceKind::Main), kMainKeys) << locale;
    EXPECT_EQ(ids_of(locale, ResourceKind::Home), std::vector<std::string>{"welcome-home"}) << locale;
    std::vector<std::string> offer;
    for (const auto& k : kOfferKeys)
      if (locale == "en" || locale == "uk" || !kEnglishOnlyInOffer.contains(k)) offer.push_back(k);
    EXPECT_EQ(ids_of(locale, ResourceKind::Offer), offer) << locale;
  }
}

// Each key formats in each locale's own bundle, with the variables the site passes, and
// every locale has its own wording except for the fixed texts.
TEST(MessageFiles, EveryMessageFormatsInItsOwnLocale) {
  const std::set<std::string> same_everywhere = {"not-found", "app-name", "image-step-file-types"};
  // Words the language has borrowed from English.
  const std::set<std::pair<std::string, std::string>> loanwords = {{"pt", "hobby-step-label"}, {"pt", "summary-hobby"}};
  fluent::FluentArgs args;
  for (const char* name : {"min", "current", "total", "count", "limit"}) args.set(name, fluent::FluentNumber{3, 0});
  std::map<std::string, std::unique_ptr<fluent::Bundle>> bundles;
  for (const auto& locale : kLocales) {
    auto bundle = std::make_unique<fluent::Bundle>(*langid::parse(locale));
    for (auto kind : {ResourceKind::Main, ResourceKind::Home, ResourceKind::Offer}) {
      auto added = bundle->add_resource(std::make_shared<fluent::Resource>(fluent::parse_resource(fluent_resource(locale, kind))));
      EXPECT_TRUE(added.has_value()) << locale;
    }
    bundles[locale] = std::move(bundle);
  }
  std::vector<std::string> all = kMainKeys;
  all.insert(all.end(), kOfferKeys.begin(), kOfferKeys.end());
  all.push_back("welcome-home");
  for (const auto& key : all) {
    std::vector<fluent::FormatError> en_errors;
    const std::string en = bundles["en"]->format_pattern(*bundles["en"]->get_message(key)->value, &args, en_errors);
    for (const auto& locale : kLocales) {
      const fluent::Message* m = bundles[locale]->get_message(key);
      if (!m) {
        EXPECT_TRUE(kEnglishOnlyInOffer.contains(key) && locale != "uk") << locale << " lacks " << key;
        continue;
      }
      std::vector<fluent::FormatError> errors;
      std::string text = bundles[locale]->format_pattern(*m->value, &args, errors);
      EXPECT_TRUE(errors.empty()) << locale << " " << key << ": " << errors.front().message;
      EXPECT_FALSE(text.empty()) << locale << " " << key;
      if (locale != "en" && !same_everywhere.contains(key) && !loanwords.contains({locale, key}) && text == en) {
        ADD_FAILURE() << locale << " " << key << " reads as English: " << text;
      }
    }
  }
}

TEST(MessageFiles, TextsThePagesDependOn) {
  auto en = *FluentTranslator::create("en");
  const std::vector<std::pair<std::string, std::string>> english = {
      {"not-found", "404"},
      {"app-name", "Zelvora"},
      {"page-not-found", "Page not found."},
      {"not-found-title", "Page Not Found"},
      {"home-title", "Home"},
      {"authentication", "Authentication"},
      {"welcome-home", "Welcome Home!"},
      {"post-creation-step-1-title", "Add post to find a zelvora in your area"},
      {"zelvora-in-your-area", "find a zelvora in your area"},
      {"zelvora", "find a zelvora"},
      {"login", "login"},
      {"logout", "logout"},
      {"language-page-title", "Languages"},
      {"language-description", "Choose the language for the app interface."},
      {"type-to-filter", "Type to filter\u2026"},
      {"no-languages-match", "No languages match"},
  };
  for (const auto& [key, text] : english) EXPECT_EQ(en->translate(key), text);
  const std::string fsi = "\xE2\x81\xA8", pdi = "\xE2\x81\xA9";
  EXPECT_EQ(en->translate_with_args("hobby-step-custom-too-short", "min:3"),
            "Hobby name must be at least " + fsi + "3" + pdi + " characters");
  EXPECT_EQ(en->translate_with_args("describe-step-title-too-short", "min:5"),
            "Title must be at least " + fsi + "5" + pdi + " characters");
  EXPECT_EQ(en->translate_with_args("describe-step-desc-too-short", "min:10"),
            "Description must be at least " + fsi + "10" + pdi + " characters");
  for (const auto& locale : kLocales) {
    auto t = *FluentTranslator::create(locale);
    EXPECT_EQ(t->translate("not-found"), "404");
    EXPECT_EQ(t->translate("app-name"), "Zelvora");
    log::ScopedCapture capture;
    // Present in every locale: a missing key would log its miss.
    t->translate("login");
    t->translate("logout");
    EXPECT_TRUE(capture.sink().records().empty()) << locale;
  }
}

std::string file_of(std::string_view locale, std::string_view kind) {
  return std::string(ZV_SOURCE_DIR) + "/locales/" + std::string(locale) + "/" + std::string(kind) + ".ftl";
}

TEST(MessageFiles, EmbeddedTextsAreTheFilesOfTheCheckout) {
  const std::pair<ResourceKind, std::string_view> kinds[] = {
      {ResourceKind::Main, "main"}, {ResourceKind::Home, "home"}, {ResourceKind::Offer, "offer"}};
  for (const auto& locale : kLocales) {
    for (auto [kind, name] : kinds) EXPECT_EQ(fluent_resource(locale, kind), fluent::testing::read_file(file_of(locale, name)));
  }
}

TEST(MessageFiles, FormatAsTheReferenceFormatter) {
  for (const auto& locale : kLocales) {
    fluent::testing::expect_same_as_reference(locale, {file_of(locale, "main"), file_of(locale, "home"), file_of(locale, "offer")});
  }
}

}  // namespace
}  // namespace zv::localization
