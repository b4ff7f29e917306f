/*
 * Writes the wizard's describe form in its untouched state, from the series switch down to the
 * buttons. Output is strictly top to bottom: each raw literal closes tags that an earlier one
 * opened, and icons, translations and the navigation row fall in between, so moving a line changes
 * the nesting. Markup goes out through raw, while translated messages and type names go through
 * text, which escapes them. The post type list is the one input that differs between renders in
 * the same language.
 */
#include "src/front/icons.hpp"
#include "src/front/views/post/step_navigation.hpp"
#include "src/front/views/post/steps.hpp"

namespace zv::front::post {
// Title mode with the switch off, no post type chosen, empty fields without errors, no tags.
void describe_step(html::Writer& w, const PageContext& context,
                   const std::vector<server_functions::PostTypeSummary>& post_types) {
  // A button can be labelled like an input, so the label's for="continue-series" names the switch
  // and passes clicks on the text to it. The two ids have to stay equal.
  w.raw(R"(<div class="space-y-7"><div><div class="flex items-center justify-between gap-4 px-4 py-3.5 bg-stone-50 dark:bg-stone-900/50 border border-stone-200 dark:border-stone-700 rounded-xl"><label for="continue-series" class="flex min-w-0 items-center gap-2.5 cursor-pointer select-none"><span class="shrink-0 text-cyan-500">)");
  write_icon(w, Icon::Layers, 16);
  w.raw(R"(</span><span class="shrink-0 text-sm font-medium text-stone-800 dark:text-stone-200">)");
  w.text(context.tr("describe-step-series-label"));
  w.raw(R"(</span><span class="hidden sm:inline text-xs text-stone-500 dark:text-stone-400 truncate">)");
  w.text(context.tr("describe-step-series-help"));
  // The off state is written three ways: aria-checked for assistive tools, the grey track, and the
  // knob at translate-x-0. Turning the switch on has to change all of them together.
  w.raw(R"(</span></label><button id="continue-series" type="button" role="switch" aria-checked="false" class="relative w-11 h-6 rounded-full transition-colors flex-shrink-0 bg-stone-300 dark:bg-stone-700"><span class="absolute top-0.5 left-0.5 w-5 h-5 bg-white rounded-full shadow-sm transition-transform translate-x-0"></span></button></div></div><div>)");
  // The pills are toggle buttons in a group that the label names.
  w.raw(R"(<label id="post-type-label" class="block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5">)");
  w.text(context.tr("describe-step-post-type-label"));
  w.raw(R"(</label><div class="flex flex-wrap gap-2" role="group" aria-labelledby="post-type-label">)");
  // An empty list writes no pills but keeps the label and the group. Only the name is written
  // here; a type's code reaches the browser through the page's post-types JSON, which lists the
  // types in the same order.
  for (const auto& type : post_types) {
    w.raw(R"(<button type="button" aria-pressed="false" class="px-4 py-2 rounded-full border text-sm font-medium transition-all bg-white dark:bg-stone-900 border-stone-200 dark:border-stone-700 text-stone-600 dark:text-stone-300 hover:border-cyan-400 dark:hover:border-cyan-500 hover:text-stone-800 dark:hover:text-stone-100">)");
    w.text(type.name);
    w.raw("</button>");
  }
  w.raw(R"(</div></div><div><label for="post-title" class="block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5">)");
  w.text(context.tr("describe-step-title-label"));
  // The literal stops just after the placeholder's opening quote and the next one begins with the
  // closing quote, so the text between them is an attribute value. A bare quote in it would end
  // the attribute early.
  w.raw(R"(</label><input id="post-title" type="text" dir="auto" placeholder=")");
  w.text(context.tr("describe-step-title-placeholder"));
  // The border and focus colours at the end of the class list are the ones for a field without an
  // error.
  w.raw(R"(" class="w-full px-4 py-3 bg-white dark:bg-stone-900 border rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 transition-all border-stone-200 dark:border-stone-700 focus:border-cyan-500 focus:ring-cyan-500/40"></div><div><label for="post-description" class="block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5">)");
  w.text(context.tr("describe-step-desc-label"));
  w.raw(R"(</label><textarea id="post-description" rows="5" dir="auto" placeholder=")");
  w.text(context.tr("describe-step-desc-placeholder"));
  // What stands between a textarea's tags is its value, so the closing tag follows at once; even a
  // space there would show up as typed text.
  w.raw(R"(" class="w-full px-4 py-3 bg-white dark:bg-stone-900 border rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 transition-all resize-none leading-relaxed border-stone-200 dark:border-stone-700 focus:border-cyan-500 focus:ring-cyan-500/40"></textarea></div><div><label class="block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5">)");
  w.text(context.tr("describe-step-tags-label"));
  w.raw(R"(<span class="ml-2 text-stone-400 dark:text-stone-500 normal-case font-normal tracking-normal">)");
  w.text(context.tr("describe-step-tags-optional"));
  // The box draws the border and, through focus-within, the focus ring, because the input inside
  // it is transparent and has no outline of its own.
  w.raw(R"(</span></label><div class="relative"><div class="min-h-[3rem] w-full px-2.5 py-2 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl flex flex-wrap items-center gap-1.5 focus-within:ring-2 focus-within:ring-cyan-500/40 focus-within:border-cyan-500 transition-all cursor-text"><input type="text" dir="auto" placeholder=")");
  w.text(context.tr("describe-step-tags-placeholder"));
  w.raw(R"(" class="flex-1 min-w-[10rem] bg-transparent px-1.5 py-1 text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none"></div></div><p class="mt-2 text-xs text-stone-400 dark:text-stone-500">)");
  w.text(context.tr("describe-step-tags-help"));
  w.raw("</p></div>");
  // With the title still empty there is nothing to go on with, so Next starts disabled, while
  // Previous is offered at once.
  step_navigation(w, context,
                  {.enabled = false, .next_key = "describe-step-next", .previous_key = "describe-step-previous", .show_previous = true});
  w.raw("</div>");
}

}  // namespace zv::front::post
