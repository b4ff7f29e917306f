// A tiny reactive store: cells that notify only when their value changes, derived values
// that recompute when a cell they read changes, and effects that rerun on the same rule.

type Listener = () => void;

let tracking: Set<Cell<unknown>> | null = null;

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
    for (const l of [...this.listeners]) l();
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
  const run = () => {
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
