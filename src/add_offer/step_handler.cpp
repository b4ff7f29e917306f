/*
 * Serves the wizard's form posts and renders the picture step. A post is admitted by what earlier
 * layers left on the request, then the step query parameter picks the function to run. Steps 1 to
 * 3 follow one path: read the known fields, find the session id, call the step's logic, and answer
 * with an error line or the next step's fragment. The answers given so far live in the session
 * repository under the cookie's id, which step 1 hands out. Step 4 goes to a handler passed in
 * with the dependencies.
 */
#include "src/add_offer/step_handler.hpp"

#include "lib/html/writer.hpp"
#include "lib/http/extract.hpp"
#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/add_offer/session_cookie.hpp"
#include "src/add_offer/step_logic.hpp"
#include "src/auth/layers.hpp"
#include "src/auth/user_sync.hpp"
#include "src/core/html_page/html_page.hpp"
#include "src/core/request_context/layers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <stdexcept>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;
using localization::FluentTranslator;

constexpr std::string_view kStep2Target = "server::add_offer::steps::step2";
constexpr std::string_view kHelpersTarget = "server::add_offer::route_helpers";

using Fields = std::map<std::string, std::string, std::less<>>;

// Every part is read as text; only the step's own names are kept, the later of two wins.
// Nothing when the body is not multipart or a part cannot be read.
asio::awaitable<std::optional<Fields>> read_fields(http::Request& request, std::span<const std::string_view> names) {
  auto multipart = co_await http::read_multipart(request);
  if (!multipart) co_return std::nullopt;
  Fields fields;
  while (true) {
    auto field = multipart->next_field();
    if (!field) co_return std::nullopt;
    if (!*field) break;
    auto text = (*field)->text();
    if (!text) co_return std::nullopt;
    const auto& name = (*field)->name();
    if (name && std::find(names.begin(), names.end(), *name) != names.end()) fields[*name] = std::move(*text);
  }
  co_return fields;
}

