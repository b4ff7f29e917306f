// The one owner of the address and the history. `url` is the current address as a cell. A
// page may claim its own path: a navigation that changes only the query of a claimed path
// (and Back or Forward between such entries) is a pushState and a new `url`, and the page
// follows by itself. Everything else goes to the fallback: the shell's body swap when link
// navigation runs, otherwise a normal load. A load for an entry that already exists (Back,
// Forward) replaces it instead of adding one. Each entry the router pushes remembers the
// address it was pushed from, so a page can step back through history instead of adding an
// entry that Back would then walk forward through. That address can be stale: the entry
// behind may have been rewritten in place since, so a Back that lands elsewhere than asked
// rewrites the entry it landed on to the address asked for.

import { Cell, batch, onCleanup } from "./store";

export type Arrival = "push" | "pop";

export interface NavigateOptions {
  // Rewrite the current history entry instead of adding one.
  replace?: boolean;
}

interface EntryState {
  zv: true;
  from?: string;
}

export class Router {
  readonly url: Cell<URL>;
  // Counts every arrival on a claimed path, one to the same address included (a link to the
  // page the visitor is on), which `url` alone does not tell.
  readonly arrivals = new Cell(0);
  private readonly claims = new Map<string, number>();
  // A Back asked for by `back_to` and not yet arrived (the page still shows the step it
  // leaves): where it should land.
  private going_back: { href: string; same: (at: URL) => boolean } | null = null;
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
  navigate(href: string, options: NavigateOptions = {}): void {
    const url = new URL(href, this.url.peek());
    if (!this.claimed(url)) {
      this.fallback(url, "push");
      return;
    }
    const here = this.url.peek().href;
    if (options.replace) {
      const state: EntryState = { ...(this.entry() ?? { zv: true }), zv: true };
      this.win.history.replaceState(state, "", url.href);
    } else if (url.href !== here) {
      const state: EntryState = { zv: true, from: here };
      this.win.history.pushState(state, "", url.href);
    }
    this.land(url);
  }

  // To `href` on a claimed path: Back when the current entry was pushed from there (or from an
  // address `same` takes for it), so the history keeps no entry ahead of it; otherwise the
  // current entry becomes `href`. A second call before that Back has arrived (a double click)
  // does nothing, so it never goes back two entries.
  back_to(href: string, same?: (from: URL) => boolean): void {
    if (this.going_back) return;
    const url = new URL(href, this.url.peek());
    const from = this.entry()?.from;
    const match = same ?? ((f: URL) => f.href === url.href);
    if (this.claimed(url) && from !== undefined && match(new URL(from))) {
      this.going_back = { href: url.href, same: match };
      this.win.history.back();
      return;
    }
    this.navigate(url.href, { replace: this.claimed(url) });
  }

  // The fallback took the document to `url` (a body swap): the address is that now.
  arrived(url: URL, arrival: Arrival): void {
    if (arrival === "push") this.win.history.pushState({ zv: true }, "", url.href);
    this.url.set(url);
  }

  private entry(): EntryState | null {
    const state: unknown = this.win.history.state;
    return typeof state === "object" && state !== null && (state as EntryState).zv === true ? (state as EntryState) : null;
  }

  private land(url: URL): void {
    batch(() => {
      this.url.set(url);
      this.arrivals.set(this.arrivals.peek() + 1);
    });
  }

  private popped(): void {
    const asked = this.going_back;
    this.going_back = null;
    let url = new URL(this.win.location.href);
    const here = this.url.peek();
    const sameDocument = url.pathname === here.pathname && url.search === here.search;
    if (asked !== null && this.claimed(url) && !asked.same(url)) {
      // The entry was rewritten after the one ahead was pushed from it (a Previous that
      // replaced it, say): it becomes the address the Back was for.
      url = new URL(asked.href);
      this.win.history.replaceState(this.entry() ?? { zv: true }, "", url.href);
    }
    if (this.claimed(url)) this.land(url);
    else if (sameDocument) this.url.set(url);
    else this.fallback(url, "pop");
  }
}
