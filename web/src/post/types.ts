// The page's own records of what the steps accepted, and the page's shape as its steps, the
// step switch and the confirmation see it: they import it from here, the page builds it.

import type {
  DescribeStep,
  DescribeTag,
  Hobby,
  PostTypeSummary,
  ResolvedLocation,
  RootListingSummary,
  ServerFns,
  StepSession,
} from "../server_fns";
import type { Router } from "../runtime/router";
import type { Cell } from "../runtime/store";
import type { AuthBindings, AuthContext } from "../shell/auth";
import type { I18n } from "../shell/messages";
import type { LocationAccepts } from "./location/accepts";
import type { Submission } from "./submission";

export const TOTAL_STEPS = 4;

// The hobby step's answer: a picked hobby, or the own name exactly as typed.
export type HobbySelection = { Existing: Hobby } | { Custom: string };

// Title mode with the typed title, or series mode with the chosen parent (none yet).
export type SeriesChoice = { Title: string } | { Series: RootListingSummary | null };

// The describe form as the visitor left it without sending it.
export interface DescribeDraft {
  series_choice: SeriesChoice;
  description: string;
  selected_post_type: string | null;
  tags: DescribeTag[];
}

// The stored session as the server handed it over: the session, its catalogue hobby in the
// page language, its point (with an empty address).
export type PostSession = [StepSession, Hobby | null, ResolvedLocation | null];

// The post types, asked for at most once at a time and kept once they came.
export interface PostTypes {
  options: Cell<PostTypeSummary[] | undefined>;
  // Resolves to null once the list is there, or to the failure's display text.
  load(): Promise<string | null>;
}

export interface PageServices {
  router: Router;
  auth: AuthContext;
  bindings: AuthBindings;
  i18n: I18n;
  fns: ServerFns;
}

export interface PostPage extends PageServices {
  current_step_memo: Cell<number>;
  go_to_step: (step: number) => void;
  // Previous: the step before, through the history entry it came from where there is one.
  back_to_step: (step: number) => void;
  clear_step_param: () => void;
  chosen_hobby: Cell<HobbySelection | null>;
  post_details: Cell<DescribeStep | null>;
  describe_draft: Cell<DescribeDraft | null>;
  chosen_location: Cell<ResolvedLocation | null>;
  // Step 3's accepts, page-wide: an answer that comes late never replaces a newer point.
  location_accepts: LocationAccepts;
  chosen_image: Cell<string | null>;
  submitted: Cell<boolean>;
  // The confirmation's post went out before this page's submit (another tab, a lost answer).
  sent_earlier: Cell<boolean>;
  // The wizard session id the page's answers go under, when the page knows it.
  session_id: () => string | null;
  // The document's one submission and its outcome, whichever step-4 instance or page shows it
  // (Back and Forward rebuild the step, a link away and Back the page).
  submission: Cell<Submission>;
  // False once the page is gone (a link away, Back to another page): a late answer then
  // touches nothing, not the router that the next page shares.
  alive: () => boolean;
  post_types: PostTypes;
  // What the server loaded while it rendered the page; the take-over fills the answers from it.
  session_resource: PostSession | null;
  location_address_resource: Cell<ResolvedLocation | null | undefined>;
  // The location step's raster tiles ("" when the page did not say: a map without tiles).
  map_tile_url_template: string;
  // Empties the answers and shows step 1; `replace` keeps the history entry count.
  start_new_post: (options: { replace: boolean }) => void;
}
