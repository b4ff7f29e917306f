/*
 * Pairs each SQL text with a function that binds typed arguments to its placeholders, grouped by
 * table. Several groups work as sequences: an offer session is claimed, renewed while work goes
 * on, then marked published or released; a job is selected and claimed in one transaction,
 * refreshed by heartbeats, then completed or failed. The conditions that guard these steps sit in
 * the SQL itself, so concurrent callers are settled by the database, and a count of 0 rows is then
 * an answer rather than an error. Renumbering a placeholder here calls for the same change in
 * queries.cpp, where arguments bind by position.
 */
#pragma once
// Every SQL statement the program runs, each declared once with its exact text.
// Row-returning statements bind into a BoundQuery (terminal noted per statement);
// the others run at once and yield the affected-row count.

#include "src/db/query.hpp"
#include "src/queries/rows.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::queries {

using db::BoundQuery;
using db::DbError;
using db::QueryClient;
using Affected = boost::asio::awaitable<std::expected<std::uint64_t, DbError>>;

// --- add_offer_sessions ---
inline constexpr std::string_view kReadAddOfferSession =
    "SELECT id, data, updated_at FROM add_offer_sessions WHERE id = $1";
// The WHERE clause applies only when the id already exists; a new id is inserted whatever its
// time. With 10:05 stored, a write stamped 10:04 is dropped and one stamped 10:06 replaces the
// data, so a late writer cannot undo newer work.
inline constexpr std::string_view kUpsertAddOfferSession =
    "INSERT INTO add_offer_sessions (id, data, updated_at) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET "
    "data = EXCLUDED.data, updated_at = EXCLUDED.updated_at WHERE add_offer_sessions.updated_at < "
    "EXCLUDED.updated_at";
inline constexpr std::string_view kDeleteAddOfferSession = "DELETE FROM add_offer_sessions WHERE id = $1";

BoundQuery<AddOfferSessionRow> read_add_offer_session(QueryClient& c, std::string_view id);  // opt
// An updated_at equal to or older than the stored one changes nothing (0 rows).
Affected upsert_add_offer_session(QueryClient& c, std::string_view id, const Json& data, Timestamp updated_at);
Affected delete_add_offer_session(QueryClient& c, std::string_view id);

// --- add_offer_session_claims ---
inline constexpr std::string_view kClaimAddOfferSession =
    "INSERT INTO add_offer_session_claims (session_id, claim_id, lease_until, user_id) VALUES ($1, $2, $3, $5) ON "
    "CONFLICT (session_id) DO UPDATE SET claim_id = EXCLUDED.claim_id, lease_until = EXCLUDED.lease_until, user_id = "
    "EXCLUDED.user_id WHERE add_offer_session_claims.published IS NULL AND add_offer_session_claims.lease_until < $4";
// The lease time itself is not tested: a holder whose lease has run out can still renew, as long
// as nobody has taken the claim since. Once another caller has, claim_id differs and 0 rows tell
// the old holder to stop.
inline constexpr std::string_view kRenewAddOfferSessionClaim =
    "UPDATE add_offer_session_claims SET lease_until = $3 WHERE session_id = $1 AND claim_id = $2 AND published IS "
    "NULL";
// A null published means that the claim is held but not finished. No row at all means that the
// session was never claimed or that its claim was released.
inline constexpr std::string_view kReadAddOfferSessionClaim =
    "SELECT published, user_id FROM add_offer_session_claims WHERE session_id = $1";
// Setting published closes the claim for good: claim, renew, mark and release each require
// published IS NULL, so none of them can change the row afterwards. A second mark therefore gives
// 0 rows and leaves the first result in place.
inline constexpr std::string_view kMarkAddOfferSessionPublished =
    "UPDATE add_offer_session_claims SET published = $3 WHERE session_id = $1 AND claim_id = $2 AND published IS "
    "NULL";
