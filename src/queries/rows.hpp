#pragma once
// Owned row records, one per row shape; each reads its columns in select-list order
// (an optional member is a column that may be NULL).

#include "src/db/query.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::queries {

using db::Json;
using db::RowReader;
using db::Timestamp;
using db::Uuid;

// "user", by position.
struct UserRow {
  std::string provider_user_id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  Timestamp last_log_in;
  std::string display_name;
  bool notify_by_email = false;
  std::optional<std::string> user_name;
  std::optional<std::string> email;
  Uuid id;
  static UserRow read(RowReader& r);
};

struct AddOfferSessionRow {
  std::string id;
  Json data;
  Timestamp updated_at;
  static AddOfferSessionRow read(RowReader& r);
};

// noncommercial_listing, by position (16 columns).
struct ListingRow {
  Uuid id;
  Uuid hobby_id;
  std::string country_code;
  std::string title;
  std::string offer_text;
  std::optional<std::string> offer_image;
  std::string language_code;
  double latitude = 0;
  double longitude = 0;
  std::vector<std::int64_t> h3_indexes;
  std::optional<std::string> region;
  std::optional<std::string> city;
  Timestamp added;
  std::string post_type_code;
  std::optional<Uuid> parent_listing_id;
  Uuid user_id;
  static ListingRow read(RowReader& r);
};

struct HobbyRow {
  Uuid id;
  static HobbyRow read(RowReader& r);
};

struct HobbyTranslationRow {
  Uuid hobby_id;
  std::string language_code;
  std::string name;
  std::int64_t usage_count = 0;
  static HobbyTranslationRow read(RowReader& r);
};

struct HobbyTranslationKeyRow {
  Uuid hobby_id;
  std::string language_code;
  std::string name;
  static HobbyTranslationKeyRow read(RowReader& r);
};

// (offer id, title) or (hobby id, name).
struct IdNameRow {
  Uuid id;
  std::string name;
  static IdNameRow read(RowReader& r);
};

struct UserHobbyTagRow {
  Uuid id;
  Uuid hobby_id;
  std::string language_code;
  std::string name;
  static UserHobbyTagRow read(RowReader& r);
};

struct JobRow {
  Uuid id;
  Json payload;
  Timestamp created_at;
  std::optional<Timestamp> claimed_at;
  std::optional<std::string> claimed_by;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<Json> trace_context;
  static JobRow read(RowReader& r);
};

struct GraphFlowSessionRow {
  std::string id;
  std::string graph_id;
  std::string current_task_id;
  std::optional<std::string> status_message;
  Json context;
  static GraphFlowSessionRow read(RowReader& r);
};

// The same row with only its current task id read; the context is left undecoded.
struct GraphFlowSessionTaskRow {
  std::string current_task_id;
  static GraphFlowSessionTaskRow read(RowReader& r);
};

// language, by position: code, name.
struct LanguageRow {
  std::string code;
  std::string name;
  static LanguageRow read(RowReader& r);
};

// post_type_translation, by position.
struct PostTypeTranslationRow {
  std::string post_type_code;
  std::string language_code;
  std::string name;
  static PostTypeTranslationRow read(RowReader& r);
};

struct TextRow {
  std::string value;
  static TextRow read(RowReader& r);
};

struct OptJsonRow {
  std::optional<Json> value;
  static OptJsonRow read(RowReader& r);
};

// A session's claim as it stands: what was published under it, if it was, and by whom.
struct SessionClaimRow {
  std::optional<Json> published;
  std::optional<Uuid> user_id;
  static SessionClaimRow read(RowReader& r);
};

struct BoolRow {
  bool value = false;
  static BoolRow read(RowReader& r);
};

}  // namespace zv::queries
