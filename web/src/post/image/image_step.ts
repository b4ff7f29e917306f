// Step 4: an optional picture, cropped to 16:9 in the browser, and the submission of the post
// with it (encoded as WebP) or without it.

import type { ServerFns } from "../../server_fns";
import { type Cell, type Lifetime, batch, lifetime } from "../../runtime/store";
import { bind_attr, bind_text, block, take_lost_focus } from "../../runtime/view";
import { type AuthBindings, type AuthContext, fetchCurrentUser } from "../../shell/auth";
import { h, icon, icons } from "../../shell/dom";
import { type I18n, translate_key } from "../../shell/messages";
import { step_error_box, step_navigation } from "../navigation";
import { image_preview_style } from "./crop";
import { crop_editor } from "./crop_editor";
import { drop_zone } from "./drop_zone";
import { IMAGE_LOADING_FAILED, ImagePrepareError, encode_crop, load_image } from "./encode";
import { image_icons } from "./icons";
import { type ImageStepState, image_step_state } from "./image_step_state";
import { type SendingRun, document_sending, sending_line, start_sending } from "./sending";
import {
  type PublishedAnswers,
  type Settled,
  type Submission,
  submit_dead_end,
  published_answers,
  settle_failure,
  submit_stall_ms,
  upload_stall_ms,
} from "../submission";

export interface ImageStepProps {
  i18n: I18n;
  fns: ServerFns;
  auth: AuthContext;
  bindings: AuthBindings;
  go_to_step: (step: number) => void;
  submitted: Cell<boolean>;
  // The document's: one submission at a time across every instance of this step and page,
  // and its outcome, which the page standing when it comes takes as its own.
  submission: Cell<Submission>;
  // The page's answers as its confirmation would show them.
  answers: () => PublishedAnswers;
  // The session the page's answers went under, asked about after a lost exchange; null when
  // the page does not know it (the cookie's is asked about then).
  session_id: () => string | null;
  page_alive: () => boolean;
  chosen_image: Cell<string | null>;
}

// After Apply crop the focus goes on to Submit, or to "Adjust crop" while Submit waits.
function applied_preview(s: ImageStepState, src: string, submit: () => HTMLButtonElement | null): HTMLElement {
  const img = h("img", { src, class: "max-w-none", draggable: "false" });
  bind_attr(img, "alt", () => translate_key(s.i18n, "image-step-cropped-preview-alt"));
  bind_attr(img, "style", () => image_preview_style(s.crop.get(), s.image_aspect.get()));
  const remove = h(
    "button",
    { class: "absolute top-3 right-3 p-2 bg-black/50 backdrop-blur-sm rounded-full hover:bg-black/70 transition-colors z-10" },
    h("span", { class: "text-white" }, icon(icons.x, 16)),
  );
  bind_attr(remove, "aria-label", () => translate_key(s.i18n, "image-step-remove-image"));
  remove.addEventListener("click", () => s.remove_image());
  const adjust = h(
    "button",
    {
      class:
        "text-xs text-cyan-600 dark:text-cyan-400 hover:text-cyan-700 dark:hover:text-cyan-300 underline underline-offset-2 transition-colors",
    },
    bind_text(() => translate_key(s.i18n, "image-step-adjust-crop")),
  );
  adjust.addEventListener("click", () => s.crop_applied.set(false));
  take_lost_focus(() => {
    const next = submit();
    return next !== null && !next.disabled ? next : adjust;
  });
  return h(
    "div",
    { class: "space-y-3" },
    h(
      "div",
      { class: "relative w-full aspect-[16/9] rounded-2xl overflow-hidden border-2 border-teal-500/40 bg-stone-900" },
      img,
      h(
        "div",
        {
          class:
            "absolute top-3 left-3 px-2.5 py-1 bg-teal-500/90 backdrop-blur-sm rounded-lg flex items-center gap-1.5 pointer-events-none z-10",
        },
        h("span", { class: "text-white" }, icon(image_icons.check, 12)),
        h("span", { class: "text-xs font-medium text-white" }, bind_text(() => translate_key(s.i18n, "image-step-crop-applied"))),
      ),
      remove,
    ),
    adjust,
  );
}

function image_step_view(s: ImageStepState, submit: () => HTMLButtonElement | null): DocumentFragment {
  return block(
    () => [s.image_src.get(), s.crop_applied.get()] as const,
    ([src, applied]) => (src === null ? drop_zone(s) : applied ? applied_preview(s, src, submit) : crop_editor(s, src)),
    (a, b) => a[0] === b[0] && a[1] === b[1],
  );
}

// What the submission needs of the step, read when it needs it.
export interface SubmitHandles {
  state: ImageStepState;
  props: ImageStepProps;
  life: Lifetime;
}

