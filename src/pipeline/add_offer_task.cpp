/*
 * Stores a finished post as a listing with its H3 cells and hobby tags, all in one transaction
 * that commits last. The task reads the message, the hobby id and the language from the flow
 * context, cleans the tags and inserts the listing before it links them. The listing id is derived
 * from the job id, so running a stored job again meets the unique key and ends as already
 * existing. Tag statements that may collide run in savepoints, which lets the work around them go
 * on.
 */
#include "src/pipeline/add_offer_task.hpp"

#include "lib/h3/h3.hpp"
#include "lib/html/sanitise.hpp"
#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/repositories/catalog_repositories.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <set>

namespace zv::pipeline {

namespace {

constexpr std::string_view kTarget = "server::add_offer::tasks::add_offer";
using ListingError = NonCommercialRepositoryError;
using TagError = UserHobbyTagRepositoryError;

// The root locale keeps the result independent of the machine's language: "I" becomes "i" even
// where the default locale is Turkish. Letters outside ASCII are lowered too, so "É" gives "é".
std::string lower_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// The first of equal tags wins, with its own spelling; names that clean to nothing go.
std::vector<TagMsg> normalised_tags(const std::vector<TagMsg>& tags) {
  std::vector<TagMsg> out;
  std::set<std::string> seen;
  for (const auto& tag : tags) {
    TagMsg kept = tag;
    std::string key;
    if (const auto* fresh = std::get_if<NewTag>(&tag)) {
      auto name = clean_tag_name(fresh->name);
      if (name.empty()) continue;
      key = tag_reference_key(name);
      kept = NewTag{std::move(name)};
    } else {
      key = tag_reference_key(std::get<ExistingTagId>(tag).id);
    }
    // `second` is true only when the key is new, so the order of first appearance is kept. For the
    // names " Chess " and "chess" both keys are "name:chess", and "Chess" alone remains.
    if (seen.insert(std::move(key)).second) out.push_back(std::move(kept));
  }
  return out;
}

// The cells of resolutions 3 to 8, stored with the same bits as signed integers.
std::expected<std::vector<std::int64_t>, ListingError> h3_cells(double latitude, double longitude) {
  // The range check comes first, so coordinates out of range give the repository's own error;
  // failures of the H3 library are wrapped as ListingError below.
  auto in_range = ListingRepository::check_coordinate_range(latitude, longitude);
  if (!in_range) return std::unexpected(std::move(in_range.error()));
  auto cells = h3::lat_lng_to_cells(latitude, longitude, 3, 8);
  if (!cells) {
    return std::unexpected(
        ListingError(repo::variant::H3ErrorInvalidLatLng{{std::make_shared<h3::Error>(cells.error()), repo::Loc::current()}}));
  }
  std::vector<std::int64_t> out;
  out.reserve(cells->size());
  for (auto cell : *cells) out.push_back(static_cast<std::int64_t>(cell));
  return out;
}

// A statement whose unique violation must not spoil the transaction runs in a savepoint.
template <typename Run>
boost::asio::awaitable<std::expected<std::uint64_t, db::DbError>> in_savepoint(db::Transaction& tx, Run run) {
  // `run` must send its statement through the savepoint it is given, not through `tx`, or a
  // failure would not be undone by the savepoint. The statement's error is returned unchanged,
  // which lets callers test it for a unique violation.
  auto savepoint = co_await tx.savepoint();
  if (!savepoint) co_return std::unexpected(std::move(savepoint.error()));
  auto done = co_await run(*savepoint);
  if (!done) co_return done;  // the savepoint is rolled back when dropped
  auto released = co_await savepoint->commit();
  if (!released) co_return std::unexpected(std::move(released.error()));
  co_return done;
}

TagError tag_database_error(db::DbError error) { return TagError::database(std::move(error)); }

// Looks the tag up, inserts it if absent, and looks again if the insert collides. The strings are
// taken by value so that they live in the coroutine frame across every await, where the lambda
// below refers to them.
boost::asio::awaitable<std::expected<db::Uuid, TagError>> resolve_new_tag(db::Transaction& tx, const db::Uuid& hobby_id,
                                                                         std::string language, std::string name) {
  auto found = co_await UserHobbyTagRepository::find_user_hobby_tag(tx, hobby_id, language, name);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return (*found)->id;
  const auto id = db::Uuid::new_v4();
  auto inserted = co_await in_savepoint(tx, [&](db::Transaction& sp) {
    return queries::insert_user_hobby_tag(sp, id, hobby_id, language, name);
  });
  if (inserted) co_return id;
  if (!inserted.error().is_unique_violation()) co_return std::unexpected(tag_database_error(std::move(inserted.error())));
  // Another job inserted the same tag meanwhile: link its row.
  auto again = co_await UserHobbyTagRepository::find_user_hobby_tag(tx, hobby_id, language, name);
  if (!again) co_return std::unexpected(std::move(again.error()));
  // The collision was not with a row this lookup can find, so the insert's own error is reported
  // rather than an id that does not exist.
  if (!*again) co_return std::unexpected(tag_database_error(std::move(inserted.error())));
  co_return (*again)->id;
}

// A chosen tag that is not one of the hobby's is dropped with a warning: it would fail every
// retry alike, and the rest of the post is still worth publishing.
boost::asio::awaitable<std::expected<void, TagError>> attach_tags(db::Transaction& tx, const std::string& job_id,
                                                                  const db::Uuid& listing_id, const db::Uuid& hobby_id,
                                                                  std::string language, std::vector<TagMsg> tags) {
  for (auto& tag : tags) {
    db::Uuid tag_id;
    if (auto* fresh = std::get_if<NewTag>(&tag)) {
      // clean_tag_name trims before it sanitises, so this trim works on the sanitised text, and a
      // name left empty is skipped.
      auto name = std::string(utf8::trim_white_space(fresh->name));
      if (name.empty()) continue;
      auto resolved = co_await resolve_new_tag(tx, hobby_id, language, std::move(name));
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      tag_id = *resolved;
    } else {
      const auto& existing = std::get<ExistingTagId>(tag).id;
      auto row = co_await UserHobbyTagRepository::existing_tag_for(tx, existing, hobby_id);
      if (!row) co_return std::unexpected(std::move(row.error()));
      if (!*row) {
        log::warn(kTarget, "Dropping tag {} of job {}: not a tag of hobby {}", existing.to_string(), job_id,
                  hobby_id.to_string());
        continue;
      }
      tag_id = existing;
    }
    // Two tags of the post may resolve to one stored tag: its second link is already there.
    auto linked = co_await in_savepoint(tx, [&](db::Transaction& sp) { return queries::link_listing_tag(sp, listing_id, tag_id); });
    // Only a unique violation is passed over; the savepoint has undone the failed link, and the
    // listing and earlier links stay. A new name and an existing id have different keys in
    // normalised_tags, so a pair that means the same stored tag can get this far.
    if (!linked && !linked.error().is_unique_violation()) co_return std::unexpected(tag_database_error(std::move(linked.error())));
  }
  co_return std::expected<void, TagError>{};
}

}  // namespace

// A version 5 UUID is a hash of namespace and name, so equal job ids give equal listing ids with
// no lookup. Changing the namespace would break the duplicate check for jobs already stored.
db::Uuid listing_id_for_job(std::string_view job_id) { return db::Uuid::new_v5(db::Uuid::oid_namespace(), job_id); }

std::string clean_tag_name(std::string_view name) { return html::sanitise_html(utf8::trim_white_space(name)); }

// The prefixes keep the two kinds of key apart: a new tag whose name is spelled like a UUID cannot
// be taken for the existing tag with that id.
std::string tag_reference_key(std::string_view new_tag_name) { return "name:" + lower_case(new_tag_name); }
std::string tag_reference_key(const db::Uuid& existing_tag_id) { return "id:" + existing_tag_id.to_string(); }

TaskRun AddOfferTask::run(task_graph::ContextPtr context) const {
  auto payload = context->get<FinalAddOfferMsg>(keys::kFinalAddOfferMsg);
  if (!payload) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  auto hobby_text = context->get<std::string>(keys::kHobbyId);
  if (!hobby_text) co_return std::unexpected(missing_context_key(keys::kHobbyId));
  auto language = context->get<std::string>(keys::kDetectedLanguage);
  if (!language) co_return std::unexpected(missing_context_key(keys::kDetectedLanguage));

  // These references point into `payload`, which must therefore stay unmoved until the task ends.
  const std::string& job_id = payload->job_id;
  const auto& describe = payload->step_session.step2_data;
  const auto& location = payload->step_session.step3_data;
  log::info(kTarget, "Add offer task started for job {}", job_id);
  const auto listing_id = listing_id_for_job(job_id);
  const auto offer_id = listing_id.to_string();
  auto hobby_id = db::Uuid::parse(*hobby_text);
  if (!hobby_id) co_return std::unexpected(Error::task_failed(fmt::format("Invalid hobby ID: {}", *hobby_text)));
  auto tags = normalised_tags(describe.tags);

  // At most one of the two pointers is set. A post with a parent is stored with an empty title and
  // the parent's id; a titled post has no parent id.
  const auto* title = std::get_if<Title>(&describe.title_or_parent);
  const auto* parent = std::get_if<ParentListingId>(&describe.title_or_parent);
  const double latitude = location.coordinates.latitude;
  const double longitude = location.coordinates.longitude;
  // The values are matched to the fields by position, so their order must follow NewListing. The
  // H3 cells are filled in later.
  NewListing listing{listing_id,
                     *hobby_id,
                     payload->user_id,
                     location.country_code,
                     title ? title->value : std::string(),
                     describe.offer,
                     payload->image_file_name.value_or(""),
                     *language,
                     latitude,
                     longitude,
                     {},
                     location.region,
                     location.city,
                     describe.post_type_code,
                     parent ? std::optional<db::Uuid>(parent->id) : std::nullopt};

  auto connection = co_await get_db_connection(pool_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto tx = co_await begin_transaction(*connection);
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  // The transaction is already open at this point because a failure hands it to persist_rejection,
  // which records the message with the reason. `tx` is moved from on that path and must not be
  // used after it.
  auto cells = h3_cells(latitude, longitude);
  if (!cells) {
    log::error(kTarget, "OFFER_H3_GENERATION_FAILED job_id={} offer_id={} hobby_id={} lat={} lon={} error={}", job_id,
               offer_id, *hobby_text, latitude, longitude, cells.error().display());
    co_return co_await persist_rejection(std::move(*tx), final_add_offer_msg_to_value(*payload), job_id, "H3 index generation failed");
  }
  listing.h3_indexes = std::move(*cells);
  auto inserted = co_await ListingRepository::insert_listing(*tx, std::move(listing));
  if (!inserted) {
    // A repeated job is a normal end and not an error. It returns before the tags are touched, so
    // those linked by the earlier run stay as they are.
    if (inserted.error().is_unique_violation()) {
      log::info(kTarget, "Offer already exists (unique violation) for job {} offer_id {}", job_id, offer_id);
      co_return TaskResult::end_with(fmt::format("Offer {} already exists", offer_id));
    }
    co_return std::unexpected(task_error("Failed to insert offer", inserted.error()));
  }
  // An error here returns before the commit, so the listing inserted above is not kept without its
  // tags.
  auto attached = co_await attach_tags(*tx, job_id, listing_id, *hobby_id, *language, std::move(tags));
  if (!attached) co_return std::unexpected(task_error("Failed to attach offer tags", attached.error()));
  log::info(kTarget, "Successfully created offer {} for job {} with hobby {}", offer_id, job_id, *hobby_text);
  context->set(std::string(keys::kOfferId), offer_id);
  // The listing, any new tags and their links become permanent together here. If the commit fails,
  // a later run computes the same listing id again.
  auto committed = co_await commit_transaction(*tx);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return TaskResult::end_with(fmt::format("Offer {} created successfully", offer_id));
}

}  // namespace zv::pipeline
