/*
 * Turns one result row into an owned record: each read fetches columns by zero-based index and
 * fills its struct through positional aggregate initialisation. Two orders must therefore agree,
 * that of the select list and that of the struct's members, so a column added or moved in a query
 * has to be carried into both the struct and its read.
 */
#include "src/queries/rows.hpp"

namespace zv::queries {

UserRow UserRow::read(RowReader& r) {
  return UserRow{r.text(0),     r.opt_text(1), r.opt_text(2), r.timestamptz(3), r.text(4),
                 r.boolean(5),  r.opt_text(6), r.opt_text(7), r.uuid(8)};
}

AddOfferSessionRow AddOfferSessionRow::read(RowReader& r) {
  return AddOfferSessionRow{r.text(0), r.json(1), r.timestamptz(2)};
}

ListingRow ListingRow::read(RowReader& r) {
  // Neighbours of one type can trade places without a compile error: latitude and longitude are
  // both doubles at 7 and 8, and 2, 3 and 4 are all texts.
  return ListingRow{r.uuid(0),       r.uuid(1),          r.text(2),         r.text(3),
                    r.text(4),       r.opt_text(5),      r.text(6),         r.float8(7),
                    r.float8(8),     r.int8_array(9),    r.opt_text(10),    r.opt_text(11),
                    r.timestamptz(12), r.text(13),       r.opt_uuid(14),    r.uuid(15)};
}

HobbyRow HobbyRow::read(RowReader& r) { return HobbyRow{r.uuid(0)}; }

HobbyTranslationRow HobbyTranslationRow::read(RowReader& r) {
  return HobbyTranslationRow{r.uuid(0), r.text(1), r.text(2), r.int8(3)};
}

HobbyTranslationKeyRow HobbyTranslationKeyRow::read(RowReader& r) {
  return HobbyTranslationKeyRow{r.uuid(0), r.text(1), r.text(2)};
}

IdNameRow IdNameRow::read(RowReader& r) { return IdNameRow{r.uuid(0), r.text(1)}; }

UserHobbyTagRow UserHobbyTagRow::read(RowReader& r) {
  return UserHobbyTagRow{r.uuid(0), r.uuid(1), r.text(2), r.text(3)};
}

JobRow JobRow::read(RowReader& r) {
  return JobRow{r.uuid(0), r.json(1),     r.timestamptz(2), r.opt_timestamptz(3),
                r.opt_text(4), r.int8(5), r.opt_text(6),    r.opt_json(7)};
}

GraphFlowSessionRow GraphFlowSessionRow::read(RowReader& r) {
  return GraphFlowSessionRow{r.text(0), r.text(1), r.text(2), r.opt_text(3), r.json(4)};
}

// Index 2 is where GraphFlowSessionRow has current_task_id, so the select list must keep two
// columns ahead of it.
GraphFlowSessionTaskRow GraphFlowSessionTaskRow::read(RowReader& r) { return GraphFlowSessionTaskRow{r.text(2)}; }

LanguageRow LanguageRow::read(RowReader& r) { return LanguageRow{r.text(0), r.text(1)}; }

PostTypeTranslationRow PostTypeTranslationRow::read(RowReader& r) {
  return PostTypeTranslationRow{r.text(0), r.text(1), r.text(2)};
}

TextRow TextRow::read(RowReader& r) { return TextRow{r.text(0)}; }

OptJsonRow OptJsonRow::read(RowReader& r) { return OptJsonRow{r.opt_json(0)}; }
// A NULL first column means claimed but not yet published; read_published answers that as it does
// a missing row.
SessionClaimRow SessionClaimRow::read(RowReader& r) { return SessionClaimRow{r.opt_json(0), r.opt_uuid(1)}; }
BoolRow BoolRow::read(RowReader& r) { return BoolRow{r.boolean(0)}; }

}  // namespace zv::queries
