// The document's one submission and its outcome. A post page built again while the post is
// out (Previous and Next, a link away and Back) shows it as its own: Submit waits, and a post
// that went out ends on that page's confirmation. An exchange that stops moving, or an answer
// lost on the way, is settled by asking for the session: the server deletes it as it
// publishes, so none left means the post went out, and a retry can never publish twice.

import { type ServerFns, ServerFnError, type ResolvedLocation, type DescribeStep, display_text } from "../server_fns";
import { Cell, batch, effect, untrack } from "../runtime/store";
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

// What the confirmation shows of the post that went out, as the sending page had it.
export interface PublishedPost {
  chosen_hobby: HobbySelection | null;
  post_details: DescribeStep | null;
  chosen_location: ResolvedLocation | null;
  // An object URL of the picture sent; the page that takes the post owns it.
  preview: string | null;
}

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

export type Settled = { published: true } | { published: false; error: string; doubtful: boolean };

// The session lookup is a few bytes each way: a short limit of its own keeps the whole wait
// near the submit's limit on the line that just let the submit stall.
export const LOOKUP_STALL_MS = 10_000;

// A failed submission's meaning. A lost exchange, or "SessionMissing" after one (the earlier
// exchange published the post), asks for the session. A session still there, or a lookup that
// fails too, leaves the doubt: the lost request may yet be at work on the server. Any other
// answer is the server's "no".

export async function settle_failure(e: unknown, doubtful: boolean, fns: ServerFns, stall_ms: number): Promise<Settled> {
  const error = display_text(e);
  if (!lost(e) && !(doubtful && session_missing(e))) return { published: false, error, doubtful };
  try {
    if ((await fns.get_add_offer_session({ stall_ms: Math.min(stall_ms, LOOKUP_STALL_MS) })) === null) return { published: true };
  } catch (asked) {
    console.error(`get_add_offer_session failed: ${display_text(asked)}`);
  }
  return { published: false, error, doubtful: true };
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
