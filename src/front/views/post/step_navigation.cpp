/*
 * Writes one flex row for a wizard step: an optional left button, then the main button.
 * StepNavigation decides the main button's label, its colours and whether it is disabled; the
 * label is picked as a key first and translated through the page context only when it is written.
 */
#include "src/front/views/post/step_navigation.hpp"

#include "src/front/icons.hpp"

namespace zv::front::post {

std::string_view primary_label_key(const StepNavigation& nav) {
  if (nav.busy) return nav.busy_key.value_or(nav.next_key);
  if (nav.signed_out) return nav.signed_out_key.value_or(nav.next_key);
  return nav.next_key;
}

void step_navigation(html::Writer& w, const PageContext& context, const StepNavigation& nav) {
  // Both branches leave the row's div open for the last line to close. With one button,
  // justify-end keeps it at the right.
  if (nav.show_previous) {
    w.raw(R"(<div class="flex items-center pt-2 justify-between"><button class="px-6 py-3 text-sm font-medium text-stone-600 dark:text-stone-400 hover:text-stone-800 dark:hover:text-stone-200 bg-stone-100 dark:bg-stone-800 rounded-xl border border-stone-200 dark:border-stone-700 hover:border-stone-300 dark:hover:border-stone-600 transition-all">)");
    if (nav.previous_key) w.text(context.tr(*nav.previous_key));
    w.raw("</button>");
  } else {
    w.raw(R"(<div class="flex items-center pt-2 justify-end">)");
  }
  // The class attribute is still open here: the busy classes may follow, and either `enabled`
  // branch closes it.
  w.raw(R"(<button class="px-8 py-3 rounded-xl text-sm font-semibold tracking-wide transition-all)");
  if (nav.busy) w.raw(" flex items-center gap-2");
  if (nav.enabled) {
    w.raw(R"( bg-cyan-500 hover:bg-cyan-600 text-white shadow-lg shadow-cyan-500/25 hover:shadow-cyan-500/35 active:scale-[0.98]">)");
  } else {
    w.raw(R"( bg-stone-200 dark:bg-stone-700 text-stone-400 dark:text-stone-500 cursor-not-allowed" disabled>)");
  }
  if (nav.busy) {
    w.raw(R"(<span class="animate-spin">)");
    write_icon(w, Icon::Loader, 16);
    w.raw("</span>");
  }
  w.text(context.tr(primary_label_key(nav)));
  w.raw("</button></div>");
}

}  // namespace zv::front::post
