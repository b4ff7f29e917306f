// A tiny reactive store: cells that notify only when their value changes, derived values
// that recompute when a cell they read changes, and effects that rerun on the same rule.
// `batch` holds notifications back until several writes are done; `untrack` reads without
// subscribing.

type Listener = () => void;

let tracking: Set<Cell<unknown>> | null = null;

// Listeners owed a notification. They run after the outermost write or batch, one at a time,
// the earliest made first: a memo runs before the effects made after it that read it, so
// they run once and see its new value.
type Owed = Listener & { order?: number };
let batchDepth = 0;
let made = 0;
const owed = new Set<Owed>();

function flush(): void {
  batchDepth += 1;
  try {
    while (owed.size > 0) {
      let next: Owed | null = null;
      for (const l of owed) if (next === null || (l.order ?? Infinity) < (next.order ?? Infinity)) next = l;
      owed.delete(next as Owed);
      (next as Owed)();
    }
  } finally {
    batchDepth -= 1;
  }
}

function notify(listeners: Iterable<Listener>): void {
  for (const l of listeners) owed.add(l);
  if (batchDepth === 0) flush();
}

// Runs `body`; readers of the cells it writes are notified once, after the last write, so
// none of them sees a half-written state.
export function batch<T>(body: () => T): T {
  batchDepth += 1;
  try {
    return body();
  } finally {
    batchDepth -= 1;
    if (batchDepth === 0) flush();
  }
}

// Runs `body` without making what it reads a dependency of the running effect.
export function untrack<T>(body: () => T): T {
  const outer = tracking;
  tracking = null;
  try {
    return body();
  } finally {
    tracking = outer;
  }
}

export type Equals<T> = (a: T, b: T) => boolean;

export class Cell<T> {
  private listeners = new Set<Listener>();

  constructor(
    private value: T,
    private readonly equals: Equals<T> = Object.is,
  ) {}

  get(): T {
    tracking?.add(this as Cell<unknown>);
    return this.value;
  }

  // Read without becoming a dependency of the running effect.
  peek(): T {
    return this.value;
  }

  set(next: T): void {
    if (this.equals(this.value, next)) return;
    this.value = next;
    notify(this.listeners);
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
}

// Disposers of what the running scope created: effects, listeners. An effect's own run is a
// scope, so what one run created is disposed before the next run and with the effect.
let owner: Array<() => void> | null = null;

// Runs `fn` when the current scope ends (nothing happens outside a scope).
export function onCleanup(fn: () => void): void {
  owner?.push(fn);
}

function disposeAll(list: Array<() => void>): void {
  for (const d of list.splice(0).reverse()) d();
}

// Runs `body` in a new scope; the returned function disposes everything created in it.
export function scope(body: () => void): () => void {
  const mine: Array<() => void> = [];
  const outer = owner;
  owner = mine;
  try {
    body();
  } finally {
    owner = outer;
  }
  return () => disposeAll(mine);
}

// Runs `body` now and again whenever a cell it read changes; returns the disposer, which the
// enclosing scope also calls when it ends.
export function effect(body: () => void): () => void {
  let unsubscribe: Array<() => void> = [];
  const children: Array<() => void> = [];
  let disposed = false;
  const run: Owed = () => {
    if (disposed) return;
    for (const u of unsubscribe) u();
    disposeAll(children);
    const outerTracking = tracking;
    const outerOwner = owner;
    const read = new Set<Cell<unknown>>();
    tracking = read;
    owner = children;
    try {
      body();
    } finally {
      tracking = outerTracking;
      owner = outerOwner;
    }
    unsubscribe = [...read].map((c) => c.subscribe(run));
  };
  const dispose = () => {
    if (disposed) return;
    disposed = true;
    for (const u of unsubscribe) u();
    disposeAll(children);
  };
  run.order = ++made;
  onCleanup(dispose);
  run();
  return dispose;
}

// A cell that holds `compute()` and notifies its readers only when the result changes.
export function memo<T>(compute: () => T, equals: Equals<T> = Object.is): Cell<T> {
  let cell: Cell<T> | null = null;
  effect(() => {
    const value = compute();
    if (cell === null) cell = new Cell(value, equals);
    else cell.set(value);
  });
  return cell as unknown as Cell<T>;
}

// Whether the scope it was made in still stands: asynchronous work started by a view asks
// it before touching the view, and hands `signal` to its requests so disposal aborts them.
export interface Lifetime {
  readonly alive: () => boolean;
  readonly signal: AbortSignal;
}

export function lifetime(): Lifetime {
  const controller = new AbortController();
  onCleanup(() => controller.abort());
  return { alive: () => !controller.signal.aborted, signal: controller.signal };
}
