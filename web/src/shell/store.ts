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

// Runs `body` now and again whenever a cell it read changes; returns the disposer.
export function effect(body: () => void): () => void {
  let unsubscribe: Array<() => void> = [];
  let disposed = false;
  const run = () => {
    if (disposed) return;
    for (const u of unsubscribe) u();
    const outer = tracking;
    const read = new Set<Cell<unknown>>();
    tracking = read;
    try {
      body();
    } finally {
      tracking = outer;
    }
    unsubscribe = [...read].map((c) => c.subscribe(run));
  };
  run();
  return () => {
    disposed = true;
    for (const u of unsubscribe) u();
  };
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
