#include "src/front/views/post/step_navigation.hpp"
#include "src/front/views/post/steps.hpp"

namespace zv::front::post {

void describe_step(html::Writer& w, const PageContext& context, const std::vector<server_functions::PostTypeSummary>&) {
  w.raw(R"(<div class="space-y-7">)");
  step_navigation(w, context,
                  {.enabled = false, .next_key = "describe-step-next", .previous_key = "describe-step-previous", .show_previous = true});
  w.raw("</div>");
}

}  // namespace zv::front::post
