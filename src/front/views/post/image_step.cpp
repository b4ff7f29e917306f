#include "src/front/views/post/step_navigation.hpp"
#include "src/front/views/post/steps.hpp"

namespace zv::front::post {

void image_step(html::Writer& w, const PageContext& context) {
  w.raw(R"(<div class="space-y-6">)");
  step_navigation(w, context,
                  {.enabled = false,
                   .next_key = "image-step-submit",
                   .previous_key = "image-step-previous",
                   .busy_key = "image-step-submitting",
                   .signed_out = true,
                   .signed_out_key = "image-step-login-and-submit",
                   .show_previous = true});
  w.raw("</div>");
}

}  // namespace zv::front::post
