// Link navigation between the shell's pages without a full load: the next page is fetched as
// the server renders it, its body takes the place of the current one and the regions are taken
// over again, so the signed-in state and the bundle stay as they are. Anything the swap cannot
// carry (another language, another frame, head resources this page lacks, a failed fetch) is a
// normal page load instead.

import type { Arrival, Router } from "../runtime/router";

// The shell pages of one language; the sign-in page is full screen and loads the sign-in widget.
const SHELL_PAGE = /^\/([^/]+)\/(language\.html|post\.html)?$/;

// The URL to navigate to for a click on `anchor`, or null when the browser should handle it.
export function navigationTarget(
  anchor: { href: string; target: string; hasDownload: boolean },
  here: URL,
  lang: string,
): URL | null {
  if (anchor.hasDownload || (anchor.target !== "" && anchor.target !== "_self")) return null;
  let url: URL;
  try {
    url = new URL(anchor.href, here);
  } catch {
    return null;
  }
  if (url.origin !== here.origin) return null;
  if (url.pathname === here.pathname && url.search === here.search && url.hash !== "") return null;  // in-page jump
  const m = SHELL_PAGE.exec(url.pathname);
  if (!m || m[1] !== lang) return null;
  return url;
}

// True when every stylesheet and script the next page's head names is already in this head.
export function headCovers(current: Document, next: Document): boolean {
  const names = (doc: Document) =>
    new Set(
      Array.from(doc.head.querySelectorAll("link[rel=stylesheet][href], script[src]"), (e) =>
        e.tagName === "LINK" ? "css " + e.getAttribute("href") : "js " + e.getAttribute("src"),
      ),
    );
  const have = names(current);
  return [...names(next)].every((n) => have.has(n));
}

export interface Navigation {
  // Takes over the regions of the body now in the document; returns what undoes that.
  mount: () => () => void;
  // Whether a fetched page has the frame `mount` expects.
  accepts: (doc: Document) => boolean;
}

// Mounts the regions, and where the browser can, makes shell links and Back and Forward
// between shell pages swap the body through the router's fallback.
export function enableLinkNavigation(doc: Document, router: Router, nav: Navigation): void {
  let unmount = nav.mount();
  const win = doc.defaultView;
  if (!win || !win.history || typeof fetch !== "function" || typeof DOMParser !== "function") return;
  let latest = 0;

  const load = async (url: URL, arrival: Arrival) => {
    const ticket = ++latest;
    const fullLoad = () => {
      if (ticket !== latest) return;
      if (arrival === "push") win.location.assign(url.href);
      else win.location.replace(url.href);
    };
    let text: string;
    try {
      const res = await fetch(url.href, { headers: { Accept: "text/html" }, credentials: "same-origin" });
      const type = res.headers.get("content-type") ?? "";
      if (!res.ok || res.redirected || !type.startsWith("text/html")) return fullLoad();
      text = await res.text();
    } catch {
      return fullLoad();
    }
    if (ticket !== latest) return;
    const next = new DOMParser().parseFromString(text, "text/html");
    if (next.documentElement.lang !== doc.documentElement.lang || !headCovers(doc, next) || !nav.accepts(next))
      return fullLoad();
    unmount();
    doc.title = next.title;
    doc.body.replaceWith(doc.adoptNode(next.body));
    router.arrived(url, arrival);
    unmount = nav.mount();
    const target = url.hash ? doc.getElementById(decodeURIComponent(url.hash.slice(1))) : null;
    if (target) target.scrollIntoView();
    else win.scrollTo(0, 0);
  };

  router.fallback = (url, arrival) => {
    if (SHELL_PAGE.exec(url.pathname)?.[1] === doc.documentElement.lang) void load(url, arrival);
    else if (arrival === "push") win.location.assign(url.href);
    else win.location.replace(url.href);
  };

  doc.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const anchor = (e.target as Element | null)?.closest?.("a[href]");
    if (!(anchor instanceof win.HTMLAnchorElement)) return;
    const url = navigationTarget(
      { href: anchor.href, target: anchor.target, hasDownload: anchor.hasAttribute("download") },
      new URL(win.location.href),
      doc.documentElement.lang,
    );
    if (!url) return;
    e.preventDefault();
    router.navigate(url.href);
  });
}
