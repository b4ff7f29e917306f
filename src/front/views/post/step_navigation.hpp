#pragma once
// The row of Previous and Next (Submit) buttons that closes every wizard step, written with
// the values the step holds when the page is rendered.

#include "lib/html/writer.hpp"
#include "src/front/render_context.hpp"

#include <optional>
#include <string_view>

namespace zv::front::post {

struct StepNavigation {
  bool enabled = false;
  std::string_view next_key;
  std::optional<std::string_view> previous_key;
  bool busy = false;
  std::optional<std::string_view> busy_key;
  bool signed_out = false;
  std::optional<std::string_view> signed_out_key;
  bool show_previous = false;
};

// Busy wins over signed out; a missing key falls back to `next_key`.
std::string_view primary_label_key(const StepNavigation& nav);

void step_navigation(html::Writer& w, const PageContext& context, const StepNavigation& nav);

}  // namespace zv::front::post
