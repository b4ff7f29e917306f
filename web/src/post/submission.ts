// The document's one submission and its outcome. A post page built again while the post is
// out (Previous and Next, a link away and Back) shows it as its own: Submit waits, and a post
// that went out ends on that page's confirmation. An exchange that stops moving, or an answer
// lost on the way, is settled by asking whether the page's session was published: only the
// server's record of it confirms (a session that is merely gone may be an expired cookie), and
// a retry answers with the post the first one published, never a second one.

import {
  type DescribeStep,
  type Hobby,
  type ResolvedLocation,
  type ServerFns,
  ServerFnError,
  type StepSession,
  type SubmitOutcome,
  type UpdateCommand,
  display_text,
} from "../server_fns";
import { Cell, batch, effect, untrack } from "../runtime/store";
import { shown_describe, shown_own_hobby } from "./stored_text";
import type { HobbySelection } from "./types";

// A minute without a byte up or down after the upload: the line has dropped the answer.
export const SUBMIT_STALL_MS = 60_000;

declare global {
  interface Window {
    // Walks shorten the stall limit; the page itself never sets it.
    zvSubmitStallMs?: number;
  }
}

export function submit_stall_ms(): number {
  const set = typeof window === "undefined" ? undefined : window.zvSubmitStallMs;
  return typeof set === "number" && set > 0 ? set : SUBMIT_STALL_MS;
}

// The slowest uplink a picture is waited for. Its bytes wait in socket buffers, where no
// progress event sees them: the upload looks done at once while the server reads on.
export const SUBMIT_FLOOR_BYTES_PER_S = 2000;

// A submit's stall limit with a body of `body_bytes`: the time the body takes at the floor
// rate, on top of the stall itself.
export function upload_stall_ms(body_bytes: number, stall_ms: number): number {
  return stall_ms + Math.ceil((body_bytes * 1000) / SUBMIT_FLOOR_BYTES_PER_S);
}

// What the confirmation shows of the post that went out: what was published, in the page's
// words where they name the same.
export interface PublishedPost {
  chosen_hobby: HobbySelection | null;
  post_details: DescribeStep | null;
  chosen_location: ResolvedLocation | null;
  // An object URL of the picture this page's submission published; the page that takes the
  // post owns it. None when the post went out earlier (another tab, a lost answer).
  preview: string | null;
  // Not published by an answer this page had: the confirmation says it had been sent already.
  sent_earlier: boolean;
}

// The answers the confirmation shows, without what says how the post went out.
export type PublishedAnswers = Omit<PublishedPost, "preview" | "sent_earlier">;

export type Submission =
  // `doubtful`: an earlier exchange was lost, so the server may have published its post.
  | { phase: "idle"; doubtful: boolean }
  | { phase: "out"; doubtful: boolean }
  // Until a post page takes it as its own.
  | { phase: "published"; post: PublishedPost };

const IDLE: Submission = { phase: "idle", doubtful: false };

export function submission_cell(): Cell<Submission> {
  return new Cell<Submission>(IDLE);
}

// No answer, or one that does not read: the server may have done the work.
function lost(e: unknown): boolean {
  return e instanceof ServerFnError && (e.kind === "Request" || e.kind === "Deserialization");
}

function session_missing(e: unknown): boolean {
  return e instanceof ServerFnError && e.kind === "ServerError" && e.detail === "SessionMissing";
}

// The post as published, or why it was not.
export type Settled = { published: SubmitOutcome } | { published: null; error: string; doubtful: boolean };

// The session lookup is a few bytes each way: a short limit of its own keeps the whole wait
// near the submit's limit on the line that just let the submit stall.
export const LOOKUP_STALL_MS = 10_000;

// What a refused answer or submit says of the session it named: it went out ("published"),
// the cookie holds another tab's post now ("moved"), or there is no session any more
// ("expired": the cookie or the stored draft ran out). The describe and location steps name
// a missing session in their own words.
// A submit finding the session without the describe or location answer the page holds
// ("incomplete": an earlier sending again stopped half-way) is sent again the same way.
export type SessionRefusal = "published" | "moved" | "expired" | "incomplete";

export function session_answers_kind(command: UpdateCommand): "Hobby" | "Describe" | "Location" {
  return "Hobby" in command ? "Hobby" : "Describe" in command ? "Describe" : "Location";
}

