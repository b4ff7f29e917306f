/*
 * Writes the wizard's last step: a drop zone for an optional picture and the row with Previous and
 * Submit. The markup is the same for every visitor apart from the language of its texts.
 */
#include "src/front/icons.hpp"
#include "src/front/views/post/step_navigation.hpp"
#include "src/front/views/post/steps.hpp"

namespace zv::front::post {

// No picture and no drag: the drop zone. The server never knows the user (the sign-in lookup
// runs in the browser), so Submit is disabled and reads as signed out.
void image_step(html::Writer& w, const PageContext& context) {
  // A div takes no keyboard focus by itself; tabindex="0" puts the zone into the tab order.
  w.raw(R"(<div class="space-y-6"><div class="relative w-full aspect-[16/9] rounded-2xl border-2 border-dashed cursor-pointer transition-all flex flex-col items-center justify-center gap-3 border-stone-300 dark:border-stone-600 bg-stone-50 hover:border-cyan-400 hover:bg-stone-100 dark:hover:bg-stone-800 dark:bg-stone-800/50" tabindex="0"><div class="p-3 rounded-full transition-colors bg-stone-100 dark:bg-stone-700"><span class="text-stone-400 dark:text-stone-500">)");
  write_icon(w, Icon::Upload, 24);
  w.raw(R"(</span></div><div class="text-center"><p class="text-sm font-medium text-stone-600 dark:text-stone-400">)");
  w.text(context.tr("image-step-drag-n-drop"));
  w.raw(R"(</p><p class="text-xs text-stone-400 dark:text-stone-500 mt-1">)");
  w.text(context.tr("image-step-file-types"));
  w.raw(R"(</p><p class="text-xs text-stone-400 dark:text-stone-500">)");
  w.text(context.tr("image-step-optional"));
  // The file input is not displayed, so the zone around it is what the visitor sees. The accept
  // value only filters the file picker and does not check what is chosen.
  w.raw(R"(</p></div><input type="file" accept="image/*" class="hidden"></div>)");
  // As signed_out is set and has its own key, the button reads "image-step-login-and-submit"
  // rather than next_key's message. The busy key plays no part while nothing is being sent.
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