// Deleting the row lets the next caller claim the session at once instead of waiting for the lease
// to end. The claim_id test keeps a former holder from removing its successor's claim, and a
// published row stays as the record of the result.
inline constexpr std::string_view kReleaseAddOfferSessionClaim =
    "DELETE FROM add_offer_session_claims WHERE session_id = $1 AND claim_id = $2 AND published IS NULL";

// 1 row when the claim was taken for `user_id`: no claim yet, or an unpublished one whose lease
// ended before `now`.
Affected claim_add_offer_session(QueryClient& c, std::string_view session_id, const Uuid& claim_id,
                                 Timestamp lease_until, Timestamp now, const Uuid& user_id);
// 1 row while the claim is still this one's and unpublished.
Affected renew_add_offer_session_claim(QueryClient& c, std::string_view session_id, const Uuid& claim_id,
                                       Timestamp lease_until);
// After a claim attempt that gave 0 rows, this read tells the two causes apart: a published value
// means the work is done, a null one that another claim still holds the lease.
BoundQuery<SessionClaimRow> read_add_offer_session_claim(QueryClient& c, std::string_view session_id);  // opt
// 1 row while the claim is still this one's and unpublished.
Affected mark_add_offer_session_published(QueryClient& c, std::string_view session_id, const Uuid& claim_id,
                                          const Json& published);  // transaction
Affected release_add_offer_session_claim(QueryClient& c, std::string_view session_id, const Uuid& claim_id);

// --- admin_sessions ---
inline constexpr std::string_view kInsertAdminSession =
    "INSERT INTO admin_sessions (id) VALUES ($1) ON CONFLICT (id) DO NOTHING";
// EXISTS gives one row with true or false even for an unknown id, which is why it is read as
// exactly one row. The quotes around the column name are needed because of its exclamation mark.
inline constexpr std::string_view kAdminSessionExists =
    "SELECT EXISTS (SELECT 1 FROM admin_sessions WHERE id = $1) AS \"exists!\"";

// Inserting an id that is already there gives 0 rows and no error, so repeating the call does no
// harm.
Affected insert_admin_session(QueryClient& c, std::string_view session_id);
BoundQuery<BoolRow> admin_session_exists(QueryClient& c, std::string_view session_id);  // one

// --- "user" ---
inline constexpr std::string_view kGetUserByProviderId = "SELECT * FROM \"user\" WHERE provider_user_id = $1";
// The table name is quoted because user is a reserved word in PostgreSQL; unquoted, it would mean
// the current database role. The provider's id for the user is not among the columns set, so an
// update cannot change it.
inline constexpr std::string_view kUpdateUser =
    "UPDATE \"user\" SET first_name = $1, last_name = $2, last_log_in = $3, display_name = $4, notify_by_email = "
    "$5, user_name = $6, email = $7 WHERE id = $8";
inline constexpr std::string_view kInsertUser =
    "INSERT INTO \"user\" (id, provider_user_id, first_name, last_name, last_log_in, display_name, "
    "notify_by_email, user_name, email) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

BoundQuery<UserRow> get_user_by_provider_id(QueryClient& c, std::string_view provider_user_id);  // opt
// The columns that update_user and insert_user share. An update writes all seven, so a field left
// at its default replaces the stored value instead of keeping it; to change one field, fill the
// others from the row read before.
struct UserFields {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<Timestamp> last_log_in;
  std::string display_name;
  bool notify_by_email = false;
  std::optional<std::string> user_name;
  std::optional<std::string> email;
};
Affected update_user(QueryClient& c, const UserFields& fields, const Uuid& id);
Affected insert_user(QueryClient& c, const Uuid& id, std::string_view provider_user_id, const UserFields& fields);