// Keeps absent and empty apart. Step 1 refuses an absent field as a broken form, while steps 2 and
// 3 turn it into empty text with value_or.
std::optional<std::string> field(const Fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

http::Response unprocessable_key(const FluentTranslator& t, std::string_view key) {
  return unprocessable_html_response(t.translate(key));
}

// min_length comes from the error that the step logic returned, so the number shown is the one
// that was checked.
http::Response too_short(const FluentTranslator& t, std::string_view label_key, std::size_t min_length) {
  return unprocessable_html_response(fmt::format("{}: {}", t.translate(label_key), t.translate_min_symbols(min_length)));
}

// Holds references to the translator and the request, so it must not outlive them. That works
// because the handler awaits the chosen step before it returns.
struct StepRequest {
  const FluentTranslator& translator;
  std::string page_url;
  http::Request& http;
};

// Step 1 takes either the id of a listed hobby or a name the user typed, stores the choice under
// the session id and answers with the describe step. The id may come from the cookie or be new,
// which is why the cookie is sent from here.
asio::awaitable<http::Response> hobby_step(const StepHandlerDeps& deps, StepRequest r) {
  static constexpr std::array<std::string_view, 2> kNames{"hobby_id", "own_hobby"};
  auto fields = co_await read_fields(r.http, kNames);
  if (!fields) co_return http::empty_response(http::Status::bad_request);
  std::string session_id = session_id_or_new(http::CookieJar::from(r.http));
  // A cookie that outlived its published session (the answer that cleared it was lost) must
  // not carry a new post: that one would be taken for the post that went out.
  if (deps.claims) {
    // These claims tell whether an id has already gone out as a post and are unrelated to the
    // user's claims. A failed lookup ends the request, because going on could reuse a spent id.
    auto gone = co_await deps.claims->published(session_id);
    if (!gone) co_return app_error_response(AppError::repository(std::move(gone.error())));
    if (*gone) session_id = new_session_id();
  }
  // Read before handle_step1 runs, so the describe answers used for the next form are those the
  // session held before this post.
  auto stored = co_await deps.sessions->read_add_offer_session(session_id);
  if (!stored) co_return app_error_response(AppError::repository(std::move(stored.error())));

  const auto hobby_id = field(*fields, "hobby_id");
  const auto own_hobby = field(*fields, "own_hobby");
  // Both fields must be present even though one has to be blank; a form that lacks either one is
  // not the form this step expects.
  if (!hobby_id || !own_hobby) co_return unprocessable_key(r.translator, "error-incorrect-data-refresh");
  std::string id = trimmed(*hobby_id);
  std::string own = trimmed(*own_hobby);
  // Equal emptiness means both are filled or neither is, and exactly one is allowed. Trimming
  // comes first, so an own_hobby of spaces next to a chosen id counts as blank.
  if (id.empty() == own.empty()) co_return unprocessable_key(r.translator, "error-incorrect-data-refresh");
  HobbyChoice choice = id.empty() ? HobbyChoice{OwnHobby{std::move(own), r.translator.code()}}
                                  : HobbyChoice{HobbyId{std::move(id)}};

  auto done = co_await handle_step1(*deps.sessions, *deps.hobbies, session_id, std::move(choice));
  if (!done) {
    co_return std::visit(
        [&](const auto& e) -> http::Response {
          using E = std::decay_t<decltype(e)>;
          // An error type without a branch of its own falls to the last one and gets the general
          // refresh message. A type added to the variant therefore compiles here without notice
          // and needs its branch added by hand.
          if constexpr (std::is_same_v<E, HobbyStepError::HobbyNameTooShort>)
            return too_short(r.translator, "hobby-name", e.min_length);
          else if constexpr (std::is_same_v<E, HobbyStepError::HobbyNotFound>)
            return unprocessable_key(r.translator, "error-hobby-not-found-refresh");
          else if constexpr (std::is_same_v<E, AppError>)
            return app_error_response(e);
          else
            return unprocessable_key(r.translator, "error-incorrect-data-refresh");
        },
        done.error().value);
  }
  // The session may not exist yet, so *stored is tested before its describe answers are taken.
  std::optional<DescribeStep> describe = *stored ? (*stored)->describe : std::nullopt;
  auto response = co_await deps.fragments.describe_step(r.translator, r.page_url, describe);
  // The cast comes before the multiplication, so the product is computed in 64 bits. A ttl of 30
  // minutes gives 1800 seconds.
  const auto max_age = static_cast<std::int64_t>(deps.config->add_offer_session_config.ttl_minutes) * 60;
  // Sent only when the step succeeded. It also goes out for an id the browser already had, which
  // starts its Max-Age anew.
  co_return set_session_cookie(std::move(response), session_id, max_age);
}

// Step 2 builds either a plain title or, when parent_listing_id is filled, a link to the listing
// that the new post continues. Missing title, offer and post_type fields become empty text and are
// left to handle_step2 to judge.
asio::awaitable<http::Response> describe_step(const StepHandlerDeps& deps, StepRequest r) {
  static constexpr std::array<std::string_view, 4> kNames{"title", "offer", "post_type", "parent_listing_id"};
  auto fields = co_await read_fields(r.http, kNames);
  if (!fields) co_return http::empty_response(http::Status::bad_request);
  // Without a usable cookie this is a fresh id under which no earlier step has stored anything,
  // and this step does not send it back to the browser.
  const std::string session_id = session_id_or_new(http::CookieJar::from(r.http));

  std::string title = field(*fields, "title").value_or("");
  // The title is copied here because it is moved into the RootListingSummary if a parent follows.
  TitleOrParent title_or_parent = Title{title};
  // A blank parent means a post of its own. Text that is no UUID is refused here, before
  // handle_step2 is called.
  if (const std::string parent = trimmed(field(*fields, "parent_listing_id").value_or("")); !parent.empty()) {
    const auto parent_id = db::Uuid::parse(parent);
    if (!parent_id) co_return unprocessable_key(r.translator, "error-invalid-parent-post");
    title_or_parent = RootListingSummary{*parent_id, std::move(title)};
  }
  DescribeStep step{std::move(title_or_parent), field(*fields, "offer").value_or(""),
                    trimmed(field(*fields, "post_type").value_or("")), {}};

  std::optional<auth::User> user;
  const auto* claims = r.http.extensions().get<auth::OptionalUserClaims>();
  // Signing in is optional for this step. After a failed sync it goes on without a user, and
  // handle_step2 can still ask for a login if a series is being continued. Step 4 answers 403 in
  // the same situation.
  if (claims && claims->claims) {
    auto synced = co_await auth::sync_user(*deps.users, *claims->claims);
    if (synced) user = std::move(*synced);
    else log::error(kStep2Target, "Failed to sync user for add-offer step 2: {}", synced.error());
  }

  auto done = co_await handle_step2(*deps.sessions, *deps.listings, *deps.post_types, std::move(user), session_id,
                                    std::move(step));
  if (!done) {
    co_return std::visit(
        [&](const auto& e) -> http::Response {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, DescribeStepError::TitleTooShort>)
            return too_short(r.translator, "offer-title", e.min_length);
          else if constexpr (std::is_same_v<E, DescribeStepError::DescriptionTooShort>)
            return too_short(r.translator, "offer-text", e.min_length);
          else if constexpr (std::is_same_v<E, DescribeStepError::LoginToContinueSeries>)
            return unprocessable_key(r.translator, "error-login-to-continue-series");
          else if constexpr (std::is_same_v<E, DescribeStepError::InvalidParentPost>)
            return unprocessable_key(r.translator, "error-invalid-parent-post");
          else if constexpr (std::is_same_v<E, DescribeStepError::InvalidPostType>)
            return unprocessable_key(r.translator, "error-invalid-post-type");
          else if constexpr (std::is_same_v<E, AppError>)
            return app_error_response(e);
          else
            return unprocessable_key(r.translator, "error-incorrect-data-refresh");
        },
        done.error().value);
  }
  // Returned without set_session_cookie, so the cookie's age set in step 1 is not renewed here.
  co_return deps.fragments.location_step(r.translator, r.page_url, std::nullopt);
}

