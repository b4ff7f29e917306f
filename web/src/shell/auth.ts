// Who is signed in: the page's authentication context, filled once after load through the
// sign-in bindings of /auth.js and the server function get_user.

import { type ServerFns, display_text } from "../server_fns";
import { Cell } from "../runtime/store";

// What /auth.js offers the bundle (window.zvAuth).
export interface AuthBindings {
  ready(): Promise<void>;
  isSignedIn(): boolean;
  pending(): Promise<void>;
  signOut(): Promise<void>;
}

export class AuthContext {
  readonly loaded = new Cell(false);
  readonly currentUser = new Cell<string | null>(null);
}

export interface CurrentUserView {
  name: string;
  avatarUrl: string | null;
  hasUnreadNotifications: boolean;
  hasUnreadMessages: boolean;
}

export function currentUserView(user: string | null): CurrentUserView | null {
  if (user === null) return null;
  return { name: user, avatarUrl: null, hasUnreadNotifications: true, hasUnreadMessages: true };
}

export function sameView(a: CurrentUserView | null, b: CurrentUserView | null): boolean {
  if (a === null || b === null) return a === b;
  return (
    a.name === b.name &&
    a.avatarUrl === b.avatarUrl &&
    a.hasUnreadNotifications === b.hasUnreadNotifications &&
    a.hasUnreadMessages === b.hasUnreadMessages
  );
}

// The sign-in lookup ends as every other wait of the page does: a minute without an answer
// (the pages that shorten their waits pass their own limit).
export const SIGN_IN_WAIT_MS = 60_000;

// The promise's outcome, or a failure once `ms` pass without one.
export function within<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer for ${Math.round(ms / 1000)} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

export async function fetchCurrentUser(
  auth: AuthContext,
  bindings: AuthBindings,
  fns: ServerFns,
  wait_ms: number = SIGN_IN_WAIT_MS,
): Promise<boolean> {
  auth.loaded.set(false);
  try {
    await within(bindings.ready(), wait_ms, "sign-in script");
    if (bindings.isSignedIn()) {
      try {
        auth.currentUser.set(await fns.get_user({ stall_ms: wait_ms }));
      } catch (e) {
        console.error(display_text(e));
        auth.currentUser.set(null);
      }
    } else {
      await within(bindings.pending(), wait_ms, "sign-in script");
      auth.currentUser.set(null);
    }
  } catch (e) {
    // A failing sign-in script must not stop the page: the visitor counts as signed out.
    console.warn("sign-in service unavailable", e);
    auth.currentUser.set(null);
  }
  auth.loaded.set(true);
  return auth.currentUser.peek() !== null;
}

export async function signOut(auth: AuthContext, bindings: AuthBindings): Promise<void> {
  auth.loaded.set(false);
  try {
    await bindings.signOut();
  } catch (e) {
    console.warn("sign-out failed", e);
  }
  auth.currentUser.set(null);
  auth.loaded.set(true);
}
