/*
 * Checks the content of the message files: which ids each locale has and in what order, that they
 * format, how fixed texts read, and that the embedded copies equal the files on disk. Most tests
 * use plain bundles from locale_bundles, which have no English fallback, so a gap that the
 * translator would cover shows up here. The tables at the top are the expected content, and
 * adding, moving or rewording a message may mean changing them too.
 */
#include "src/core/localization/fluent_resources.hpp"
#include "src/core/localization/fluent_translator.hpp"

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/oracle_support.hpp"
#include "lib/fluent/parser.hpp"
#include "lib/fluent/test_support.hpp"
#include "lib/log/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <sstream>

namespace zv::localization {
namespace {

// Splits at any whitespace, so the key lists below can be wrapped freely. Order and repeats are
// kept.
std::vector<std::string> words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The ids of main.ftl in file order, the same for all five locales. They are compared as whole
// lists, so a new message must stand at the same place here and in each file, and the count
// asserted in EveryLocaleHasTheKeysInOrder goes up with it.
const std::vector<std::string> kMainKeys = words(R"(
not-found page-not-found search post messaging profile language notifications settings language-description
type-to-filter no-languages-match app-name home-title language-selector-title language-page-title not-found-title
authentication hobby-step-label hobby-step-custom-placeholder hobby-step-custom-error hobby-step-custom-too-short
hobby-step-cancel hobby-step-search-placeholder hobby-step-nothing-found hobby-step-add-your-own post-search-failed
post-search-retry hobby-step-remove-hobby
hobby-step-next describe-step-title-label describe-step-title-placeholder describe-step-title-error describe-step-title-too-short
describe-step-desc-label describe-step-desc-placeholder describe-step-desc-error describe-step-desc-too-short
describe-step-series-label describe-step-series-help describe-step-parent-label describe-step-parent-placeholder
describe-step-parent-search-placeholder describe-step-parent-min-chars describe-step-parent-empty
describe-step-parent-error describe-step-post-type-label describe-step-post-type-error describe-step-tags-label
describe-step-tags-optional describe-step-tags-placeholder describe-step-tags-add-placeholder describe-step-tags-create
describe-step-tags-remove describe-step-tags-help describe-step-previous describe-step-next location-step-map-stub location-step-click-to-place
location-step-description location-step-use-current location-step-input-placeholder location-step-address-label
location-step-suggestion-count location-step-zoom-in location-step-zoom-out location-step-previous
location-step-next image-step-drop-here image-step-drag-n-drop image-step-file-types image-step-optional
image-step-cropped-preview-alt image-step-crop-applied image-step-adjust-crop image-step-preview-alt
image-step-aspect-ratio image-step-instructions image-step-apply-crop image-step-remove-image image-step-crop-box
image-step-crop-box-value image-step-previous
image-step-submit image-step-login-and-submit image-step-submitting image-step-sending image-step-still-sending
image-step-stop-waiting image-step-stopped-waiting post-creation-step-1-title post-creation-step-1-description
post-creation-step-2-title post-creation-step-2-description post-creation-step-3-title post-creation-step-3-description
post-creation-step-4-title post-creation-step-4-description post-creation-step-counter post-confirmation-title
post-confirmation-description post-confirmation-pending-badge post-confirmation-view-search
post-confirmation-create-another post-confirmation-profile post-confirmation-already-sent post-draft-moved post-draft-expired
post-draft-no-describe post-draft-no-location
summary-hobby summary-post-type summary-continues
summary-title summary-description summary-tags summary-location summary-image summary-image-attached
summary-your-post-so-far)");

// The ids of offer.ftl in file order, in their fullest form, as en and uk have them. The other
// locales are expected to have this list without the ids of the set below.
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

// Despite the name, uk has these three as well; es, pt and ru do not, and the translator answers
// there in English. Their absence is itself tested: translating one for es makes
// EveryLocaleHasTheKeysInOrder fail until this set and the conditions around it are changed.
const std::set<std::string> kEnglishOnlyInOffer = {"error-invalid-post-type", "error-invalid-parent-post",
                                                   "error-login-to-continue-series"};
// English must stay first and the others in this order, because WizardTextsSetInEveryLanguage
// finds the locale of its translation `i` at `i + 1`.
const std::vector<std::string> kLocales = {"en", "es", "pt", "ru", "uk"};

// Parses one embedded file by itself and returns its ids in order of appearance. On the way it
// holds the file to a narrow shape: no syntax errors, no terms, and only messages with a value and
// no attributes.
std::vector<std::string> ids_of(std::string_view locale, ResourceKind kind) {
  fluent::Resource r = fluent::parse_resource(fluent_resource(locale, kind));
  EXPECT_TRUE(r.errors.empty()) << locale << ": " << (r.errors.empty() ? "" : r.errors.front().message);
  EXPECT_TRUE(r.terms.empty()) << locale;
  std::vector<std::string> ids;
  for (const auto& m : r.messages) {
    // The tests below depend on this: they dereference a message's value without asking whether it
    // has one.
    EXPECT_TRUE(m.value.has_value() && m.attributes.empty()) << locale << " " << m.id;
    ids.push_back(m.id);
  }
  return ids;
}

// Builds each locale's bundle from its three files, apart from the set the translator shares. The
// map owns the bundles, so it must outlive any message pointer taken from them.
std::map<std::string, std::unique_ptr<fluent::Bundle>> locale_bundles() {
  std::map<std::string, std::unique_ptr<fluent::Bundle>> bundles;
  for (const auto& locale : kLocales) {
    auto bundle = std::make_unique<fluent::Bundle>(*langid::parse(locale));
    for (auto kind : {ResourceKind::Main, ResourceKind::Home, ResourceKind::Offer}) {
      // Adding fails when an id is already in the bundle, so this also shows that no id is
      // repeated across a locale's three files.
      auto added = bundle->add_resource(std::make_shared<fluent::Resource>(fluent::parse_resource(fluent_resource(locale, kind))));
      EXPECT_TRUE(added.has_value()) << locale;
    }
    bundles[locale] = std::move(bundle);
  }
  return bundles;
}

// Every variable the site passes, set to one whole number.
fluent::FluentArgs numeric_args(double n) {
  fluent::FluentArgs args;
  // One set of arguments serves every message, since those a message does not use cause no error.
  // A variable that is new to the files must be added here, or the messages naming it fail to
  // format in EveryMessageFormatsInItsOwnLocale.
  for (const char* name : {"min", "current", "total", "count", "limit", "width", "left", "top", "percent"}) args.set(name, fluent::FluentNumber{n, 0});
  // The tag chip's remove button names its tag.
  args.set("tag", std::string("Blitz"));
  return args;
}

// The post wizard's English texts as its pages show them; a placeable is written as in the file.
const std::vector<std::pair<std::string, std::string>> kWizardEnglish = {
    {"hobby-step-label", "Hobby to associate with your post"},
    {"hobby-step-custom-placeholder", "Hobby to add"},
    {"hobby-step-custom-error", "Please enter a hobby name"},
    {"hobby-step-custom-too-short", "Hobby name must be at least { $min } characters"},
    {"hobby-step-cancel", "Cancel"},
    {"hobby-step-search-placeholder", "Type to search hobbies..."},
    {"hobby-step-nothing-found", "Nothing found —"},
    {"hobby-step-add-your-own", "Add your own"},
    {"post-search-retry", "Try again"},
    {"hobby-step-remove-hobby", "Remove hobby"},
    {"hobby-step-next", "Next"},
    {"describe-step-title-label", "Title"},
    {"describe-step-title-placeholder", "e.g. Looking for a hiking buddy on weekends"},
    {"describe-step-title-error", "Please enter a title for your post"},
    {"describe-step-title-too-short", "Title must be at least { $min } characters"},
    {"describe-step-desc-label", "Description"},
    {"describe-step-desc-placeholder", "Describe what you're looking for — timing, experience level, what makes this fun..."},
    {"describe-step-desc-error", "Please provide a description"},
    {"describe-step-desc-too-short", "Description must be at least { $min } characters"},
    {"describe-step-series-label", "Continue a series"},
    {"describe-step-series-help", "· attach this post to one of your previous posts"},
    {"describe-step-parent-label", "Parent post"},
    {"describe-step-parent-placeholder", "Search your posts to attach as parent..."},
    {"describe-step-parent-search-placeholder", "Search by title..."},
    {"describe-step-parent-min-chars", "Type at least 2 characters to search your posts"},
    {"describe-step-parent-empty", "No matching posts"},
    {"describe-step-parent-error", "Please select a parent post"},
    {"describe-step-post-type-label", "Post type"},
    {"describe-step-post-type-error", "Please pick a post type"},
    {"describe-step-tags-label", "Attach tags"},
    {"describe-step-tags-optional", "optional"},
    {"describe-step-tags-placeholder", "Type to search or create a tag, press Enter to add"},
    {"describe-step-tags-add-placeholder", "Add another tag..."},
    {"describe-step-tags-create", "Create new tag"},
    {"describe-step-tags-remove", "Remove tag { $tag }"},
    {"describe-step-tags-help", "Tags help others find your post. Pick from existing tags for this hobby or invent new ones."},
    {"describe-step-previous", "Previous"},
    {"describe-step-next", "Next"},
    {"location-step-description", "Click on the map or enter address below to set/change the location"},
    {"location-step-use-current", "Use current"},
    {"location-step-input-placeholder", "Enter address"},
    {"location-step-previous", "Previous"},
    {"location-step-next", "Next"},
    {"image-step-drop-here", "Drop image here"},
    {"image-step-drag-n-drop", "Drag & drop an image or click to browse"},
    {"image-step-file-types", "PNG, JPG or WebP — max 5 MB"},
    {"image-step-optional", "Optional: you can publish without an image"},
    {"image-step-preview-alt", "Preview"},
    {"image-step-aspect-ratio", "16:9"},
    {"image-step-instructions", "Drag to move, corners to resize — locked to 16:9"},
    {"image-step-apply-crop", "Apply crop"},
    {"image-step-remove-image", "Remove image"},
    {"image-step-crop-box", "Crop area: the arrow keys move it, Page Up and Page Down resize it"},
    {"image-step-previous", "Previous"},
    {"image-step-submit", "Submit"},
    {"image-step-login-and-submit", "Sign in and submit"},
    {"image-step-submitting", "Submitting..."},
    {"image-step-stop-waiting", "Stop waiting"},
    {"post-creation-step-1-title", "Add post to find a zelvora in your area"},
    {"post-creation-step-1-description", "Select a related hobby and provide a description. Once complete, your proposal will appear in search results, and others can message you about it."},
    {"post-creation-step-2-title", "What are you looking for?"},
    {"post-creation-step-2-description", "Give your post a clear title and describe what you're looking for. Be specific about timing, experience level, and what makes this fun."},
    {"post-creation-step-3-title", "Add location"},
    {"post-creation-step-3-description", "Location will be used in searches. Your exact location won't be shown on the site."},
    {"post-creation-step-4-title", "Attach an image"},
    {"post-creation-step-4-description", "Optionally add a photo to make your post stand out. This step is optional — you can submit without an image."},
    {"post-creation-step-counter", "Step { $current } / { $total }"},
    {"post-confirmation-title", "Post submitted for review"},
    {"post-confirmation-description", "We'll send you a notification once it passes moderation and goes live."},
    {"post-confirmation-pending-badge", "Pending review"},
    {"post-confirmation-view-search", "Go to search"},
    {"post-confirmation-create-another", "Create another post"},
    {"post-confirmation-profile", "My profile"},
    {"summary-hobby", "Hobby"},
    {"summary-post-type", "Post type"},
    {"summary-continues", "Continues"},
    {"summary-title", "Title"},
    {"summary-description", "Description"},
    {"summary-tags", "Tags"},
    {"summary-location", "Location"},
    {"summary-image", "Image"},
    {"summary-image-attached", "Attached"},
    {"summary-your-post-so-far", "Your post so far"},
};

// Wizard texts whose wording is set in every language (es, pt, ru, uk).
const std::vector<std::pair<std::string, std::array<std::string, 4>>> kWizardTranslated = {
    {"hobby-step-remove-hobby", {"Quitar la afición", "Remover o hobby", "Убрать хобби", "Прибрати хобі"}},
    {"describe-step-parent-label", {"Publicación principal", "Publicação principal", "Родительский пост", "Батьківський пост"}},
    {"describe-step-parent-placeholder", {"Busca tus publicaciones para adjuntarlas como principal...", "Pesquise as suas publicações para anexar como principal...", "Найдите свой пост, чтобы привязать его как родительский...", "Знайдіть свій пост, щоб прив'язати його як батьківський..."}},
    {"describe-step-parent-search-placeholder", {"Buscar por título...", "Procurar por título...", "Поиск по заголовку...", "Пошук за заголовком..."}},
    {"describe-step-parent-min-chars", {"Escribe al menos 2 caracteres para buscar tus publicaciones", "Escreva pelo menos 2 caracteres para procurar nas suas publicações", "Введите минимум 2 символа для поиска по вашим постам", "Введіть мінімум 2 символи для пошуку серед ваших постів"}},
    {"describe-step-parent-empty", {"No hay publicaciones coincidentes", "Nenhuma publicação correspondente", "Подходящих постов нет", "Відповідних постів немає"}},
    {"describe-step-parent-error", {"Por favor, selecciona una publicación principal", "Por favor, selecione uma publicação principal", "Пожалуйста, выберите родительский пост", "Будь ласка, виберіть батьківський пост"}},
    {"location-step-description", {"Haz clic en el mapa o introduce la dirección abajo para establecer o cambiar la ubicación", "Clique no mapa ou digite o endereço abaixo para definir ou alterar a localização", "Нажмите на карту или введите адрес ниже, чтобы указать или изменить местоположение", "Натисніть на карту або введіть адресу нижче, щоб вказати або змінити місцезнаходження"}},
    {"location-step-use-current", {"Usar actual", "Usar atual", "Текущая", "Поточна"}},
    {"location-step-input-placeholder", {"Introduce la dirección", "Digite o endereço", "Введите адрес", "Введіть адресу"}},
    {"image-step-drop-here", {"Suelta la imagen aquí", "Solte a imagem aqui", "Перетащите изображение сюда", "Перетягніть зображення сюди"}},
    {"image-step-drag-n-drop", {"Arrastra y suelta una imagen o haz clic para buscar", "Arraste e solte uma imagem ou clique para procurar", "Перетащите изображение или нажмите для выбора", "Перетягніть зображення або натисніть для вибору"}},
    {"image-step-file-types", {"PNG, JPG o WebP — máx. 5 MB", "PNG, JPG ou WebP — máx. 5 MB", "PNG, JPG или WebP — макс. 5 МБ", "PNG, JPG або WebP — макс. 5 МБ"}},
    {"image-step-optional", {"Opcional: puedes publicar sin una imagen", "Opcional: você pode publicar sem uma imagem", "Необязательно: можно опубликовать без изображения", "Необов'язково: можна опублікувати без зображення"}},
};

TEST(MessageFiles, EveryLocaleHasTheKeysInOrder) {
  // The counts guard the expected lists themselves: a key dropped both here and in the files would
  // otherwise go unnoticed. Fifteen is five locales times three kinds of file.
  ASSERT_EQ(kMainKeys.size(), 120u);
  ASSERT_EQ(kOfferKeys.size(), 72u);
  ASSERT_EQ(fluent_resources().size(), 15u);
  for (const auto& locale : kLocales) {
    EXPECT_EQ(ids_of(locale, ResourceKind::Main), kMainKeys) << locale;
    EXPECT_EQ(ids_of(locale, ResourceKind::Home), std::vector<std::string>{"welcome-home"}) << locale;
    // The expected list keeps the order of kOfferKeys and leaves out what the locale lacks: 72 ids
    // for en and uk, 69 for es, pt and ru.
    std::vector<std::string> offer;
    for (const auto& k : kOfferKeys)
      if (locale == "en" || locale == "uk" || !kEnglishOnlyInOffer.contains(k)) offer.push_back(k);
    EXPECT_EQ(ids_of(locale, ResourceKind::Offer), offer) << locale;
  }
}

// Each key formats in each locale's own bundle, with the variables the site passes, and
// every locale has its own wording except for the fixed texts.
TEST(MessageFiles, EveryMessageFormatsInItsOwnLocale) {
  // These are only excused from having to differ from English; nothing in this test demands that
  // they be equal.
  const std::set<std::string> same_everywhere = {"not-found", "app-name", "image-step-aspect-ratio"};
  // Words the language has borrowed from English.
  const std::set<std::pair<std::string, std::string>> loanwords = {{"pt", "summary-hobby"}};
  // The same number goes to English and to the other language, so messages with variables are
  // compared on equal terms.
  fluent::FluentArgs args = numeric_args(3);
  auto bundles = locale_bundles();
  // All three files together give 120 + 72 + 1 = 193 keys, and each is tried in five locales.
  std::vector<std::string> all = kMainKeys;
  all.insert(all.end(), kOfferKeys.begin(), kOfferKeys.end());
  all.push_back("welcome-home");
  for (const auto& key : all) {
    std::vector<fluent::FormatError> en_errors;
    // Used without a null check, as English has to have every key. Its errors are not looked at
    // here because English takes its own turn in the loop below, where they are.
    const std::string en = bundles["en"]->format_pattern(*bundles["en"]->get_message(key)->value, &args, en_errors);
    for (const auto& locale : kLocales) {
      const fluent::Message* m = bundles[locale]->get_message(key);
      // Only the three ids that es, pt and ru leave out may be absent. Whether or not the absence
      // is allowed, the locale is skipped, as there is no value to format.
      if (!m) {
        EXPECT_TRUE(kEnglishOnlyInOffer.contains(key) && locale != "uk") << locale << " lacks " << key;
        continue;
      }
      std::vector<fluent::FormatError> errors;
      std::string text = bundles[locale]->format_pattern(*m->value, &args, errors);
      EXPECT_TRUE(errors.empty()) << locale << " " << key << ": " << errors.front().message;
      EXPECT_FALSE(text.empty()) << locale << " " << key;
      // Compares whole formatted texts, so an English sentence copied into another file and left
      // untranslated is caught, while one that shares a few words passes. The failure is not
      // fatal, so one run lists every such text.
      if (locale != "en" && !same_everywhere.contains(key) && !loanwords.contains({locale, key}) && text == en) {
        ADD_FAILURE() << locale << " " << key << " reads as English: " << text;
      }
    }
  }
}

TEST(MessageFiles, TextsThePagesDependOn) {
  // Goes through the translator and so through its table of ready texts, unlike the tests that
  // format straight from a bundle.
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
  // The marks around the number are part of what the page receives, so a comparison with the bare
  // "at least 3 characters" would not match.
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

TEST(MessageFiles, WizardTextsInEnglish) {
  auto bundles = locale_bundles();
  // Every number is 7, a single digit that needs no grouping and can be written into the expected
  // text as it stands.
  const fluent::FluentArgs args = numeric_args(7);
  for (const auto& [key, text] : kWizardEnglish) {
    std::string want = text;
    for (const char* name : {"min", "current", "total"}) {
      // Spelled with the same single spaces as in the table; a placeable spaced otherwise would
      // stay in the expected text and fail the comparison.
      const std::string placeable = std::string("{ $") + name + " }";
      // Searches from the start after each replacement, and ends because the inserted text holds
      // no placeable. "Step { $current } / { $total }" becomes "Step 7 / 7" with marks around each
      // 7, one name at a time.
      for (auto at = want.find(placeable); at != std::string::npos; at = want.find(placeable))
        want.replace(at, placeable.size(), fluent::testing::marks("<FSI>7<PDI>"));
    }
    // The tag is text and not a number, so it is handled apart. The 8 is the length of "{ $tag }",
    // and a single replacement is enough, as no text in the table names the tag twice.
    if (const auto at = want.find("{ $tag }"); at != std::string::npos)
      want.replace(at, 8, fluent::testing::marks("<FSI>Blitz<PDI>"));
    EXPECT_EQ(fluent::testing::format(*bundles["en"], key, &args), want) << key;
  }
}

TEST(MessageFiles, WizardTextsSetInEveryLanguage) {
  auto bundles = locale_bundles();
  for (const auto& [key, texts] : kWizardTranslated) {
    // The texts leave English out, so `i` runs from 0 to 3 while the locale is at `i + 1`: 0 is es
    // and 3 is uk. No arguments are passed because none of these texts has a variable; the 2 in
    // the text about the minimum of characters is written out in the files.
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(fluent::testing::format(*bundles[kLocales[i + 1]], key), texts[i]) << kLocales[i + 1] << " " << key;
  }
}

// A minimum length reads with the noun form its number needs.
TEST(MessageFiles, MinimumLengthsTakePluralFormsInRussianAndUkrainian) {
  auto bundles = locale_bundles();
  // Only the ending is given, because the three messages start differently but close with the same
  // number and noun.
  struct Case {
    std::string locale;
    double min;
    std::string ending;
  };
  // The last digits decide the form: 22 goes with 3 as few, 21 with 1 as singular, while 5 and 10
  // are many. The form for few is also where the two languages part, with "символа" in Russian and
  // "символи" in Ukrainian.
  const std::vector<Case> cases = {
      {"ru", 1, "<FSI>1<PDI> символ"},   {"ru", 3, "<FSI>3<PDI> символа"}, {"ru", 5, "<FSI>5<PDI> символов"},
      {"ru", 22, "<FSI>22<PDI> символа"}, {"uk", 1, "<FSI>1<PDI> символ"},  {"uk", 3, "<FSI>3<PDI> символи"},
      {"uk", 10, "<FSI>10<PDI> символів"}, {"uk", 21, "<FSI>21<PDI> символ"},
  };
  for (const auto& c : cases) {
    for (const char* key : {"hobby-step-custom-too-short", "describe-step-title-too-short", "describe-step-desc-too-short"}) {
      const fluent::FluentArgs args = numeric_args(c.min);
      const std::string text = fluent::testing::format(*bundles[c.locale], key, &args);
      // The noun must close the sentence: even a full stop added after it in a message file fails
      // the case.
      EXPECT_TRUE(text.ends_with(fluent::testing::marks(c.ending))) << c.locale << " " << key << " " << c.min << ": " << text;
    }
  }
}

// Gives the path of a message file in the source tree, such as locales/ru/offer.ftl below the
// directory that the build passes in ZV_SOURCE_DIR. The tests using it therefore need the sources
// at run time.
std::string file_of(std::string_view locale, std::string_view kind) {
  return std::string(ZV_SOURCE_DIR) + "/locales/" + std::string(locale) + "/" + std::string(kind) + ".ftl";
}

TEST(MessageFiles, EmbeddedTextsAreTheFilesOfTheCheckout) {
  // Pairs each kind with its file name, as the enum itself carries no text. A kind added to the
  // enum is not checked until it is listed here.
  const std::pair<ResourceKind, std::string_view> kinds[] = {
      {ResourceKind::Main, "main"}, {ResourceKind::Home, "home"}, {ResourceKind::Offer, "offer"}};
  for (const auto& locale : kLocales) {
    // Compares the texts whole, down to line ends. A program built before a message file was
    // edited fails here until it is built again.
    for (auto [kind, name] : kinds) EXPECT_EQ(fluent_resource(locale, kind), fluent::testing::read_file(file_of(locale, name)));
  }
}

TEST(MessageFiles, FormatAsTheReferenceFormatter) {
  for (const auto& locale : kLocales) {
    // The files are handed over by path and not as embedded texts. The test above ties the two
    // together, so agreement found here holds for what the program carries as well.
    fluent::testing::expect_same_as_reference(locale, {file_of(locale, "main"), file_of(locale, "home"), file_of(locale, "offer")});
  }
}

}  // namespace
}  // namespace zv::localization
