/*
 * Decodes a queued document into the typed post and builds the poller's view from that record; a
 * document that fails to decode yields the reader's error text instead of a view.
 */
#include "src/pipeline/job_payload.hpp"

namespace zv::pipeline {

std::optional<std::string> existing_hobby_id(const FinalAddOfferMsg& payload) {
  if (const auto* existing = std::get_if<HobbyId>(&payload.step_session.step1_data)) return existing->value;
  return std::nullopt;
}

PayloadReader final_add_offer_msg_reader() {
  return [](const Json& document) -> std::expected<PayloadView, std::string> {
    auto read = deserialize_final_add_offer_msg(document);
    if (!read) return std::unexpected(read.error().display());
    return PayloadView{read->job_id, final_add_offer_msg_to_value(*read), existing_hobby_id(*read)};
  };
}

}  // namespace zv::pipeline
