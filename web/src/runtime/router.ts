// The one owner of the address and the history. `url` is the current address as a cell. A
// page may claim its own path: a navigation that changes only the query of a claimed path
// (and Back or Forward between such entries) is a pushState and a new `url`, and the page
// follows by itself. Everything else goes to the fallback: the shell's body swap when link
// navigation runs, otherwise a normal load. A load for an entry that already exists (Back,
// Forward) replaces it instead of adding one.

import { Cell, onCleanup } from "./store";

export type Arrival = "push" | "pop";

export class Router {
  readonly url: Cell<URL>;
  private readonly claims = new Map<string, number>();
  fallback: (url: URL, arrival: Arrival) => void;

  constructor(private readonly win: Window) {
    this.url = new Cell(new URL(win.location.href), (a, b) => a.href === b.href);
    this.fallback = (url, arrival) => {
      if (arrival === "push") win.location.assign(url.href);
      else win.location.replace(url.href);
    };
    win.addEventListener("popstate", () => this.popped());
  }

  // The current scope's page handles query changes on `path` until the scope ends.
  claim(path: string): void {
    this.claims.set(path, (this.claims.get(path) ?? 0) + 1);
    onCleanup(() => {
      const n = (this.claims.get(path) ?? 1) - 1;
      if (n > 0) this.claims.set(path, n);
      else this.claims.delete(path);
    });
  }

  claimed(url: URL): boolean {
    const here = this.url.peek();
    return url.origin === here.origin && url.pathname === here.pathname && this.claims.has(url.pathname);
  }

  // Path resolution on: `href` is read against the current address.
  navigate(href: string): void {
    const url = new URL(href, this.url.peek());
    if (!this.claimed(url)) {
      this.fallback(url, "push");
      return;
    }
    if (url.href !== this.url.peek().href) this.win.history.pushState({ zv: true }, "", url.href);
    this.url.set(url);
  }

  // The fallback took the document to `url` (a body swap): the address is that now.
  arrived(url: URL, arrival: Arrival): void {
    if (arrival === "push") this.win.history.pushState({ zv: true }, "", url.href);
    this.url.set(url);
  }

  private popped(): void {
    const url = new URL(this.win.location.href);
    const here = this.url.peek();
    const sameDocument = url.pathname === here.pathname && url.search === here.search;
    if (sameDocument || this.claimed(url)) this.url.set(url);
    else this.fallback(url, "pop");
  }
}
