#pragma once
// The initial views of the four wizard steps and the pieces they share. Each step is written
// from the state it has when it is built: nothing typed, chosen or loaded by the browser yet.

#include "lib/html/writer.hpp"
#include "src/front/render_context.hpp"
#include "src/server_functions/records.hpp"

#include <string_view>
#include <vector>

namespace zv::front::post {

void hobby_step(html::Writer& w, const PageContext& context);
// `post_types`: the pills, in the order the server function answered them.
void describe_step(html::Writer& w, const PageContext& context,
                   const std::vector<server_functions::PostTypeSummary>& post_types);
void location_step(html::Writer& w, const PageContext& context);
void image_step(html::Writer& w, const PageContext& context);

// The search box of the hobby and address searches: the magnifying glass and the input.
void search_box(html::Writer& w, std::string_view placeholder);

}  // namespace zv::front::post
