// What every search box of the wizard shares: the term that follows the typed text after a
// short pause, and a search resource in which the latest request wins, a term below the
// box's minimum answers the empty list without a call, and a failed call answers the empty
// list with `failed` set, so that a box never reads a failure as "nothing found"; `retry`
// asks again for the same term.

import { type Resource, resource } from "./resource";
import { Cell, type Equals, effect, onCleanup } from "./store";

export const SEARCH_PAUSE_MS = 200;

// Starts with the text's value, then follows it once typing pauses.
export function search_term(text: Cell<string>, pause_ms: number = SEARCH_PAUSE_MS): Cell<string> {
  const term = new Cell(text.peek());
  effect(() => {
    const typed = text.get();
    if (pause_ms <= 0) {
      term.set(typed);
      return;
    }
    const timer = setTimeout(() => term.set(typed), pause_ms);
    onCleanup(() => clearTimeout(timer));
  });
  return term;
}

export function same_list<T>(same: Equals<T>): Equals<T[]> {
  return (a, b) => a.length === b.length && a.every((x, i) => same(x, b[i] as T));
}

export interface SearchResource<T> extends Resource<T[]> {
  // The answer standing is a failure: its empty list says nothing about the term.
  readonly failed: Cell<boolean>;
  retry(): void;
}

export function search_resource<K, T>(
  key: () => K,
  enough: (key: K) => boolean,
  call: (key: K, signal: AbortSignal) => Promise<T[]>,
  same: Equals<T>,
): SearchResource<T> {
  const failed = new Cell(false);
  const attempt = new Cell(0);
  const found = resource(
    () => ({ key: key(), attempt: attempt.get() }),
    ({ key: k }, signal) => {
      failed.set(false);
      if (!enough(k)) return [];
      return call(k, signal).catch(() => {
        if (!signal.aborted) failed.set(true);
        return [] as T[];
      });
    },
    {
      sameKey: (a, b) => JSON.stringify(a) === JSON.stringify(b),
      sameValue: same_list(same),
    },
  );
  return { ...found, failed, retry: () => attempt.set(attempt.peek() + 1) };
}
