#include "src/server_functions/page_services.hpp"

#include "lib/http/extract.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/add_offer/image_processing.hpp"
#include "src/add_offer/publish.hpp"
#include "src/add_offer/step_logic.hpp"
#include "src/auth/user_sync.hpp"
#include "src/core/telemetry/http_trace.hpp"
#include "src/server_functions/add_offer_session.hpp"

namespace zv::server_functions {

namespace {

constexpr std::string_view kHobbyTarget = "server::next::ssr_context::services::hobby_service";
constexpr std::string_view kSessionTarget = "server::next::ssr_context::services::add_offer_session_service";

}  // namespace

ServiceResult<std::optional<auth::User>> AuthServiceImpl::get_user(const RenderContext& context) const {
  // The fixed cookie name of the sign-in service's script, whatever `token_cookie` says.
  const auto jar = http::CookieJar::from(context.request());
  const auto token = jar.get("__session");
  if (!token) co_return std::nullopt;
  auto claims = auth::verify_session_token(*token, public_key);
  if (!claims) co_return std::unexpected(std::move(claims.error()));
  auto user = co_await auth::sync_user(*user_repository, std::move(*claims));
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return std::optional<auth::User>(std::move(*user));
}

ServiceResult<std::vector<ResolvedLocation>> GeoServiceImpl::search(std::string lang, std::string query) const {
  log::info("server::next::ssr_context::services::geo_service", "GeoService.search {}, {}", lang, query);
  if (query.empty()) co_return std::vector<ResolvedLocation>{};
  auto places = co_await add_offer::nominatim_search(geocoder, query, lang);
  if (!places) co_return std::unexpected(std::string(geocode_error_name(places.error())));
  std::vector<ResolvedLocation> out;
  out.reserve(places->size());
  for (auto& place : *places)
    out.push_back(ResolvedLocation{GeoPoint{place.latitude, place.longitude}, std::move(place.label)});
  co_return out;
}

ServiceResult<ResolvedLocation> GeoServiceImpl::reverse(std::string lang, double lat, double lng) const {
  auto address = co_await add_offer::nominatim_reverse(geocoder, Coordinates{lat, lng}, lang);
  if (!address) co_return std::unexpected(std::string(geocode_error_name(address.error())));
  // City (or town), county and country as far as they are given; an empty part still counts.
  std::string joined;
  for (const auto* part : {&address->city, &address->county}) {
    if (!*part) continue;
    joined += **part;
    joined += ", ";
  }
  joined += address->country;
  co_return ResolvedLocation{GeoPoint{lat, lng}, std::move(joined)};
}

HobbyServiceImpl::HobbyServiceImpl(std::shared_ptr<HobbyTranslationRepository> hobby_translation_repository,
                                   std::shared_ptr<HobbyRepository> hobby_repository,
                                   std::optional<HobbySearchCache::Options> keep)
    : hobby_translation_repository(std::move(hobby_translation_repository)),
      hobby_repository(std::move(hobby_repository)) {
  if (keep)
    kept_ = std::make_shared<KeptAnswers>(
        KeptAnswers::Options{keep->capacity, keep->time_to_live, std::move(keep->now)});
}

ServiceResult<HobbyMatches> HobbyServiceImpl::search(std::string lang, std::string query) const {
  log::info(kHobbyTarget, "search {}, {}", lang, query);
  HobbySearchCache::Key key{std::move(lang), std::move(query)};
  if (kept_)
    if (auto kept = kept_->get(key)) co_return std::move(*kept);
  auto rows = co_await hobby_translation_repository->search_hobby_translations_by_prefix(key.language_code, key.typed);
  if (!rows) co_return std::unexpected(rows.error().display());
  std::vector<Hobby> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(Hobby{row.hobby_id.to_string(), std::move(row.name)});
  HobbyMatches matches(std::move(out));
  // Within the bounds the repository's own cache keeps to; a text that is not JSON is written
  // again (and refused again) on every call.
  if (kept_ && key.keepable() && matches.json() && matches.hobbies().size() <= HobbySearchCache::kMaxRows &&
      (*matches.json())->bytes().size() <= HobbySearchCache::kMaxAnswerBytes)
    kept_->insert(std::move(key), matches);
  co_return matches;
}

ServiceResult<bool> HobbyServiceImpl::exists(std::string id) const {
  log::info(kHobbyTarget, "exists {}", id);
  auto uuid = db::Uuid::parse(id);
  if (!uuid) co_return std::unexpected(std::move(uuid.error()));
  auto row = co_await hobby_repository->get_hobby_by_id(*uuid);
  if (!row) co_return std::unexpected(row.error().display());
  co_return row->has_value();
}

ServiceResult<std::optional<Hobby>> HobbyServiceImpl::get(std::string lang, std::string id) const {
  log::info(kHobbyTarget, "get {}, {}", lang, id);
  auto uuid = db::Uuid::parse(id);
  if (!uuid) co_return std::unexpected(std::move(uuid.error()));
  auto row = co_await hobby_translation_repository->get_hobby_translation(*uuid, lang);
  if (!row) co_return std::unexpected(row.error().display());
  if (!*row) co_return std::nullopt;
  co_return Hobby{(*row)->hobby_id.to_string(), std::move((*row)->name)};
}

ServiceResult<AddOfferSessionServiceImpl::Target> AddOfferSessionServiceImpl::target(
    const RenderContext& context, std::optional<std::string> asked) const {
  // The cookie is renewed (or made) whatever the answer.
  auto id = add_offer_session_id(context);
  if (!asked || *asked == id) co_return Target{std::move(id)};
  // Another tab's new post, or an expired cookie, moved the cookie off the page's id.
  if (db::Uuid::parse(*asked)) {
    auto gone = co_await published(*asked);
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    if (*gone) co_return Target{std::move(*asked), false};
  }
  // Moved: the cookie holds another post now. Missing: it holds nothing (it expired, and this
  // answer's cookie is a new empty one), so the page may fill in a new session.
  log::info(kSessionTarget, "session {} is not the cookie's {}", *asked, id);
  auto held = co_await add_offer_session_repository->read_add_offer_session(id);
  if (!held) co_return std::unexpected(held.error().display());
  bool moved = held->has_value();
  if (!moved) {
    auto gone = co_await published(id);
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    moved = gone->has_value();
  }
  co_return std::unexpected(std::string(moved ? "SessionMoved" : "SessionMissing"));
}

ServiceResult<SubmitOutcome> AddOfferSessionServiceImpl::submit(const RenderContext& context,
                                                                std::optional<std::string> image,
                                                                std::optional<std::string> session_id) const {
  const auto& services = context.services();
  // The cookie is renewed even when the submission is refused.
  auto target_id = co_await target(context, std::move(session_id));
  if (!target_id) co_return std::unexpected(std::move(target_id.error()));
  // Another tab's post that went out: the page looks it up, where only its author is answered.
  if (!target_id->cookies) co_return std::unexpected(std::string("Published"));
  auto user = co_await services.auth->get_user(context);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return std::unexpected(std::string("Unauthorized"));
  std::optional<add_offer::Step4Image> picture;
  if (image) {
    // Labelled WebP by the submit function; the bytes must say so too before anything is stored.
    if (!add_offer::is_submittable_webp(*image))
      co_return std::unexpected(std::string(add_offer::Step4Error::unsupported_format_or_aspect_ratio().name()));
    picture = add_offer::Step4Image{"image/webp", std::make_shared<const std::string>(std::move(*image))};
  }
  const bool with_picture = picture.has_value();
  std::optional<std::string> session(std::move(target_id->id));
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  add_offer::Submitter submitter = add_offer::submitter_of(context.request());
  auto done = co_await add_offer::publish_step4(publish, **user, std::move(session), std::move(picture),
                                                telemetry::request_span(context.request()), std::move(submitter));
  // Only the code text reaches the caller.
  if (!done) co_return std::unexpected(std::string(done.error().name()));
  // The cookie keeps the published id: a reload while this answer is lost still finds the
  // post, and the next post's first step gets a new id.
  co_return SubmitOutcome{std::move(done->session), done->now, done->now && with_picture};
}

ServiceResult<std::optional<PublishedRecord>> AddOfferSessionServiceImpl::published(std::string id) const {
  // Without the claims (a test's bare service) nothing was published through this one.
  if (!publish.claims) co_return std::nullopt;
  auto found = co_await publish.claims->published(std::move(id));
  if (!found) co_return std::unexpected(found.error().display());
  co_return std::move(*found);
}

ServiceResult<std::optional<WizardSession>> AddOfferSessionServiceImpl::shown_published(const RenderContext& context,
                                                                                        PublishedRecord record) const {
  // A published post is shown to the user who published it, and to nobody else.
  const auto& auth = context.services().auth;
  if (!auth) co_return std::nullopt;
  auto user = co_await auth->get_user(context);
  // A sign-in that does not verify (an expired token) is nobody's: the record stays unshown, as
  // to a visitor.
  if (!user || !*user || !record.published_by((*user)->id)) co_return std::nullopt;
  co_return WizardSession(PublishedSession{std::move(record.session)});
}

ServiceResult<std::string> AddOfferSessionServiceImpl::update(const RenderContext& context, UpdateCommand command,
                                                              std::optional<std::string> session_id) const {
  log::info(kSessionTarget, "update - {}", debug_text(command));
  const auto& services = context.services();
  const bool first_step = std::holds_alternative<HobbyChoice>(command);
  std::string id;
  if (session_id == kNewSessionId) {
    // A post the page starts: never into whatever the cookie holds now.
    if (!first_step) co_return std::unexpected(std::string("IncorrectData"));
    id = restart_add_offer_session(context);
  } else {
    const bool named = session_id.has_value();
    auto found = co_await target(context, std::move(session_id));
    if (!found) co_return std::unexpected(std::move(found.error()));
    id = std::move(found->id);
    // Another id is answered only when it went out; the cookie's is looked up here.
    bool gone = !found->cookies;
    if (found->cookies) {
      auto record = co_await published(id);
      if (!record) co_return std::unexpected(std::move(record.error()));
      gone = record->has_value();
    }
    // After the post went out, a first step that names no id starts the next post under a
    // new id; any other answer (another tab's) changes nothing, and the page shows what was
    // published.
    if (gone) {
      if (!first_step || named) co_return std::unexpected(std::string("Published"));
      id = restart_add_offer_session(context);
    }
  }
  log::info(kSessionTarget, "session - {}", id);
  // Only the code text reaches the caller; the step's own detail is dropped.
  auto failed = [](const auto& error) { return std::unexpected(std::string(add_offer::step_error_code(error))); };
  if (auto* choice = std::get_if<HobbyChoice>(&command)) {
    HobbyChoice hobby = std::move(*choice);
    auto done = co_await add_offer::handle_step1(*add_offer_session_repository, *hobby_repository, id,
                                                 std::move(hobby));
    if (!done) co_return failed(done.error());
    co_return id;
  }
  if (auto* describe = std::get_if<DescribeStep>(&command)) {
    std::optional<auth::User> user;
    // Only continuing a series needs the author; a new title goes without sign-in.
    if (std::holds_alternative<RootListingSummary>(describe->title_or_parent)) {
      auto found = co_await services.auth->get_user(context);
      if (!found) co_return std::unexpected(std::move(found.error()));
      user = std::move(*found);
    }
    DescribeStep step = std::move(*describe);
    auto done = co_await add_offer::handle_step2(*add_offer_session_repository, *listing_repository,
                                                 *post_type_repository, std::move(user), id, std::move(step));
    if (!done) co_return failed(done.error());
    co_return id;
  }
  auto& location = std::get<LocationCommand>(command);
  auto point = fmt::format("{},{}", text::plain_decimal(location.coordinates.latitude), text::plain_decimal(location.coordinates.longitude));
  std::string language = std::move(location.language_code);
  auto done = co_await add_offer::handle_step3(*add_offer_session_repository, *geocoder, *country_repository, id,
                                               std::move(point), std::move(language));
  if (!done) co_return failed(done.error());
  co_return id;
}

ServiceResult<std::optional<WizardSession>> AddOfferSessionServiceImpl::get(const RenderContext& context,
                                                                            std::optional<std::string> asked) const {
  // An id the page names answers only whether it was published: the cookie alone opens a
  // session being filled in.
  if (asked) {
    auto gone = co_await published(*asked);
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    if (!*gone) co_return std::nullopt;
    co_return co_await shown_published(context, std::move(**gone));
  }
  auto id = add_offer_session_id(context);
  log::info(kSessionTarget, "get for session {}", id);
  auto gone = co_await published(id);
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  if (*gone) {
    auto shown = co_await shown_published(context, std::move(**gone));
    if (!shown || *shown) co_return shown;
    // Someone else's post under this cookie: its id is spent, so the page starts a new one.
    restart_add_offer_session(context);
    co_return std::nullopt;
  }
  auto session = co_await add_offer_session_repository->read_add_offer_session(std::move(id));
  if (!session) co_return std::unexpected(session.error().display());
  if (!*session) co_return std::nullopt;
  co_return WizardSession(std::move(**session));
}

ServiceResult<std::vector<RootListingSummary>> DescribeServiceImpl::search_parent_listings(
    const RenderContext& context, std::string title_fragment) const {
  const auto& auth = context.services().auth;
  auto user = co_await auth->get_user(context);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return std::unexpected(std::string("Unauthorized"));
  // The repository escapes the fragment for ILIKE and wraps it as "contains".
  const std::string trimmed(utf8::trim_white_space(title_fragment));
  auto rows = co_await listing_repository->search_root_listings((*user)->id, trimmed);
  if (!rows) co_return std::unexpected(rows.error().display());
  std::vector<RootListingSummary> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(RootListingSummary{row.id, std::move(row.name)});
  co_return out;
}

ServiceResult<std::vector<UserHobbyTagSummary>> DescribeServiceImpl::search_user_hobby_tags(
    const RenderContext& context, std::string name_fragment, std::string language_code,
    std::optional<std::string> session_id) const {
  auto id = add_offer_session_id(context);
  // A tab left on an older post gets none of the newer one's tags.
  if (session_id && *session_id != id) co_return std::vector<UserHobbyTagSummary>{};
  auto session = co_await add_offer_session_repository->read_add_offer_session(std::move(id));
  if (!session) co_return std::unexpected(session.error().display());
  // Suggestions exist only for a catalogue hobby.
  const HobbyId* hobby = *session ? std::get_if<HobbyId>(&(*session)->hobby) : nullptr;
  if (hobby == nullptr) co_return std::vector<UserHobbyTagSummary>{};
  auto hobby_id = db::Uuid::parse(hobby->value);
  if (!hobby_id) co_return std::unexpected(std::move(hobby_id.error()));
  std::string language(utf8::trim_white_space(language_code));
  std::string fragment(utf8::trim_white_space(name_fragment));
  auto rows = co_await tag_repository->search_user_hobby_tags_by_name(*hobby_id, std::move(language), std::move(fragment));
  if (!rows) co_return std::unexpected(rows.error().display());
  std::vector<UserHobbyTagSummary> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(UserHobbyTagSummary{row.id, std::move(row.name)});
  co_return out;
}

ServiceResult<std::vector<PostTypeSummary>> DescribeServiceImpl::post_types(std::string language_code) const {
  const std::string trimmed(utf8::trim_white_space(language_code));
  auto rows = co_await post_type_repository->list_post_type_translations(trimmed);
  if (!rows) co_return std::unexpected(rows.error().display());
  std::vector<PostTypeSummary> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(PostTypeSummary{std::move(row.post_type_code), std::move(row.name)});
  co_return out;
}

}  // namespace zv::server_functions
