// Step 4's state, made afresh each time the step is built: the chosen picture as an object
// URL, its crop, the editor's gesture and the submission's flags. Only the page's
// `chosen_image` outlives the step, and only once the post went out.

import { Cell, batch, memo, onCleanup } from "../../runtime/store";
import type { AuthContext } from "../../shell/auth";
import type { I18n } from "../../shell/messages";
import { type CropRect, INITIAL_CROP, NO_GESTURE, SIXTEEN_NINTHS, fit_crop, same_crop } from "./crop";
import type { Submission } from "../submission";
import { IMAGE_LOADING_FAILED } from "./encode";

export interface GestureStart {
  pointer_x: number;
  pointer_y: number;
  crop: CropRect;
}

export interface ImageStepState {
  i18n: I18n;
  image_src: Cell<string | null>;
  image_file: Cell<File | null>;
  crop_applied: Cell<boolean>;
  drag_over: Cell<boolean>;
  image_loaded: Cell<boolean>;
  submitting: Cell<boolean>;
  image_size: Cell<[number, number] | null>;
  submit_error: Cell<string | null>;
  // The server's session and the page both lack an earlier step's answer: Submit waits for
  // the person to give it there (the step is built again on the way back).
  submit_dead_end: Cell<boolean>;
  file_input_ref: HTMLInputElement | null;
  crop_area_ref: HTMLElement | null;
  crop: Cell<CropRect>;
  crop_gesture: Cell<number>;
  gesture_start: GestureStart | null;
  // Displayed width over natural width of the loaded picture.
  editor_scale: Cell<number>;
  image_aspect: Cell<number>;
  can_submit: () => boolean;
  // This step's submission or another instance's, still out.
  busy: () => boolean;
  signed_out: () => boolean;
  choose_file: (file: File) => void;
  refuse_file: () => void;
  remove_image: () => void;
  image_did_load: (img: HTMLImageElement) => void;
  image_did_fail: (src: string) => void;
  apply_crop: () => void;
}

export interface ImageStepInputs {
  i18n: I18n;
  auth: AuthContext;
  chosen_image: Cell<string | null>;
  submitted: Cell<boolean>;
  submission: Cell<Submission>;
}

// Submit waits for the sign-in lookup; with a picture it waits for the applied crop and the
// picture's size too.
export function image_can_submit(v: {
  submitting: boolean;
  auth_loaded: boolean;
  has_image: boolean;
  crop_applied: boolean;
  has_size: boolean;
  submit_dead_end: boolean;
}): boolean {
  if (v.submitting || !v.auth_loaded || v.submit_dead_end) return false;
  if (!v.has_image) return true;
  return v.crop_applied && v.has_size;
}

export function image_step_state(inputs: ImageStepInputs): ImageStepState {
  const image_src = new Cell<string | null>(null);
  const image_file = new Cell<File | null>(null);
  const crop_applied = new Cell(false);
  const image_loaded = new Cell(false);
  const submitting = new Cell(false);
  const image_size = new Cell<[number, number] | null>(null, (a, b) => a === b || (a !== null && b !== null && a[0] === b[0] && a[1] === b[1]));
  const submit_error = new Cell<string | null>(null);
  const submit_dead_end = new Cell(false);
  const crop = new Cell<CropRect>({ ...INITIAL_CROP }, same_crop);
  const editor_scale = new Cell(1.0);
  const image_aspect = new Cell(SIXTEEN_NINTHS);
  const busy = memo(() => submitting.get() || inputs.submission.get().phase !== "idle");
  const can_submit = memo(() =>
    image_can_submit({
      submitting: busy.get(),
      auth_loaded: inputs.auth.loaded.get(),
      has_image: image_src.get() !== null,
      crop_applied: crop_applied.get(),
      has_size: image_size.get() !== null,
      submit_dead_end: submit_dead_end.get(),
    }),
  );
  const signed_out = memo(() => inputs.auth.currentUser.get() === null);

  // The object URL is the step's own; it goes when the picture is replaced or the step ends.
  const release = () => {
    const url = image_src.peek();
    if (url !== null) URL.revokeObjectURL(url);
  };
  // The box is fitted once per picture: the editor is built again on "Adjust crop", and the
  // box the visitor left must stay.
  let fitted = false;
  const reset_picture = (file: File | null, error: string | null = null) => {
    release();
    fitted = false;
    batch(() => {
      image_src.set(file ? URL.createObjectURL(file) : null);
      image_file.set(file);
      crop_applied.set(false);
      image_loaded.set(false);
      image_size.set(null);
      submit_error.set(error);
      crop.set({ ...INITIAL_CROP });
      inputs.chosen_image.set(null);
    });
  };
  onCleanup(() => {
    release();
    // Left before the post went out: the picture is gone with the step.
    if (!inputs.submitted.peek()) inputs.chosen_image.set(null);
  });

  const s: ImageStepState = {
    i18n: inputs.i18n,
    image_src,
    image_file,
    crop_applied,
    drag_over: new Cell(false),
    image_loaded,
    submitting,
    image_size,
    submit_error,
    submit_dead_end,
    file_input_ref: null,
    crop_area_ref: null,
    crop,
    crop_gesture: new Cell(NO_GESTURE),
    gesture_start: null,
    editor_scale,
    image_aspect,
    can_submit: () => can_submit.get(),
    busy: () => busy.get(),
    signed_out: () => signed_out.get(),
    choose_file: (file) => reset_picture(file),
    // A file that is no picture at all, or one the browser cannot show (HEIC in most browsers,
    // TIFF, an empty file): the drop zone again, with the reason.
    refuse_file: () => reset_picture(null, IMAGE_LOADING_FAILED),
    remove_image: () => reset_picture(null),
    image_did_load: (img) => {
      const aspect = img.naturalWidth / img.naturalHeight;
      batch(() => {
        image_size.set([img.naturalWidth, img.naturalHeight]);
        image_aspect.set(aspect);
        editor_scale.set(img.naturalWidth > 0 ? img.clientWidth / img.naturalWidth : 1);
        if (!fitted) crop.set(fit_crop(aspect, img.clientWidth));
        fitted = true;
        image_loaded.set(true);
      });
    },
    // Only for the picture still chosen: a revoked URL fails too once its picture is gone.
    image_did_fail: (src) => {
      if (image_src.peek() === src) reset_picture(null, IMAGE_LOADING_FAILED);
    },
    apply_crop: () =>
      batch(() => {
        crop_applied.set(true);
        inputs.chosen_image.set(image_src.peek());
      }),
  };
  return s;
}
