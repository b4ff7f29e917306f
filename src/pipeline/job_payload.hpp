#pragma once
// The job payload as the pipeline reads it: the poller's view at pickup and the typed read of
// "final_add_offer_msg" (a value that does not decode is absent).

#include "lib/task_graph/context.hpp"
#include "src/pipeline/jobs_poller.hpp"
#include "src/pipeline/payload/final_add_offer_msg.hpp"

#include <optional>
#include <string>

namespace zv::pipeline {

// Reads the payload with its strict reader; the view carries the writer's value of the record.
PayloadReader final_add_offer_msg_reader();

// The post names an existing hobby: its id text, unchecked.
std::optional<std::string> existing_hobby_id(const FinalAddOfferMsg& payload);

}  // namespace zv::pipeline

template <>
struct zv::task_graph::ValueCodec<zv::pipeline::FinalAddOfferMsg> {
  static Json encode(const zv::pipeline::FinalAddOfferMsg& payload) {
    return zv::pipeline::final_add_offer_msg_to_value(payload);
  }
  static std::optional<zv::pipeline::FinalAddOfferMsg> decode(const Json& json) {
    auto read = zv::pipeline::deserialize_final_add_offer_msg(json);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
};