// Step 3 passes the chosen place to handle_step3 together with the page's language, then renders
// the picture step directly and not through an injected fragment function.
asio::awaitable<http::Response> location_step(const StepHandlerDeps& deps, StepRequest r) {
  static constexpr std::array<std::string_view, 1> kNames{"selected_location"};
  auto fields = co_await read_fields(r.http, kNames);
  if (!fields) co_return http::empty_response(http::Status::bad_request);
  const std::string session_id = session_id_or_new(http::CookieJar::from(r.http));
  std::string location = trimmed(field(*fields, "selected_location").value_or(""));
  // A blank place gets a bare 400 and no error line, like the unlisted errors at the end of the
  // mapping below.
  if (location.empty()) co_return http::empty_response(http::Status::bad_request);

  auto done = co_await handle_step3(*deps.sessions, *deps.geocoder, *deps.countries, session_id, std::move(location),
                                    r.translator.code());
  if (!done) {
    co_return std::visit(
        [&](const auto& e) -> http::Response {
          using E = std::decay_t<decltype(e)>;
          // Sends the message alone. Unlike session_expired_response, it neither deletes the
          // session nor clears the cookie.
          if constexpr (std::is_same_v<E, LocationStepError::SessionExpiredOrInvalid>)
            return unprocessable_key(r.translator, "error-session-expired-or-invalid");
          else if constexpr (std::is_same_v<E, AppError>)
            return app_error_response(e);
          else
            return http::empty_response(http::Status::bad_request);
        },
        done.error().value);
  }
  // This is the ratio that step 4 hands to the image processing. Both read the same setting, so
  // the rectangle drawn in the browser matches what the server works with.
  co_return html_page_response(
      picture_step_fragment(r.translator, r.page_url, deps.config->asset_config.aspect_ratio));
}

