// Takes over the app shell's user area, the unread dots and the bottom bar's sign-in entry
// once after load, finding them by structure in the server's markup.

import { AuthContext, type AuthBindings, type CurrentUserView, currentUserView, sameView, signOut } from "./auth";
import { h, icon, icons } from "./dom";
import { tr } from "./messages";
import { Cell, effect, memo, onCleanup } from "../runtime/store";

const ENTRY_CLASS =
  "w-full flex items-center gap-3 px-4 py-2 text-sm text-stone-700 dark:text-stone-300 hover:bg-stone-100 dark:hover:bg-stone-700 transition-colors";

interface ShellRegions {
  userArea: Element;
  headerNav: Element;
  bottomNav: Element;
}

// body > div.min-h-screen > [header > div > div.h-16 > (brand, nav, user area)], main, [bottom bar > nav]
export function findShell(doc: Document): ShellRegions | null {
  const frame = doc.body.firstElementChild;
  const bar = frame?.children[0]?.children[0]?.children[0];
  const bottomNav = frame?.children[2]?.children[0];
  const userArea = bar?.children[2];
  const headerNav = bar?.children[1];
  if (!frame || !bar || bar.children.length !== 3 || !userArea || !headerNav || !bottomNav) return null;
  if (frame.children[1]?.tagName !== "MAIN") return null;
  return { userArea, headerNav, bottomNav };
}

function loginButton(lang: string): HTMLElement {
  const button = h(
    "button",
    {
      class:
        "px-4 py-2 text-sm font-medium text-white bg-cyan-600 hover:bg-cyan-700 dark:bg-cyan-500 dark:hover:bg-cyan-600 rounded-lg transition-colors",
    },
    tr(lang, "login"),
  );
  button.addEventListener("click", () => window.location.assign(`/${lang}/auth-clerk.html`));
  return button;
}

function signedInMenu(lang: string, view: CurrentUserView, onSignOut: () => void): HTMLElement {
  const open = new Cell(false);
  const avatar = view.avatarUrl
    ? h("img", { src: view.avatarUrl, alt: view.name, class: "w-8 h-8 rounded-full" })
    : h(
        "div",
        { class: "w-8 h-8 rounded-full bg-stone-200 dark:bg-stone-700 flex items-center justify-center" },
        h("span", { class: "w-4 h-4 text-stone-600 dark:text-stone-400" }, icon(icons.user, 16)),
      );
  const badge = view.hasUnreadNotifications
    ? h("span", {
        class: "absolute -top-1 -right-1 w-3 h-3 bg-red-500 rounded-full border-2 border-white dark:border-stone-900",
      })
    : null;
  const chevron = h("span", { class: "inline-block w-4 h-4 text-stone-500 transition-transform" }, icon(icons.chevronDown, 16));
  const toggle = h(
    "button",
    {
      class: "flex items-center gap-2 px-3 py-2 rounded-lg hover:bg-stone-100 dark:hover:bg-stone-800 transition-colors",
    },
    h("div", { class: "relative" }, avatar, badge),
    h("span", { class: "text-sm font-medium text-stone-700 dark:text-stone-300" }, view.name),
    chevron,
  );
  const root = h("div", { class: "relative" }, toggle);
  toggle.addEventListener("click", () => open.set(!open.peek()));

  const entry = (cls: string, shapes: typeof icons.bell, key: string, after: Node | null, action: () => void) => {
    const b = h("button", { class: cls }, icon(shapes, 16), h("span", {}, tr(lang, key)), after);
    b.addEventListener("click", () => {
      open.set(false);
      action();
    });
    return b;
  };
  const dropdown = () =>
    h(
      "div",
      {
        class:
          "absolute right-0 mt-2 w-56 bg-white dark:bg-stone-800 rounded-lg shadow-lg border border-stone-200 dark:border-stone-700 py-1",
      },
      entry(
        ENTRY_CLASS,
        icons.bell,
        "notifications",
        view.hasUnreadNotifications ? h("span", { class: "ml-auto w-2 h-2 bg-red-500 rounded-full" }) : null,
        () => {},
      ),
      entry(ENTRY_CLASS, icons.settings, "settings", null, () => {}),
      h("div", { class: "border-t border-stone-200 dark:border-stone-700 my-1" }),
      entry(
        "w-full flex items-center gap-3 px-4 py-2 text-sm text-red-600 dark:text-red-400 hover:bg-stone-100 dark:hover:bg-stone-700 transition-colors",
        icons.logOut,
        "logout",
        null,
        onSignOut,
      ),
    );
  let shown: HTMLElement | null = null;
  effect(() => {
    const isOpen = open.get();
    chevron.setAttribute("class", "inline-block w-4 h-4 text-stone-500 transition-transform" + (isOpen ? " rotate-180" : ""));
    if (isOpen && !shown) {
      shown = dropdown();
      root.append(shown);
    } else if (!isOpen && shown) {
      shown.remove();
      shown = null;
    }
  });
  // A click elsewhere closes the menu.
  const closeOutside = (e: Event) => {
    if (open.peek() && !root.contains(e.target as Node)) open.set(false);
  };
  document.addEventListener("click", closeOutside);
  onCleanup(() => document.removeEventListener("click", closeOutside));
  return root;
}

