#include "src/front/icons.hpp"
#include "src/front/views/post/step_navigation.hpp"
#include "src/front/views/post/steps.hpp"

namespace zv::front::post {

// Nothing chosen yet (the page's location answer is empty on the server): the map box with
// the map's container, which carries the tile URL template for the browser's map, the hint
// row, the empty address input, and Next disabled.
void location_step(html::Writer& w, const PageContext& context) {
  w.raw(R"(<div class="space-y-5"><div class="relative w-full aspect-[16/10] md:aspect-[16/9] rounded-2xl overflow-hidden border border-stone-200 dark:border-stone-700 bg-stone-100 dark:bg-stone-900"><div style="height: 100%; width: 100%;" data-zv-tile-url=")");
  w.text(context.assets().map_tile_url_template);
  w.raw(R"("></div></div><div><div class="flex items-start justify-between gap-3 mb-2.5"><p class="text-xs text-stone-500 dark:text-stone-400 leading-relaxed">)");
  w.text(context.tr("location-step-description"));
  w.raw(R"(</p><button type="button" class="inline-flex flex-shrink-0 items-center gap-1.5 px-3 py-1.5 rounded-lg text-xs font-medium text-cyan-700 dark:text-cyan-300 bg-cyan-50 dark:bg-cyan-950/40 border border-cyan-200 dark:border-cyan-800 hover:bg-cyan-100 dark:hover:bg-cyan-900/50 transition-colors">)");
  write_icon(w, Icon::MapPin, 14);
  w.raw("<span>");
  w.text(context.tr("location-step-use-current"));
  w.raw("</span></button></div>");
  search_box(w, context.tr("location-step-input-placeholder"),
             {.id = "address-search", .combobox_name = context.tr("location-step-address-label")});
  w.raw("</div>");
  step_navigation(w, context,
                  {.enabled = false, .next_key = "location-step-next", .previous_key = "location-step-previous", .show_previous = true});
  w.raw("</div>");
}

}  // namespace zv::front::post
