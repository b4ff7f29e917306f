/*
 * Writes the wizard's first step, a labelled hobby search with a disabled Next, and the search
 * input that the location step uses as well. The options decide whether that input is a plain text
 * field or a named combobox.
 */
#include "src/front/icons.hpp"
#include "src/front/views/post/step_navigation.hpp"
#include "src/front/views/post/steps.hpp"

namespace zv::front::post {

// The id is written through raw, without escaping, so it has to be a plain word such as
// "hobby-search". The placeholder and the combobox name are escaped.
void search_box(html::Writer& w, std::string_view placeholder, const SearchBoxOptions& options) {
  w.raw(R"(<div class="relative"><span class="absolute left-3.5 top-1/2 -translate-y-1/2 text-stone-400">)");
  write_icon(w, Icon::Search, 16);
  w.raw(R"(</span><input id=")");
  w.raw(options.id);
  w.raw(R"(" type="text" dir="auto")");
  if (options.combobox_name) {
    w.raw(R"( role="combobox" aria-autocomplete="list" aria-expanded="false" aria-label=")");
    w.text(*options.combobox_name);
    w.raw(R"(")");
  }
  w.raw(R"( placeholder=")");
  w.text(placeholder);
  w.raw(R"(" class="w-full pl-10 pr-4 py-3 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 focus:ring-cyan-500/40 focus:border-cyan-500 transition-all">)");
  // The same option that adds the combobox attributes adds this empty status line. It is there
  // from the start because screen readers announce changes to a status region that already exists.
  if (options.combobox_name) w.raw(R"(<p role="status" class="sr-only"></p>)");
  w.raw("</div>");
}

// No error, nothing searched and nothing selected: the search block with an empty query,
// and Next disabled.
void hobby_step(html::Writer& w, const PageContext& context) {
  w.raw(R"(<div class="space-y-6"><div><label for="hobby-search" class="block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5">)");
  w.text(context.tr("hobby-step-label"));
  w.raw(R"(</label><div class="space-y-3">)");
  // Without a combobox_name this is a plain input; its id is the one the label above points at.
  search_box(w, context.tr("hobby-step-search-placeholder"), {.id = "hobby-search"});
  w.raw("</div></div>");
  step_navigation(w, context, {.enabled = false, .next_key = "hobby-step-next"});
  w.raw("</div>");
}

}  // namespace zv::front::post