function setDot(container: Element, cls: string, show: boolean): void {
  const existing = Array.from(container.children).find((c) => c.tagName === "SPAN" && c.className.includes("bg-red-500"));
  if (show && !existing) container.append(h("span", { class: cls }));
  if (!show && existing) existing.remove();
}

function linkEndingWith(nav: Element, page: string): Element | undefined {
  return Array.from(nav.children).find((a) => (a.getAttribute("href") ?? "").endsWith(page));
}

function updateNavs(regions: ShellRegions, lang: string, view: CurrentUserView | null): void {
  const headerMessaging = linkEndingWith(regions.headerNav, "/messaging.html");
  if (headerMessaging)
    setDot(headerMessaging, "absolute -top-1 -right-2 w-2 h-2 bg-red-500 rounded-full", !!view?.hasUnreadMessages);
  const barMessaging = linkEndingWith(regions.bottomNav, "/messaging.html");
  if (barMessaging?.children[0])
    setDot(barMessaging.children[0], "absolute -top-1 -right-1 w-2 h-2 bg-red-500 rounded-full", !!view?.hasUnreadMessages);
  const profile = linkEndingWith(regions.bottomNav, "/profile.html");
  const iconBox = profile?.children[0]?.children[0];
  const label = profile?.children[1];
  if (profile && iconBox && label) {
    iconBox.replaceChildren(icon(view ? icons.user : icons.logIn, 20));
    label.textContent = tr(lang, view ? "profile" : "login");
    setDot(profile.children[0] as Element, "absolute -top-1 -right-1 w-2 h-2 bg-red-500 rounded-full", !!view?.hasUnreadNotifications);
  }
}

export function attachAppShell(doc: Document, auth: AuthContext, bindings: AuthBindings): boolean {
  const regions = findShell(doc);
  if (!regions) return false;
  const lang = doc.documentElement.lang || "en";
  const spinner = regions.userArea;
  const menuView = memo(() => currentUserView(auth.currentUser.get()), sameView);
  const navView = memo(() => currentUserView(auth.currentUser.get()), sameView);
  let area: Element = spinner;
  effect(() => {
    const loaded = auth.loaded.get();
    const view = menuView.get();
    const next = !loaded ? spinner : view ? signedInMenu(lang, view, () => void signOut(auth, bindings)) : loginButton(lang);
    if (next !== area) {
      area.replaceWith(next);
      area = next;
    }
  });
  effect(() => updateNavs(regions, lang, navView.get()));
  return true;
}
