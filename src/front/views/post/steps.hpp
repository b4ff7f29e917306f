#pragma once
// The initial views of the four wizard steps and the pieces they share. Each step is written
// from the state it has when it is built: nothing typed, chosen or loaded by the browser yet.

#include "lib/html/writer.hpp"
#include "src/front/render_context.hpp"
#include "src/server_functions/records.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace zv::front::post {

void hobby_step(html::Writer& w, const PageContext& context);
// `post_types`: the pills, in the order the server function answered them.
void describe_step(html::Writer& w, const PageContext& context,
                   const std::vector<server_functions::PostTypeSummary>& post_types);
void location_step(html::Writer& w, const PageContext& context);
void image_step(html::Writer& w, const PageContext& context);

struct SearchBoxOptions {
  // The input's id.
  html::Markup id;
  // Set for the address search: the input is a combobox of this name over the suggestions,
  // with a status line after it that tells their number once the browser lists them.
  std::optional<std::string_view> combobox_name = std::nullopt;
};

// The search box of the hobby and address searches: the magnifying glass and the input.
void search_box(html::Writer& w, std::string_view placeholder, const SearchBoxOptions& options);

}  // namespace zv::front::post
