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

export async function fetchCurrentUser(auth: AuthContext, bindings: AuthBindings, fns: ServerFns): Promise<boolean> {
  auth.loaded.set(false);
  try {
    await bindings.ready();
    if (bindings.isSignedIn()) {
      try {
        auth.currentUser.set(await fns.get_user());
      } catch (e) {
        console.error(display_text(e));
        auth.currentUser.set(null);
      }
    } else {
      await bindings.pending();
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
