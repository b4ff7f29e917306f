// A value fetched for a key. A new key aborts the call made for the previous one and only the
// latest call may store its answer; disposal aborts too. `value` is undefined until the first
// answer ("no answer yet" is not an empty list) and keeps the last answer while a new key
// loads. A fetcher that answers at once (no call needed) stores its answer at once.

import { Cell, type Equals, batch, effect, memo, onCleanup, untrack } from "./store";

export interface Resource<T> {
  readonly value: Cell<T | undefined>;
  readonly loading: Cell<boolean>;
}

export function resource<K, T>(
  key: () => K,
  fetcher: (key: K, signal: AbortSignal) => T | Promise<T>,
  options: { sameKey?: Equals<K>; sameValue?: Equals<T> } = {},
): Resource<T> {
  const sameValue = options.sameValue;
  const value = new Cell<T | undefined>(undefined, (a, b) =>
    a === undefined || b === undefined ? a === b : sameValue ? sameValue(a, b) : Object.is(a, b),
  );
  const loading = new Cell(false);
  const current = memo(key, options.sameKey ?? Object.is);
  let controller: AbortController | null = null;
  effect(() => {
    const k = current.get();
    untrack(() => {
      controller?.abort();
      const mine = new AbortController();
      controller = mine;
      const answer = fetcher(k, mine.signal);
      if (!(answer instanceof Promise)) {
        batch(() => {
          value.set(answer);
          loading.set(false);
        });
        return;
      }
      loading.set(true);
      answer.then(
        (v) => {
          if (controller !== mine || mine.signal.aborted) return;
          batch(() => {
            value.set(v);
            loading.set(false);
          });
        },
        () => {
          if (controller === mine && !mine.signal.aborted) loading.set(false);
        },
      );
    });
  });
  onCleanup(() => controller?.abort());
  return { value, loading };
}
