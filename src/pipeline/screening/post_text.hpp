#pragma once
// What the screening tasks read of the job payload's text: the title (empty for a post that
// continues a series) and the description.

#include "src/pipeline/payload/final_add_offer_msg.hpp"

#include <string>

namespace zv::pipeline {

inline std::string post_title(const FinalAddOfferMsg& payload) {
  if (const auto* title = std::get_if<Title>(&payload.step_session.step2_data.title_or_parent)) return title->value;
  return {};
}

inline const std::string& post_offer(const FinalAddOfferMsg& payload) { return payload.step_session.step2_data.offer; }

}  // namespace zv::pipeline
