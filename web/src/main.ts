// Entry point of the browser bundle (/pkg/hobby.js, loaded as an ES module): offers the
// server-function client to the pages and takes over the shell's regions after load.

import { ServerFns } from "./server_fns";
import { AuthContext, type AuthBindings, fetchCurrentUser } from "./shell/auth";
import { attachAppShell, findShell } from "./shell/app_shell";
import { attachLanguageList } from "./shell/language_list";
import { enableLinkNavigation } from "./shell/navigate";
import { scope } from "./shell/store";

export * from "./server_fns";

export const serverFns = new ServerFns();

declare global {
  interface Window {
    zvAuth?: AuthBindings;
  }
}

function start(): void {
  if (typeof document === "undefined") return;
  const bindings = window.zvAuth ?? signedOutBindings;
  const auth = new AuthContext();
  const mount = () =>
    scope(() => {
      attachAppShell(document, auth, bindings);
      attachLanguageList(document);
    });
  if (!findShell(document)) {
    mount();
    return;
  }
  // The signed-in user is asked for once per page load; link navigation keeps it.
  enableLinkNavigation(document, { mount, accepts: (doc) => findShell(doc) !== null });
  void fetchCurrentUser(auth, bindings, serverFns);
}

// Without /auth.js nobody can be signed in.
const signedOutBindings: AuthBindings = {
  ready: async () => {},
  isSignedIn: () => false,
  pending: async () => {},
  signOut: async () => {},
};

if (typeof document !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