// --- country, post_type ---
inline constexpr std::string_view kGetCountryByCode = "SELECT * FROM country WHERE code = $1";
// There is no ON CONFLICT here, so a code that breaks a unique key comes back as a DbError, not as
// 0 rows.
inline constexpr std::string_view kInsertCountry = "INSERT INTO country (code) VALUES ($1)";
inline constexpr std::string_view kGetPostTypeByCode = "SELECT * FROM post_type WHERE code = $1";
inline constexpr std::string_view kListPostTypeTranslations =
    "SELECT * FROM post_type_translation WHERE language_code = $1";

BoundQuery<TextRow> get_country_by_code(QueryClient& c, std::string_view code);  // opt
Affected insert_country(QueryClient& c, std::string_view code);
BoundQuery<TextRow> get_post_type_by_code(QueryClient& c, std::string_view code);  // opt
BoundQuery<PostTypeTranslationRow> list_post_type_translations(QueryClient& c, std::string_view language_code);  // all

// --- language, translation_provider_language_code ---
inline constexpr std::string_view kGetLanguageByCode = "SELECT * FROM language WHERE code = $1";
// The lookup needs both parts, since the same language may have a different code at each provider.
// No row means that this provider has no code recorded for the language, which callers must handle
// as a normal outcome.
inline constexpr std::string_view kGetProviderLanguageCode =
    "SELECT provider_language_code FROM translation_provider_language_code WHERE provider_id = $1 AND "
    "language_code = $2 LIMIT 1";

BoundQuery<LanguageRow> get_language_by_code(QueryClient& c, std::string_view code);  // opt
BoundQuery<TextRow> get_provider_language_code(QueryClient& c, std::string_view provider_id,
                                               std::string_view language_code);  // opt

// --- noncommercial_listing, u_hobby_tag and their link ---
inline constexpr std::string_view kGetListingById = "SELECT * FROM noncommercial_listing WHERE id = $1";
// Only listings without a parent are searched, newest first and without a limit. ILIKE ignores
// case, and the doubled backslash is C++ escaping: the server sees ESCAPE '\', the character the
// pattern builder writes.
inline constexpr std::string_view kSearchRootListings =
    "SELECT id, title FROM noncommercial_listing WHERE user_id = $1 AND parent_listing_id IS NULL AND title "
    "ILIKE $2 ESCAPE '\\' ORDER BY added DESC";
// The added column that kSearchRootListings sorts by is not in this list, so its value is left to
// the database.
inline constexpr std::string_view kInsertListing =
    "INSERT INTO noncommercial_listing (id, hobby_id, user_id, country_code, title, offer_text, offer_image, "
    "language_code, latitude, longitude, h3_indexes, region, city, post_type_code, parent_listing_id) VALUES "
    "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)";
// It stores only the pair of ids. Run it after the listing and the tag have been written, in the
// same transaction, so that a failure leaves neither a link without its ends nor a listing without
// its tags.
inline constexpr std::string_view kLinkListingTag =
    "INSERT INTO noncommercial_listing_u_hobby_tag (listing_id, u_hobby_tag_id) VALUES ($1, $2)";
// The name is compared exactly, case included: Chess does not find chess. Looking here before
// kInsertUserHobbyTag lets a listing reuse an existing tag instead of adding another with the same
// hobby, language and name.
inline constexpr std::string_view kFindUserHobbyTag =
    "SELECT * FROM u_hobby_tag WHERE hobby_id = $1 AND language_code = $2 AND name = $3 LIMIT 1";
inline constexpr std::string_view kInsertUserHobbyTag =
    "INSERT INTO u_hobby_tag (id, hobby_id, language_code, name) VALUES ($1, $2, $3, $4)";
inline constexpr std::string_view kGetUserHobbyTagById = "SELECT * FROM u_hobby_tag WHERE id = $1";
// The pattern takes the same escaping as the listing search, so contains_pattern fits here too.
// Tags stay within one hobby and one language and come back in name order, without a limit.
inline constexpr std::string_view kSearchUserHobbyTagsByName =
    "SELECT * FROM u_hobby_tag WHERE hobby_id = $1 AND language_code = $2 AND name ILIKE $3 ESCAPE '\\' ORDER BY "
    "name ASC";