// The Alpine component of the picture step: a Cropper.js editor on the chosen file, whose
// rectangle goes into the hidden crop fields. The step arrives long after Alpine started, so
// the component is a global function that x-data calls, not one registered at Alpine's init.
constexpr std::string_view kImageUploadScript = R"~(window.imageUploadHandler = function () {
  return {
    cropper: null,
    imagePreviewEl: null,
    hasImageSelected: false,
    aspectRatio() {
      return window.offerImageAspectRatio !== undefined ? window.offerImageAspectRatio : 16 / 9;
    },
    init() {
      this.imagePreviewEl = document.getElementById('image-preview-for-crop');
      if (!this.imagePreviewEl) console.error("Image preview element ('image-preview-for-crop') not found on init.");
    },
    resetPreview() {
      if (this.cropper) { this.cropper.destroy(); this.cropper = null; }
      if (this.imagePreviewEl) { this.imagePreviewEl.src = ''; this.imagePreviewEl.classList.add('hidden'); }
      this.hasImageSelected = false;
    },
    handleFileSelect(event) {
      const file = event.target.files && event.target.files[0];
      if (!this.imagePreviewEl) {
        this.hasImageSelected = false;
        console.error('Image preview element not set in handleFileSelect.');
        return;
      }
      if (!file || !file.type.startsWith('image/')) { this.resetPreview(); return; }
      this.hasImageSelected = true;
      const reader = new FileReader();
      reader.onload = (e) => {
        this.imagePreviewEl.src = e.target.result;
        this.imagePreviewEl.classList.remove('hidden');
        if (this.cropper) { this.cropper.destroy(); this.cropper = null; }
        if (typeof Cropper === 'undefined') { console.error('Cropper.js is not loaded'); return; }
        this.cropper = new Cropper(this.imagePreviewEl, {
          aspectRatio: this.aspectRatio(),
          viewMode: 1,
          dragMode: 'move',
          autoCropArea: 0.9,
          responsive: true,
          checkOrientation: false,
          crop: () => this.updateCropData(),
        });
      };
      reader.readAsDataURL(file);
    },
    isValid() { return true; },
    updateCropData() {
      if (!this.cropper) return;
      const d = this.cropper.getData(true);
      this.$refs.cropX.value = d.x;
      this.$refs.cropY.value = d.y;
      this.$refs.cropWidth.value = d.width;
      this.$refs.cropHeight.value = d.height;
    },
    prepareSubmit() { this.updateCropData(); },
  };
};)~";

}  // namespace

