// The current step's view: built when its number becomes current, without tracking, and
// disposed with all its state when the number changes. The location step plugs in here; until
// it does, its arm is the step frame and its navigation row.

import { block } from "../runtime/view";
import { h } from "../shell/dom";
import { describe_step } from "./describe/describe_step";
import { hobby_step } from "./hobby/hobby_step";
import { image_step } from "./image/image_step";
import { step_navigation } from "./navigation";
import type { PostPage } from "./page";

function frame_only(page: PostPage, step: 3): HTMLElement {
  const i18n = page.i18n;
  const previous = () => page.go_to_step(step - 1);
  return h(
    "div",
    { class: "space-y-5" },
    step_navigation(
      {
        enabled: () => false,
        on_next: () => {},
        next_key: "location-step-next",
        on_previous: previous,
        previous_key: "location-step-previous",
        show_previous: true,
      },
      i18n,
    ),
  );
}

export function current_step_view(page: PostPage): DocumentFragment {
  return block(
    () => page.current_step_memo.get(),
    (step) => {
      if (step === 1)
        return hobby_step({ i18n: page.i18n, fns: page.fns, chosen_hobby: page.chosen_hobby, on_next: () => page.go_to_step(2) });
      if (step === 2)
        return describe_step({
          i18n: page.i18n,
          fns: page.fns,
          auth: page.auth,
          bindings: page.bindings,
          post_details: page.post_details,
          on_previous: () => page.go_to_step(1),
          on_next: () => page.go_to_step(3),
        });
      if (step === 3) return frame_only(page, step);
      if (step === 4)
        return image_step({
          i18n: page.i18n,
          fns: page.fns,
          auth: page.auth,
          bindings: page.bindings,
          go_to_step: page.go_to_step,
          on_complete: page.clear_step_param,
          submitted: page.submitted,
          chosen_image: page.chosen_image,
        });
      return null;
    },
  );
}