// The ILIKE pattern of a user's fragment: "\" -> "\\", "%" -> "\%", "_" -> "\_", wrapped in "%".
std::string contains_pattern(std::string_view fragment);

BoundQuery<ListingRow> get_listing_by_id(QueryClient& c, const Uuid& id);  // opt
// `pattern` as built by contains_pattern.
BoundQuery<IdNameRow> search_root_listings(QueryClient& c, const Uuid& user_id, std::string_view pattern);  // all
// One listing as insert_listing writes it. The caller creates the id, so the tags can be linked to
// it without reading anything back from the insert.
struct NewListing {
  Uuid id;
  Uuid hobby_id;
  Uuid user_id;
  std::string country_code;
  std::string title;
  std::string offer_text;
  std::string offer_image;
  std::string language_code;
  // Latitude and longitude default to 0, which is also a real point, so a position that was never
  // set cannot be told from one at 0, 0. The caller has to fill in both.
  double latitude = 0;
  double longitude = 0;
  std::vector<std::int64_t> h3_indexes;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::string post_type_code;
  // It decides where the listing shows up: kSearchRootListings requires a NULL parent, so a
  // listing that has one is left out of that search.
  std::optional<Uuid> parent_listing_id;
};
Affected insert_listing(QueryClient& c, const NewListing& listing);  // transaction
Affected link_listing_tag(QueryClient& c, const Uuid& listing_id, const Uuid& tag_id);  // transaction
BoundQuery<UserHobbyTagRow> find_user_hobby_tag(QueryClient& c, const Uuid& hobby_id, std::string_view language_code,
                                                std::string_view name);  // opt, transaction
Affected insert_user_hobby_tag(QueryClient& c, const Uuid& id, const Uuid& hobby_id, std::string_view language_code,
                               std::string_view name);  // transaction
BoundQuery<UserHobbyTagRow> get_user_hobby_tag_by_id(QueryClient& c, const Uuid& id);  // opt, transaction
BoundQuery<UserHobbyTagRow> search_user_hobby_tags_by_name(QueryClient& c, const Uuid& hobby_id,
                                                           std::string_view language_code,
                                                           std::string_view pattern);  // all

// --- hobby, hobby_translation ---
inline constexpr std::string_view kGetHobbyById = "SELECT * FROM hobby WHERE id = $1";
// The row holds an id and no name. Names live in hobby_translation, so a new hobby needs
// insert_hobby_translation in the same transaction, or the name searches will not find it.
inline constexpr std::string_view kInsertHobbyRow = "INSERT INTO hobby (id) VALUES ($1)";
// At most $3 names, first by name: the (language_code, name) index hands them over in that order,
// so a prefix thousands of names share reads $3 entries, not all of them.
inline constexpr std::string_view kSearchHobbyTranslationsByPrefix =
    "SELECT ht.hobby_id, ht.language_code, ht.name FROM hobby_translation ht WHERE ht.name LIKE $1 ESCAPE '\\' AND "
    "ht.language_code = $2 ORDER BY ht.name LIMIT $3";
// Each name of the language gets a random key and is sorted before the limit applies, so the cost
// grows with the size of the language even when few rows are wanted. kHobbyTranslationsFromHobbyId
// reads a short index range instead.
inline constexpr std::string_view kRandomHobbyTranslations =
    "SELECT * FROM hobby_translation ht  WHERE ht.language_code = $1 ORDER BY random() limit $2";
// Up to $3 names of a language from hobby id $2 on, in id order: a range of the (language_code,
// hobby_id) index, however many names the language holds.
inline constexpr std::string_view kHobbyTranslationsFromHobbyId =
    "SELECT * FROM hobby_translation ht WHERE ht.language_code = $1 AND ht.hobby_id >= $2 ORDER BY ht.hobby_id "
    "LIMIT $3";