export function image_step_submit(handles: SubmitHandles): void {
  handles.state.submit_error.set(null);
  void image_submit_future(handles);
}

// The step may be gone when the outcome comes, and the page too (a link away, then Back to a
// new post page): a failure then shows nothing, and a post that went out is the outcome the
// page standing then takes, so it never hides behind an earlier step or a dead Submit.
export async function image_submit_future({ state: s, props, life }: SubmitHandles): Promise<void> {
  if (props.auth.currentUser.peek() === null) {
    const signed_in = await fetchCurrentUser(props.auth, props.bindings, props.fns, submit_stall_ms());
    if (!signed_in || !life.alive()) return;
  }
  // A second click while the sign-in lookup ran, or Submit on the step built again after
  // Previous and Next while the first submission is out: one post goes out, once.
  const before = props.submission.peek();
  if (before.phase !== "idle") return;
  const file = s.image_file.peek();
  const answers = props.answers();
  batch(() => {
    s.submitting.set(true);
    props.submission.set({ phase: "out", doubtful: before.doubtful });
  });
  const stall_ms = submit_stall_ms();
  // From when the post goes out (a picture is encoded first).
  let out: SendingRun | null = null;
  const sending = () => (out = start_sending(document_sending, stall_ms));
  let webp: Blob | null = null;
  let settled: Settled;
  try {
    if (file === null) {
      const run = sending();
      settled = { published: await props.fns.submit_without_image({ stall_ms, signal: run.signal }) };
    } else {
      const src = s.image_src.peek();
      const size = s.image_size.peek();
      if (src === null || size === null) throw new ImagePrepareError(IMAGE_LOADING_FAILED);
      const img = await load_image(src);
      webp = await encode_crop(img, size, s.crop.peek());
      // A page left while its picture was encoded sends nothing: the page built since may
      // submit the session itself.
      if (!props.page_alive()) throw new ImagePrepareError("the page is gone");
      const run = sending();
      const options = { stall_ms: upload_stall_ms(webp.size, stall_ms), signal: run.signal, on_upload: run.on_upload };
      settled = { published: await props.fns.submit(webp, options) };
    }
  } catch (e) {
    // Nothing went out when the picture could not be made. Stopped by the person: the post
    // may be out, and the next Submit is answered with it.
    const stopped = (out as SendingRun | null)?.stopped() ?? false;
    settled =
      e instanceof ImagePrepareError
        ? { published: null, error: e.message, doubtful: before.doubtful }
        : stopped
          ? { published: null, error: translate_key(props.i18n, "image-step-stopped-waiting"), doubtful: true }
          : await settle_failure(e, before.doubtful, props.fns, stall_ms, props.session_id());
    if (settled.published === null) console.error(`image_submit failed: ${settled.error}`);
    if (submit_dead_end(e) && life.alive()) s.submit_dead_end.set(true);
  }
  (out as SendingRun | null)?.end();
  // The confirmation shows what went out, which another tab may have changed since, and the
  // picture only when this submit published it.
  const lang = props.i18n.lang.peek();
  const outcome = settled.published;
  const shown =
    outcome === null ? null : await published_answers(outcome.session, answers, (id) => props.fns.get_hobby(lang, id, { stall_ms }));
  const preview = outcome !== null && outcome.now && outcome.image && webp !== null ? URL.createObjectURL(webp) : null;
  batch(() => {
    if (life.alive()) {
      s.submitting.set(false);
      s.submit_error.set(settled.published === null ? settled.error : null);
    }
    props.submission.set(
      shown !== null
        ? { phase: "published", post: { ...shown, preview, sent_earlier: outcome === null || !outcome.now } }
        : { phase: "idle", doubtful: settled.published === null && settled.doubtful },
    );
  });
}

export function image_step(props: ImageStepProps): HTMLElement {
  const s = image_step_state(props);
  const life = lifetime();
  const nav = step_navigation(
    {
      enabled: s.can_submit,
      on_next: () => image_step_submit({ state: s, props, life }),
      next_key: "image-step-submit",
      on_previous: () => props.go_to_step(3),
      previous_key: "image-step-previous",
      busy: s.busy,
      busy_key: "image-step-submitting",
      signed_out: s.signed_out,
      signed_out_key: "image-step-login-and-submit",
      show_previous: true,
    },
    props.i18n,
  );
  const submit = nav.lastElementChild as HTMLButtonElement;
  return h(
    "div",
    { class: "space-y-6" },
    step_error_box(() => s.submit_error.get()),
    image_step_view(s, () => submit),
    sending_line(props.i18n, document_sending),
    nav,
  );
}
