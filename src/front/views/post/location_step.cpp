#include "src/front/views/post/step_navigation.hpp"
#include "src/front/views/post/steps.hpp"

namespace zv::front::post {

void location_step(html::Writer& w, const PageContext& context) {
  w.raw(R"(<div class="space-y-5">)");
  step_navigation(w, context,
                  {.enabled = false, .next_key = "location-step-next", .previous_key = "location-step-previous", .show_previous = true});
  w.raw("</div>");
}

}  // namespace zv::front::post