// A hobby may hold several names in one language (resolution adds proposed names to it): its
// name there is the most used one, ties broken by name, so these reads give one row.
inline constexpr std::string_view kGetHobbyTranslationWithClient =
    "SELECT * FROM hobby_translation ht WHERE ht.hobby_id = $1 AND ht.language_code = $2 ORDER BY ht.usage_count "
    "DESC, ht.name LIMIT 1";
// Any name of a hobby, English first, else by language code: the relevance check's last resort.
inline constexpr std::string_view kGetAnyHobbyTranslation =
    "SELECT * FROM hobby_translation ht WHERE ht.hobby_id = $1 ORDER BY ht.language_code <> 'en', ht.language_code, "
    "ht.usage_count DESC, ht.name LIMIT 1";
// Picks the same row as kGetHobbyTranslationWithClient, by usage and then by name, but for use
// inside a transaction, where it also sees names that the transaction has just added. Keep the two
// orderings alike, or a hobby's name would depend on which read was used.
inline constexpr std::string_view kGetHobbyTranslationInTx =
    "SELECT hobby_id, language_code, name, usage_count FROM hobby_translation WHERE hobby_id = $1 AND "
    "language_code = $2 ORDER BY usage_count DESC, name LIMIT 1";
// There is neither a limit nor an order, so the result is as large as the language's set of names.
// Together with the statement for the other languages it covers the table without overlap.
inline constexpr std::string_view kListHobbyTranslationsInLanguage =
    "SELECT hobby_id, language_code, name FROM hobby_translation WHERE language_code = $1";
inline constexpr std::string_view kListHobbyTranslationsInOtherLanguages =
    "SELECT hobby_id, language_code, name FROM hobby_translation WHERE language_code != $1";
// The test takes hobby, language and name together. The same name held by another hobby gives
// false here, although kInsertHobbyTranslation would still refuse to add it.
inline constexpr std::string_view kHobbyTranslationExists =
    "SELECT EXISTS( SELECT 1 FROM hobby_translation WHERE hobby_id = $1 AND language_code = $2 AND name = $3 ) "
    "as exists";
// The match is exact, with no pattern and no escaping. It leaves out usage_count;
// kFindMostUsedHobbyTranslation matches on the same two columns and returns the full row.
inline constexpr std::string_view kFindHobbyTranslationByName =
    "SELECT hobby_id, language_code, name FROM hobby_translation WHERE name = $1 AND language_code = $2 LIMIT 1";
inline constexpr std::string_view kFindMostUsedHobbyTranslation =
    "SELECT * FROM hobby_translation ht WHERE ht.name = $1 AND ht.language_code = $2 ORDER BY ht.usage_count "
    "DESC LIMIT 1";
// The "%" here is the similarity operator of pg_trgm, not a LIKE wildcard, so the name is passed
// as typed and must not be escaped. How alike two names must be is set by
// pg_trgm.similarity_threshold on the connection, and the matches come in no particular order.
inline constexpr std::string_view kFindSimilarHobbyNames =
    "SELECT hobby_id, name FROM hobby_translation WHERE language_code = $1 AND name % $2";
// The conflict target needs a unique index on (name, language_code), so within one language a name
// belongs to one hobby at most. 0 rows mean that the name is taken, perhaps by a different hobby;
// kFindHobbyTranslationByName tells which one.
inline constexpr std::string_view kInsertHobbyTranslation =
    "INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count) VALUES ($1, $2, $3, $4) ON "
    "CONFLICT (name, language_code) DO NOTHING";
// The addition happens in the database, so two callers raising a count of 5 at the same time end
// at 7; reading and writing back could lose one of them. 0 rows mean that this hobby has no such
// name in the language.
inline constexpr std::string_view kIncrementHobbyTranslationUsage =
    "UPDATE hobby_translation SET usage_count = usage_count + 1 WHERE hobby_id = $1 AND language_code = $2 AND "
    "name = $3";