// The index plus one is the step number, so "step3" gives 3. The match is exact: "Step1" and
// "step5" give nothing, and the post then answers 400.
std::optional<int> parse_step(std::string_view text) {
  constexpr std::array<std::string_view, 4> kNames{"step1", "step2", "step3", "step4"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (text == kNames[i]) return static_cast<int>(i) + 1;
  return std::nullopt;
}

std::string add_offer_page_url(std::string_view language_code) {
  return fmt::format("/{}/{}", language_code, kAddOfferPage);
}

// Expects a page_url without a query, because it adds the question mark itself: "/en/x" with
// "step4" gives "/en/x?step=step4".
std::string step_url(std::string_view page_url, std::string_view step_name) {
  return fmt::format("{}?{}={}", page_url, "step", step_name);
}

// The status is what brings the line to the right place: the picture form sends 422 answers to
// #errors-container through hx-target-422, while its normal target is the whole step.
http::Response unprocessable_html_response(std::string message) {
  auto response = http::text_response(http::Status::unprocessable_entity, std::move(message));
  // The forms swap their answers outerHTML; an error line that replaced the container itself
  // would leave no container for the next one.
  response.set("HX-Reswap", "innerHTML");
  return response;
}

// Takes the id by value, so the coroutine keeps its own copy while the deletion is awaited. A
// failed deletion is only logged, because the user's answer is the same and the cookie is cleared
// either way. An absent or empty id skips the deletion.
asio::awaitable<http::Response> session_expired_response(std::optional<std::string> session_id,
                                                         const FluentTranslator& translator,
                                                         AddOfferSessionRepository& sessions) {
  auto response = unprocessable_html_response(translator.translate("error-session-expired-or-invalid"));
  if (session_id && !session_id->empty()) {
    auto deleted = co_await sessions.delete_add_offer_session(*session_id);
    if (!deleted) log::error(kHelpersTarget, "Failed to delete session {}: {}", *session_id, deleted.error().display());
  }
  // With the id gone from the browser, the next step 1 finds no cookie and starts a new session.
  co_return set_session_cookie(std::move(response), "", 0);
}

// One answer carries two out-of-band blocks: the step's content and the scripts it needs. The
// component reads window.offerImageAspectRatio when a chosen file has been loaded, so that value
// may be set after the component is defined.
std::string picture_step_fragment(const FluentTranslator& translator, std::string_view page_url, double aspect_ratio) {
  const std::string form_url = step_url(page_url, "step4");
  const std::string back_url = step_url(page_url, "step3");
  // Becomes script source, for example "window.offerImageAspectRatio = 1.5;" for a ratio of 1.5.
  const std::string ratio_line = fmt::format("window.offerImageAspectRatio = {};", aspect_ratio);
  return html::Writer::render([&](html::Writer& w) {
    // The errors-container span has to be part of this block, as the form below sends its 422
    // answers there.
    w.raw(R"~(<div id="add-offer-step-content" hx-swap-oob="true"><div class="offer-image-upload px-10" x-data="imageUploadHandler()"><div id="validation-errors"><span id="errors-container" class="text-red-500 text-sm"></span></div><h4 class="capitalize font-bold mb-4">)~");
    w.text(translator.translate("add-image-to-offer"));
    w.raw(R"~(</h4><form hx-post=")~");
    w.text(form_url);
    // The browser's own submit is stopped and htmx posts on the "confirmed" event. A signed-in
    // user raises it at once. Otherwise the sign-in dialog is requested and $watch raises the
    // event once isSignedIn turns true; waitingForAuth keeps an unrelated sign-in from publishing.
    // prepareSubmit runs first on both paths, so the hidden fields hold the latest rectangle.
    w.raw(R"~(" hx-target="#add-offer-step-content" hx-target-422="#errors-container" hx-encoding="multipart/form-data" hx-swap="outerHTML" hx-indicator=".htmx-indicator" x-data="{ waitingForAuth: false }" x-init="$watch('$store.auth.isSignedIn', value =&gt; { if (value &amp;&amp; waitingForAuth) { prepareSubmit(); htmx.trigger($el, 'confirmed'); waitingForAuth = false; } })" hx-trigger="confirmed" @submit.prevent="if (!$store.auth.isSignedIn) { waitingForAuth = true; $dispatch('sign-in'); } else { prepareSubmit(); htmx.trigger($el, 'confirmed'); }"><div class="mb-4"><label for="image-upload-input" class="block text-sm font-medium text-gray-700 first-letter:uppercase">)~");
    w.text(translator.translate("select-image"));
    // What the browser can show for cropping and step 4 decodes; step 4 still takes the BMP
    // and TIFF files a client sends without this chooser.
    w.raw(R"~(</label><input class="mt-1 block w-full text-sm text-gray-900 border border-gray-300 rounded-lg cursor-pointer bg-gray-50 focus:outline-none p-2" type="file" id="image-upload-input" name="image_file" accept="image/png, image/jpeg, image/webp" @change="handleFileSelect($event)"></div><div class="mb-4 w-full max-w-md mx-auto flex justify-center"><div class="max-w-full"><img id="image-preview-for-crop" src="" alt=")~");
    w.text(translator.translate("image-preview"));
    // The input names are the ones parse_step4_form looks for, and the x-ref names are the ones
    // updateCropData writes to, so each must change together with its counterpart. With no file
    // chosen the inputs stay empty, and step 4 drops them.
    w.raw(R"~(" class="hidden object-contain max-h-[400px] block"></div></div><input type="hidden" name="crop_x" x-ref="cropX"><input type="hidden" name="crop_y" x-ref="cropY"><input type="hidden" name="crop_width" x-ref="cropWidth"><input type="hidden" name="crop_height" x-ref="cropHeight"><div class="mt-8 flex justify-between"><button class="p-2 rounded-lg bg-blue-900 text-white cursor-pointer" hx-get=")~");
    w.text(back_url);
    // type="button" keeps this button from submitting the form; it only loads the previous step.
    w.raw(R"~(" hx-target="#add-offer-step-content" hx-swap="outerHTML" hx-indicator=".htmx-indicator" type="button">)~");
    w.text(translator.translate("previous"));
    w.raw(R"~(</button><button type="submit" class="p-2 rounded-lg text-white bg-blue-900 cursor-pointer"><span x-show="$store.auth.isSignedIn">)~");
    w.text(translator.translate("publish"));
    w.raw(R"~(</span><span x-show="!$store.auth.isSignedIn" x-cloak="">)~");
    w.text(translator.translate("login-and-publish"));
    w.raw(R"~(</span></button><img class="htmx-indicator size-6" src="/static/loading.svg" alt=""></div></form></div></div>)~");
    // Replaced by its own id, so coming back to this step swaps the scripts and does not pile them
    // up.
    w.raw(R"~(<div id="add-offer-step-scripts" hx-swap-oob="true"><script>)~");
    // Written raw because browsers do not decode entities inside a script element: an escaped &&
    // would be a syntax error.
    w.raw(kImageUploadScript);
    w.raw("</script><script>");
    w.text(ratio_line);
    w.raw("</script></div>");
  }).release();
}

// Throws while the handler is being built if a step fragment is absent, so a wiring mistake shows
// before any request is served. step4 may be left unset, and that step then answers 400.
http::Handler add_offer_step_post(StepHandlerDeps deps) {
  if (!deps.fragments.describe_step || !deps.fragments.location_step)
    throw std::invalid_argument("add_offer_step_post needs both step fragments");
  return [deps = std::make_shared<const StepHandlerDeps>(std::move(deps))](
             http::Request& request) -> asio::awaitable<http::Response> {
    const auto* translator_ptr = request.extensions().get<localization::FluentTranslatorPtr>();
    if (translator_ptr == nullptr || !*translator_ptr) co_return auth::missing_extension_response("FluentTranslator");
    const auto* htmx = request.extensions().get<request_context::HtmxRequestInfo>();
    if (htmx == nullptr) co_return auth::missing_extension_response("HtmxRequestInfo");
    // Only the entry itself is required. The claims inside may be empty, because the steps before
    // publication also work for visitors who are not signed in.
    if (request.extensions().get<auth::OptionalUserClaims>() == nullptr)
      co_return auth::missing_extension_response("OptionalUserClaims");

    // The answers are fragments for htmx to swap into an open page, so a post made without htmx is
    // refused.
    if (!htmx->is_htmx) co_return http::empty_response(http::Status::forbidden);
    const FluentTranslator& translator = **translator_ptr;
    StepRequest r{translator, add_offer_page_url(translator.code()), request};
    const auto pairs = http::query_pairs(request);
    const auto step_text = http::query_value(pairs, "step");
    const auto step = step_text ? parse_step(*step_text) : std::nullopt;
    if (!step) co_return http::empty_response(http::Status::bad_request);
    // parse_step yields 1 to 4 only, so the default branch is step 4.
    switch (*step) {
      case 1: co_return co_await hobby_step(*deps, r);
      case 2: co_return co_await describe_step(*deps, r);
      case 3: co_return co_await location_step(*deps, r);
      default:
        if (deps->step4) co_return co_await deps->step4(request);
        co_return http::empty_response(http::Status::bad_request);
    }
  };
}

}  // namespace zv::add_offer
