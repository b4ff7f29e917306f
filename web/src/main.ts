// Entry point of the browser bundle (/pkg/hobby.js, loaded as an ES module): offers the
// server-function client to the pages, installs the page language's messages and takes over
// the shell's regions (and the post page) after load.

import { ServerFns, display_text } from "./server_fns";
import { attach_post_page } from "./post/page";
import { Router } from "./runtime/router";
import { Cell, scope } from "./runtime/store";
import { AuthContext, type AuthBindings, fetchCurrentUser } from "./shell/auth";
import { attachAppShell, findShell } from "./shell/app_shell";
import { attachLanguageList } from "./shell/language_list";
import { load_messages } from "./shell/messages";
import { enableLinkNavigation } from "./shell/navigate";

export * from "./server_fns";

export const serverFns = new ServerFns();

declare global {
  interface Window {
    zvAuth?: AuthBindings;
  }
}

async function start(): Promise<void> {
  const lang = document.documentElement.lang || "en";
  try {
    await load_messages(import.meta.url, lang);
  } catch (e) {
    // The regions still work; their texts show the miss text.
    console.error("messages " + lang + ": " + display_text(e));
  }
  const bindings = window.zvAuth ?? signedOutBindings;
  const auth = new AuthContext();
  const router = new Router(window);
  const i18n = { lang: new Cell(lang) };
  const mount = () =>
    scope(() => {
      attachAppShell(document, auth, bindings);
      attachLanguageList(document);
      attach_post_page(document, { router, auth, bindings, i18n, fns: serverFns });
    });
  if (!findShell(document)) {
    mount();
    return;
  }
  // The signed-in user is asked for once per page load; link navigation keeps it.
  enableLinkNavigation(document, router, { mount, accepts: (doc) => findShell(doc) !== null });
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
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => void start());
  else void start();
}