// The prefix search's pattern: the typed text escaped as contains_pattern does, followed by "%",
// so a typed "%" or "_" finds names that begin with it and the search stays a prefix search.
std::string prefix_pattern(std::string_view typed);

BoundQuery<HobbyRow> get_hobby_by_id(QueryClient& c, const Uuid& id);  // opt
Affected insert_hobby_row(QueryClient& c, const Uuid& id);              // transaction
BoundQuery<HobbyTranslationKeyRow> search_hobby_translations_by_prefix(QueryClient& c, std::string_view pattern,
                                                                       std::string_view language_code,
                                                                       std::int64_t max_names);  // all
BoundQuery<HobbyTranslationRow> random_hobby_translations(QueryClient& c, std::string_view language_code,
                                                          std::int64_t limit);  // all
BoundQuery<HobbyTranslationRow> hobby_translations_from_hobby_id(QueryClient& c, std::string_view language_code,
                                                                 const Uuid& from, std::int64_t limit);  // all
BoundQuery<HobbyTranslationRow> get_hobby_translation_with_client(QueryClient& c, const Uuid& hobby_id,
                                                                  std::string_view language_code);  // opt
BoundQuery<HobbyTranslationRow> get_any_hobby_translation(QueryClient& c, const Uuid& hobby_id);  // opt
BoundQuery<HobbyTranslationRow> get_hobby_translation_in_tx(QueryClient& c, const Uuid& hobby_id,
                                                            std::string_view language_code);  // opt, transaction
BoundQuery<HobbyTranslationKeyRow> list_hobby_translations_in_language(QueryClient& c,
                                                                       std::string_view language_code);  // all
BoundQuery<HobbyTranslationKeyRow> list_hobby_translations_in_other_languages(
    QueryClient& c, std::string_view language_code);  // all
BoundQuery<BoolRow> hobby_translation_exists(QueryClient& c, const Uuid& hobby_id, std::string_view language_code,
                                             std::string_view name);  // one, transaction
BoundQuery<HobbyTranslationKeyRow> find_hobby_translation_by_name(QueryClient& c, std::string_view name,
                                                                  std::string_view language_code);  // opt
BoundQuery<HobbyTranslationRow> find_most_used_hobby_translation(QueryClient& c, std::string_view name,
                                                                 std::string_view language_code);  // opt
BoundQuery<IdNameRow> find_similar_hobby_names(QueryClient& c, std::string_view language_code,
                                               std::string_view name);  // all, transaction
Affected insert_hobby_translation(QueryClient& c, const Uuid& hobby_id, std::string_view language_code,
                                  std::string_view name, std::int64_t usage_count);  // transaction
Affected increment_hobby_translation_usage(QueryClient& c, const Uuid& hobby_id, std::string_view language_code,
                                           std::string_view name);  // transaction

// --- jobs, moderation_failed_offers ---
inline constexpr std::string_view kEnqueueJob = "INSERT INTO jobs (id, payload, trace_context) VALUES ($1, $2, $3)";
// FOR UPDATE locks the chosen rows until the transaction ends, and SKIP LOCKED makes a second
// worker pass over them instead of waiting, so two workers never select the same job at once.
// Claim the rows before committing, since the locks end there. With an attempt limit of 3, jobs at
// 0, 1 or 2 attempts qualify; one at 3 stays in the table but is no longer offered.
inline constexpr std::string_view kPickupJobSelect =
    "SELECT id, payload, created_at, claimed_at, claimed_by, attempts, last_error, trace_context FROM jobs WHERE "
    "(claimed_at IS NULL OR claimed_at < $1) AND attempts < $2 ORDER BY created_at LIMIT $3 FOR UPDATE SKIP LOCKED";
