/*
 * Turns language-detection answers into debug text, lists the moderation categories marked true,
 * and builds the ordered JSON of schema nodes and moderation input parts. The functions share no
 * state. The text of a response is assembled from the text of its elements, and a schema node is
 * written by recursing through its children.
 */
#include "src/pipeline/records/records.hpp"

#include "lib/error/error.hpp"

#include <fmt/format.h>

namespace zv::pipeline {

std::string debug_text(const LanguagelayerDetectionResult& result) {
  return fmt::format("LanguagelayerDetectionResult {{ language_code: {}, probability: {} }}",
                     quote_debug(result.language_code), json_reader::float_text(result.probability, json_reader::FloatStyle::Debug));
}

std::string debug_text(const LanguagelayerResponse& response) {
  std::string success = "None";
  if (response.success) success = fmt::format("Some({})", *response.success);
  std::string results = "None";
  if (response.results) {
    results = "Some([";
    for (std::size_t i = 0; i < response.results->size(); ++i) {
      if (i > 0) results += ", ";
      results += debug_text((*response.results)[i]);
    }
    results += "])";
  }
  return fmt::format("LanguagelayerResponse {{ success: {}, results: {} }}", success, results);
}

std::vector<std::string> flagged_categories(std::unordered_map<std::string, bool> categories) {
  std::vector<std::string> names;
  while (!categories.empty()) {
    // Extracting the node gives a key that can be moved out, which iterating would not allow
    // because map keys are const. It also shrinks the map on each pass, so the loop ends.
    auto node = categories.extract(categories.begin());
    if (node.mapped()) names.push_back(std::move(node.key()));
  }
  return names;
}

nlohmann::ordered_json to_json(const PropertyItems& items) { return {{"type", items.type}}; }

nlohmann::ordered_json to_json(const PropertyType& node) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = node.type;
  if (node.items) out["items"] = to_json(*node.items);
  // A list that is present but empty still writes "anyOf":[].
  if (node.any_of) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& child : *node.any_of) list.push_back(to_json(child));
    out["anyOf"] = std::move(list);
  }
  return out;
}

nlohmann::ordered_json to_json(const ModerationTextPart& part) {
  return nlohmann::ordered_json{{"type", "text"}, {"text", part.text}};
}

nlohmann::ordered_json to_json(const ModerationImagePart& part) {
  return nlohmann::ordered_json{{"type", "image_url"}, {"image_url", {{"url", part.url}}}};
}

}  // namespace zv::pipeline
