// The current step's view: built when its number becomes current, without tracking, and
// disposed with all its state when the number changes. Previous goes back to the step before
// through history where it came from there.

import { block } from "../runtime/view";
import { describe_step } from "./describe/describe_step";
import { describe_turns } from "./describe_turns";
import { hobby_step } from "./hobby/hobby_step";
import { image_step } from "./image/image_step";
import { location_step } from "./location/location_step";
import type { PostPage } from "./types";

export function current_step_view(page: PostPage): DocumentFragment {
  const turns = describe_turns();
  return block(
    () => page.current_step_memo.get(),
    (step) => {
      if (step === 1)
        return hobby_step({
          i18n: page.i18n,
          fns: page.fns,
          chosen_hobby: page.chosen_hobby,
          describe_turns: turns,
          on_next: () => page.go_to_step(2),
        });
      if (step === 2)
        return describe_step({
          i18n: page.i18n,
          fns: page.fns,
          auth: page.auth,
          bindings: page.bindings,
          post_details: page.post_details,
          describe_draft: page.describe_draft,
          describe_turns: turns,
          post_types: page.post_types,
          on_previous: () => page.back_to_step(1),
          on_next: () => page.go_to_step(3),
        });
      if (step === 3)
        return location_step({
          i18n: page.i18n,
          fns: page.fns,
          location_answer: page.chosen_location,
          accepts: page.location_accepts,
          map_tile_url_template: page.map_tile_url_template,
          on_previous: () => page.back_to_step(2),
          on_next: () => page.go_to_step(4),
        });
      if (step === 4)
        return image_step({
          i18n: page.i18n,
          fns: page.fns,
          auth: page.auth,
          bindings: page.bindings,
          go_to_step: page.back_to_step,
          submitted: page.submitted,
          submission: page.submission,
          answers: () => ({
            chosen_hobby: page.chosen_hobby.peek(),
            post_details: page.post_details.peek(),
            chosen_location: page.chosen_location.peek(),
          }),
          session_id: page.session_id,
          page_alive: page.alive,
          chosen_image: page.chosen_image,
        });
      return null;
    },
  );
}