export function session_refusal(e: unknown, answer: "Hobby" | "Describe" | "Location" | "Submit"): SessionRefusal | null {
  if (!(e instanceof ServerFnError) || e.kind !== "ServerError") return null;
  if (e.detail === "Published") return "published";
  if (e.detail === "SessionMoved") return "moved";
  if (e.detail === "SessionMissing") return "expired";
  if (e.detail === "IncorrectData" && answer === "Describe") return "expired";
  if (e.detail === "SessionExpiredOrInvalid" && answer === "Location") return "expired";
  if (e.detail === "SessionIncomplete" && answer === "Submit") return "incomplete";
  return null;
}

// A refusal the page tells in its own language; the steps show its message as it is.
export class PageNotice extends Error {
  readonly key: string;
  constructor(key: string, text: string) {
    super(text);
    this.name = "PageNotice";
    this.key = key;
  }
}

// The notices of a submit refused for an answer the page lacks as well: its Submit can only
// fail until that step is answered.
export const MISSING_ANSWER_NOTICES = { 2: "post-draft-no-describe", 3: "post-draft-no-location" } as const;

// A submit refused so can only fail again until the step is built anew: the person answers the
// missing step, or reloads the page after another tab moved the draft off this one.
const DEAD_END_NOTICES: readonly string[] = [...Object.values(MISSING_ANSWER_NOTICES), "post-draft-moved"];
export function submit_dead_end(e: unknown): boolean {
  return e instanceof PageNotice && DEAD_END_NOTICES.includes(e.key);
}

// A failed submission's meaning. A lost exchange, or "SessionMissing" after one, asks whether
// the page's session (`session_id`, the cookie's when the page knows none) was published: only
// that record is the post out. A session still there, one gone without a record (its cookie
// expired), or a lookup that fails too is the error and leaves the doubt: the lost request
// may yet be at work on the server. Any other answer is the server's "no". The lookup has the
// same limit: on a line that still drops it must end too.
export async function settle_failure(
  e: unknown,
  doubtful: boolean,
  fns: ServerFns,
  stall_ms: number,
  session_id: string | null = null,
): Promise<Settled> {
  const error = display_text(e);
  if (!lost(e) && !(doubtful && session_missing(e))) return { published: null, error, doubtful };
  try {
    const found = await fns.get_add_offer_session({ stall_ms: Math.min(stall_ms, LOOKUP_STALL_MS) }, session_id ?? undefined);
    // Who published it is not known: the confirmation shows no picture.
    if (found !== null && "Published" in found) return { published: { session: found.Published, now: false, image: false } };
  } catch (asked) {
    console.error(`get_add_offer_session failed: ${display_text(asked)}`);
  }
  return { published: null, error, doubtful: true };
}

function same_point(a: ResolvedLocation["point"], lat: number, lng: number): boolean {
  return Object.is(a.lat, lat) && Object.is(a.lng, lng);
}

// The confirmation's answers from the published session (another tab may have changed them
// after this page last looked): the page's hobby name and address where they name the same
// hobby and point, a catalogue hobby's name asked for otherwise, and a point without its
// address yet (the page resolves it).
export async function published_answers(
  stored: StepSession,
  page: PublishedAnswers,
  hobby_name: (id: string) => Promise<Hobby | null>,
): Promise<PublishedAnswers> {
  let chosen_hobby: HobbySelection | null = null;
  const own = shown_own_hobby(stored.hobby);
  if (own !== null) chosen_hobby = { Custom: own };
  else if ("HobbyId" in stored.hobby) {
    const id = stored.hobby.HobbyId;
    const mine = page.chosen_hobby;
    if (mine !== null && "Existing" in mine && mine.Existing.id === id) chosen_hobby = mine;
    else {
      const found = await hobby_name(id).catch(() => null);
      chosen_hobby = found === null ? null : { Existing: found };
    }
  }
  const at = stored.location?.coordinates ?? null;
  const mine = page.chosen_location;
  const chosen_location =
    at === null
      ? null
      : mine !== null && same_point(mine.point, at.latitude, at.longitude)
        ? mine
        : { point: { lat: at.latitude, lng: at.longitude }, address: "" };
  return { chosen_hobby, post_details: shown_describe(stored.describe), chosen_location };
}

// The page's side: while it stands, a post that went out is taken as its own (also one that
// went out while no post page stood, when this one is built).
export function follow_submission(submission: Cell<Submission>, take: (post: PublishedPost) => void): void {
  effect(() => {
    const now = submission.get();
    if (now.phase !== "published") return;
    untrack(() =>
      batch(() => {
        submission.set(IDLE);
        take(now.post);
      }),
    );
  });
}