// The attempt is counted when the job is taken, not when it fails, so a worker that dies without a
// report still uses one up. The statement does not test whether a job is free; it relies on the
// row locks from kPickupJobSelect.
inline constexpr std::string_view kPickupJobClaim =
    "UPDATE jobs SET claimed_at = now(), claimed_by = $1, attempts   = attempts + 1 WHERE id = ANY($2)";
// Moving claimed_at forward is what keeps a long job from being offered again, so the heartbeat
// interval must be clearly shorter than the age at which the pickup treats a claim as abandoned.
inline constexpr std::string_view kHeartbeatJob = "UPDATE jobs SET claimed_at = now() WHERE id = $1";
// A finished job leaves no trace in this table. A repeated call, or one for an unknown id, gives 0
// rows and no error.
inline constexpr std::string_view kCompleteJob = "DELETE FROM jobs WHERE id = $1";
// Clearing claimed_at makes the job available again at once, with no delay before the retry.
// attempts and created_at stay as they are, so the tries still add up to the limit and the job
// returns to its old place in the queue. last_error lasts until the next failure overwrites it.
inline constexpr std::string_view kFailJob =
    "UPDATE jobs SET claimed_at = NULL, claimed_by = NULL, last_error = $1 WHERE id = $2";
// The record holds the reason and its own copy of the payload, so the offer can still be read here
// after complete_job has deleted the job.
inline constexpr std::string_view kInsertModerationFailedOffer =
    "INSERT INTO moderation_failed_offers (job_id, reason, payload, created_at) VALUES ($1, $2, $3, now())";

Affected enqueue_job(QueryClient& c, const Uuid& id, const Json& payload, const Json& trace_context);
// Rows of the pickup transaction, oldest first, at most `row_limit`; read with all() or iter().
BoundQuery<JobRow> pickup_job_select(QueryClient& c, Timestamp lease_cutoff, std::int64_t attempt_limit,
                                     std::int64_t row_limit);
Affected pickup_job_claim(QueryClient& c, std::string_view worker, std::span<const Uuid> ids);
Affected heartbeat_job(QueryClient& c, const Uuid& id);
Affected complete_job(QueryClient& c, const Uuid& id);
Affected fail_job(QueryClient& c, std::string_view error, const Uuid& id);
Affected insert_moderation_failed_offer(QueryClient& c, const Uuid& job_id, std::string_view reason,
                                        const Json& payload);

// --- graph_flow_sessions ---
inline constexpr std::string_view kGetGraphFlowSession =
    "SELECT id, graph_id, current_task_id, status_message, context FROM graph_flow_sessions WHERE id = $1";
// Here the last writer wins: unlike the upsert of add_offer_sessions, no time is compared, so a
// save replaces the stored graph, task, message and context whatever their age. Callers that may
// save the same session at once have to order themselves.
inline constexpr std::string_view kSaveGraphFlowSession =
    "INSERT INTO graph_flow_sessions (id, graph_id, current_task_id, status_message, context) VALUES ($1, $2, $3, "
    "$4, $5) ON CONFLICT (id) DO UPDATE SET graph_id = EXCLUDED.graph_id, current_task_id = "
    "EXCLUDED.current_task_id, status_message = EXCLUDED.status_message, context = EXCLUDED.context";
inline constexpr std::string_view kDeleteGraphFlowSession = "DELETE FROM graph_flow_sessions WHERE id = $1";

BoundQuery<GraphFlowSessionRow> get_graph_flow_session(QueryClient& c, std::string_view id);  // opt
// The same statement, reading the current task id alone.
BoundQuery<GraphFlowSessionTaskRow> get_graph_flow_session_task(QueryClient& c, std::string_view id);  // opt
Affected save_graph_flow_session(QueryClient& c, std::string_view id, std::string_view graph_id,
                                 std::string_view current_task_id, std::optional<std::string_view> status_message,
                                 const Json& context);
Affected delete_graph_flow_session(QueryClient& c, std::string_view id);

}  // namespace zv::queries
