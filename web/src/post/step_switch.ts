// The current step's view: built when its number becomes current, without tracking, and
// disposed with all its state when the number changes. The image step plugs in here; until
// it does, its arm is the step frame and its navigation row.

import { block } from "../runtime/view";
import { h } from "../shell/dom";
import { describe_step } from "./describe/describe_step";
import { hobby_step } from "./hobby/hobby_step";
import { location_step } from "./location/location_step";
import { step_navigation } from "./navigation";
import type { PostPage } from "./page";

function frame_only(page: PostPage, step: 4): HTMLElement {
  const i18n = page.i18n;
  const previous = () => page.go_to_step(step - 1);
  const loaded = () => page.auth.loaded.get();
  return h(
    "div",
    { class: "space-y-6" },
    step_navigation(
      {
        enabled: loaded,
        on_next: () => {},
        next_key: "image-step-submit",
        on_previous: previous,
        previous_key: "image-step-previous",
        busy: () => false,
        busy_key: "image-step-submitting",
        signed_out: () => page.auth.currentUser.get() === null,
        signed_out_key: "image-step-login-and-submit",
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
      if (step === 3)
        return location_step({
          i18n: page.i18n,
          fns: page.fns,
          location_answer: page.chosen_location,
          map_tile_url_template: page.map_tile_url_template,
          on_previous: () => page.go_to_step(2),
          on_next: () => page.go_to_step(4),
        });
      if (step === 4) return frame_only(page, step);
      return null;
    },
  );
}
