/*
 * Joins the statement texts of the header with their arguments. A row-returning function puts
 * client, text and parameters into a BoundQuery and leaves the caller to choose how the rows are
 * read; a modifying one passes the same three to run_execute and hands back its awaitable, which
 * yields the row count or a DbError. Parameters bind by position, so the order inside the braces
 * must follow $1, $2 and so on in the statement, whatever the order of the function's own
 * arguments. No function here opens a transaction: a caller that needs several statements to stand
 * or fall together passes a client that is already inside one.
 */
#include "src/queries/queries.hpp"

namespace zv::queries {

using db::Param;
using db::run_execute;

namespace {

// The typed text as LIKE text under ESCAPE '\': its wildcards and the escape itself match only themselves.
void append_like_literal(std::string& out, std::string_view text) {
  // Going byte by byte keeps UTF-8 text whole: the bytes of a multi-byte character are 0x80 or
  // above, so none of them equals one of the three ASCII characters tested below.
  for (char c : text) {
    // The backslash must be in this test too. Typed text \% would otherwise come out as \\%, which
    // LIKE reads as one literal backslash followed by a working wildcard.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

// The outer "%" signs are added outside the escaping, so they alone act as wildcards: 50%_a
// becomes %50\%\_a%. An empty fragment gives %%, which matches any non-null text.
std::string contains_pattern(std::string_view fragment) {
  std::string out = "%";
  append_like_literal(out, fragment);
  out.push_back('%');
  return out;
}

// There is no leading "%", so c_ becomes c\_% and matches from the start of the name. Empty input
// gives "%", and the prefix search then returns the first names of the language up to its limit.
std::string prefix_pattern(std::string_view typed) {
  std::string out;
  append_like_literal(out, typed);
  out.push_back('%');
  return out;
}

BoundQuery<AddOfferSessionRow> read_add_offer_session(QueryClient& c, std::string_view id) {
  return {c, kReadAddOfferSession, {id}};
}
// The time comes from the caller, not from the database clock, so competing writers are ordered by
// the values they hand in. Like the other Json arguments in these functions, data is wrapped by
// Param::json; the remaining values convert directly.
Affected upsert_add_offer_session(QueryClient& c, std::string_view id, const Json& data, Timestamp updated_at) {
  return run_execute(c, kUpsertAddOfferSession, {id, Param::json(data), updated_at});
}
Affected delete_add_offer_session(QueryClient& c, std::string_view id) {
  return run_execute(c, kDeleteAddOfferSession, {id});
}

Affected renew_add_offer_session_claim(QueryClient& c, std::string_view session_id, const Uuid& claim_id,
                                       Timestamp lease_until) {
  return run_execute(c, kRenewAddOfferSessionClaim, {session_id, claim_id, lease_until});
}
// now is $4 and user_id is $5, although user_id comes fourth in the inserted columns; $4 appears
// only in the conflict condition. If the stored lease ends at 12:00, a call with now at 12:00 gets
// 0 rows and one at 12:01 takes the claim over. The new claim_id then replaces the old one, so the
// former holder's renew, mark and release no longer match.
Affected claim_add_offer_session(QueryClient& c, std::string_view session_id, const Uuid& claim_id,
                                 Timestamp lease_until, Timestamp now, const Uuid& user_id) {
  return run_execute(c, kClaimAddOfferSession, {session_id, claim_id, lease_until, now, user_id});
}
BoundQuery<SessionClaimRow> read_add_offer_session_claim(QueryClient& c, std::string_view session_id) {
  return {c, kReadAddOfferSessionClaim, {session_id}};
}
Affected mark_add_offer_session_published(QueryClient& c, std::string_view session_id, const Uuid& claim_id,
                                          const Json& published) {
  return run_execute(c, kMarkAddOfferSessionPublished, {session_id, claim_id, Param::json(published)});
}
Affected release_add_offer_session_claim(QueryClient& c, std::string_view session_id, const Uuid& claim_id) {
  return run_execute(c, kReleaseAddOfferSessionClaim, {session_id, claim_id});
}

Affected insert_admin_session(QueryClient& c, std::string_view session_id) {
  return run_execute(c, kInsertAdminSession, {session_id});
}
BoundQuery<BoolRow> admin_session_exists(QueryClient& c, std::string_view session_id) {
  return {c, kAdminSessionExists, {session_id}};
}

BoundQuery<UserRow> get_user_by_provider_id(QueryClient& c, std::string_view provider_user_id) {
  return {c, kGetUserByProviderId, {provider_user_id}};
}
// The id binds last, as $8, because the statement uses it only in its WHERE clause.
Affected update_user(QueryClient& c, const UserFields& f, const Uuid& id) {
  return run_execute(c, kUpdateUser,
                     {f.first_name, f.last_name, f.last_log_in, f.display_name, f.notify_by_email, f.user_name,
                      f.email, id});
}
// The two ids come first here, so each shared field sits two places later than in update_user:
// email is $9 instead of $7. A new field has to be added to both lists and both statements.
Affected insert_user(QueryClient& c, const Uuid& id, std::string_view provider_user_id, const UserFields& f) {
  return run_execute(c, kInsertUser,
                     {id, provider_user_id, f.first_name, f.last_name, f.last_log_in, f.display_name,
                      f.notify_by_email, f.user_name, f.email});
}

BoundQuery<TextRow> get_country_by_code(QueryClient& c, std::string_view code) {
  return {c, kGetCountryByCode, {code}};
}
Affected insert_country(QueryClient& c, std::string_view code) { return run_execute(c, kInsertCountry, {code}); }
BoundQuery<TextRow> get_post_type_by_code(QueryClient& c, std::string_view code) {
  return {c, kGetPostTypeByCode, {code}};
}
BoundQuery<PostTypeTranslationRow> list_post_type_translations(QueryClient& c, std::string_view language_code) {
  return {c, kListPostTypeTranslations, {language_code}};
}

BoundQuery<LanguageRow> get_language_by_code(QueryClient& c, std::string_view code) {
  return {c, kGetLanguageByCode, {code}};
}
BoundQuery<TextRow> get_provider_language_code(QueryClient& c, std::string_view provider_id,
                                               std::string_view language_code) {
  return {c, kGetProviderLanguageCode, {provider_id, language_code}};
}

BoundQuery<ListingRow> get_listing_by_id(QueryClient& c, const Uuid& id) { return {c, kGetListingById, {id}}; }
BoundQuery<IdNameRow> search_root_listings(QueryClient& c, const Uuid& user_id, std::string_view pattern) {
  return {c, kSearchRootListings, {user_id, pattern}};
}
// The values follow the fifteen columns of kInsertListing, which is also the member order of
// NewListing. The span only views the vector inside the listing and gives the parameter an array
// form, as the ids of pickup_job_claim have.
Affected insert_listing(QueryClient& c, const NewListing& l) {
  return run_execute(c, kInsertListing,
                     {l.id, l.hobby_id, l.user_id, l.country_code, l.title, l.offer_text, l.offer_image,
                      l.language_code, l.latitude, l.longitude, std::span<const std::int64_t>(l.h3_indexes), l.region,
                      l.city, l.post_type_code, l.parent_listing_id});
}
Affected link_listing_tag(QueryClient& c, const Uuid& listing_id, const Uuid& tag_id) {
  return run_execute(c, kLinkListingTag, {listing_id, tag_id});
}
BoundQuery<UserHobbyTagRow> find_user_hobby_tag(QueryClient& c, const Uuid& hobby_id, std::string_view language_code,
                                                std::string_view name) {
  return {c, kFindUserHobbyTag, {hobby_id, language_code, name}};
}
Affected insert_user_hobby_tag(QueryClient& c, const Uuid& id, const Uuid& hobby_id, std::string_view language_code,
                               std::string_view name) {
  return run_execute(c, kInsertUserHobbyTag, {id, hobby_id, language_code, name});
}
BoundQuery<UserHobbyTagRow> get_user_hobby_tag_by_id(QueryClient& c, const Uuid& id) {
  return {c, kGetUserHobbyTagById, {id}};
}
BoundQuery<UserHobbyTagRow> search_user_hobby_tags_by_name(QueryClient& c, const Uuid& hobby_id,
                                                           std::string_view language_code, std::string_view pattern) {
  return {c, kSearchUserHobbyTagsByName, {hobby_id, language_code, pattern}};
}

BoundQuery<HobbyRow> get_hobby_by_id(QueryClient& c, const Uuid& id) { return {c, kGetHobbyById, {id}}; }
Affected insert_hobby_row(QueryClient& c, const Uuid& id) { return run_execute(c, kInsertHobbyRow, {id}); }
// The pattern is expected from prefix_pattern; raw text would let a typed "%" or "_" act as a
// wildcard. LIKE compares case here, unlike the ILIKE searches, so the typed text must have the
// case of the stored names.
BoundQuery<HobbyTranslationKeyRow> search_hobby_translations_by_prefix(QueryClient& c, std::string_view pattern,
                                                                       std::string_view language_code,
                                                                       std::int64_t max_names) {
  // Planned for each pattern: a plan kept for every pattern would read the trigram index for a
  // rare prefix once a few common ones had made it look cheap.
  return {c, kSearchHobbyTranslationsByPrefix, {pattern, language_code, max_names}, db::Planning::per_call};
}
BoundQuery<HobbyTranslationRow> random_hobby_translations(QueryClient& c, std::string_view language_code,
                                                          std::int64_t limit) {
  return {c, kRandomHobbyTranslations, {language_code, limit}};
}
// The starting id is included and the read does not wrap round, so a start near the highest id can
// give fewer rows than limit, or none. To go on after a result, start past its last id, or that
// hobby is read again.
BoundQuery<HobbyTranslationRow> hobby_translations_from_hobby_id(QueryClient& c, std::string_view language_code,
                                                                 const Uuid& from, std::int64_t limit) {
  return {c, kHobbyTranslationsFromHobbyId, {language_code, from, limit}};
}
BoundQuery<HobbyTranslationRow> get_hobby_translation_with_client(QueryClient& c, const Uuid& hobby_id,
                                                                  std::string_view language_code) {
  return {c, kGetHobbyTranslationWithClient, {hobby_id, language_code}};
}
// The first sort key is a comparison, and false sorts before true, so English rows lead. A hobby
// named in de, en and fr gives its en name; one named in de and fr gives de. Only a hobby without
// translations gives no row.
BoundQuery<HobbyTranslationRow> get_any_hobby_translation(QueryClient& c, const Uuid& hobby_id) {
  return {c, kGetAnyHobbyTranslation, {hobby_id}};
}
BoundQuery<HobbyTranslationRow> get_hobby_translation_in_tx(QueryClient& c, const Uuid& hobby_id,
                                                            std::string_view language_code) {
  return {c, kGetHobbyTranslationInTx, {hobby_id, language_code}};
}
BoundQuery<HobbyTranslationKeyRow> list_hobby_translations_in_language(QueryClient& c,
                                                                       std::string_view language_code) {
  return {c, kListHobbyTranslationsInLanguage, {language_code}};
}
BoundQuery<HobbyTranslationKeyRow> list_hobby_translations_in_other_languages(QueryClient& c,
                                                                              std::string_view language_code) {
  return {c, kListHobbyTranslationsInOtherLanguages, {language_code}};
}
BoundQuery<BoolRow> hobby_translation_exists(QueryClient& c, const Uuid& hobby_id, std::string_view language_code,
                                             std::string_view name) {
  return {c, kHobbyTranslationExists, {hobby_id, language_code, name}};
}
// The name comes before the language here and in find_most_used_hobby_translation, but after it in
// find_similar_hobby_names and hobby_translation_exists. Both are string views, so a swapped call
// compiles and simply finds the wrong rows or none.
BoundQuery<HobbyTranslationKeyRow> find_hobby_translation_by_name(QueryClient& c, std::string_view name,
                                                                  std::string_view language_code) {
  return {c, kFindHobbyTranslationByName, {name, language_code}};
}
BoundQuery<HobbyTranslationRow> find_most_used_hobby_translation(QueryClient& c, std::string_view name,
                                                                 std::string_view language_code) {
  return {c, kFindMostUsedHobbyTranslation, {name, language_code}};
}
BoundQuery<IdNameRow> find_similar_hobby_names(QueryClient& c, std::string_view language_code,
                                               std::string_view name) {
  return {c, kFindSimilarHobbyNames, {language_code, name}};
}
Affected insert_hobby_translation(QueryClient& c, const Uuid& hobby_id, std::string_view language_code,
                                  std::string_view name, std::int64_t usage_count) {
  return run_execute(c, kInsertHobbyTranslation, {hobby_id, language_code, name, usage_count});
}
Affected increment_hobby_translation_usage(QueryClient& c, const Uuid& hobby_id, std::string_view language_code,
                                           std::string_view name) {
  return run_execute(c, kIncrementHobbyTranslationUsage, {hobby_id, language_code, name});
}

Affected enqueue_job(QueryClient& c, const Uuid& id, const Json& payload, const Json& trace_context) {
  return run_execute(c, kEnqueueJob, {id, Param::json(payload), Param::json(trace_context)});
}
// lease_cutoff is the moment before which a claim counts as abandoned. With a lease of ten
// minutes, a caller at 12:00 passes 11:50, and a job last claimed or refreshed at 11:49 is offered
// again.
BoundQuery<JobRow> pickup_job_select(QueryClient& c, Timestamp lease_cutoff, std::int64_t attempt_limit,
                                     std::int64_t row_limit) {
  return {c, kPickupJobSelect, {lease_cutoff, attempt_limit, row_limit}};
}
// The ids are the ones pickup_job_select returned in the same transaction. They bind as one array,
// so a batch takes a single statement, and an empty span updates 0 rows.
Affected pickup_job_claim(QueryClient& c, std::string_view worker, std::span<const Uuid> ids) {
  return run_execute(c, kPickupJobClaim, {worker, ids});
}
Affected heartbeat_job(QueryClient& c, const Uuid& id) { return run_execute(c, kHeartbeatJob, {id}); }
Affected complete_job(QueryClient& c, const Uuid& id) { return run_execute(c, kCompleteJob, {id}); }
// The error text is $1 and the id $2, following the order of SET and WHERE in the statement.
Affected fail_job(QueryClient& c, std::string_view error, const Uuid& id) {
  return run_execute(c, kFailJob, {error, id});
}
Affected insert_moderation_failed_offer(QueryClient& c, const Uuid& job_id, std::string_view reason,
                                        const Json& payload) {
  return run_execute(c, kInsertModerationFailedOffer, {job_id, reason, Param::json(payload)});
}

BoundQuery<GraphFlowSessionRow> get_graph_flow_session(QueryClient& c, std::string_view id) {
  return {c, kGetGraphFlowSession, {id}};
}
// It shares the statement text with get_graph_flow_session and differs in the row type alone, so a
// change to the selected columns must suit both row types.
BoundQuery<GraphFlowSessionTaskRow> get_graph_flow_session_task(QueryClient& c, std::string_view id) {
  return {c, kGetGraphFlowSession, {id}};
}
Affected save_graph_flow_session(QueryClient& c, std::string_view id, std::string_view graph_id,
                                 std::string_view current_task_id, std::optional<std::string_view> status_message,
                                 const Json& context) {
  return run_execute(c, kSaveGraphFlowSession, {id, graph_id, current_task_id, status_message, Param::json(context)});
}
Affected delete_graph_flow_session(QueryClient& c, std::string_view id) {
  return run_execute(c, kDeleteGraphFlowSession, {id});
}

}  // namespace zv::queries
