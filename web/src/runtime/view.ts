// Helpers that tie DOM nodes to the store: a block rebuilt on a comment anchor when its key
// changes, a class list written as one attribute, bindings of attributes, booleans, `value`
// and text, and whole-list replacement; and the focus given by script. Data only ever
// becomes text nodes and attributes.

import { type Equals, effect, memo, onCleanup, scope, untrack } from "./store";

export function bind_text(read: () => string): Text {
  const node = document.createTextNode("");
  effect(() => {
    const t = read();
    if (node.data !== t) node.data = t;
  });
  return node;
}

// The static list, then each toggled class that is on, in the order given.
export function bind_class(el: Element, base: string, toggles: ReadonlyArray<readonly [string, () => boolean]> = []): void {
  effect(() => {
    const on = toggles.filter(([, cond]) => cond()).map(([name]) => name);
    el.setAttribute("class", [base, ...on].filter((c) => c !== "").join(" "));
  });
}

export function bind_attr(el: Element, name: string, read: () => string | null): void {
  effect(() => {
    const v = read();
    if (v === null) el.removeAttribute(name);
    else if (el.getAttribute(name) !== v) el.setAttribute(name, v);
  });
}

// A boolean attribute: present (empty value) while `read` holds.
export function bind_bool(el: Element, name: string, read: () => boolean): void {
  bind_attr(el, name, () => (read() ? "" : null));
}

// The property, written only when it differs, so the caret of a typing visitor stays put.
export function bind_value(el: HTMLInputElement | HTMLTextAreaElement, read: () => string): void {
  effect(() => {
    const v = read();
    if (el.value !== v) el.value = v;
  });
}

// Nodes for the current key after a comment anchor; a new key disposes the old nodes' scope,
// removes them and builds anew, without tracking what the build reads.
export function block<K>(key: () => K, build: (key: K) => Node | null, same: Equals<K> = Object.is): DocumentFragment {
  const anchor = document.createComment("");
  const fragment = document.createDocumentFragment();
  fragment.append(anchor);
  const current = memo(key, same);
  let shown: ChildNode[] = [];
  effect(() => {
    const k = current.get();
    for (const n of shown) n.remove();
    shown = [];
    const node = untrack(() => build(k));
    if (!node) return;
    shown = node instanceof DocumentFragment ? (Array.from(node.childNodes) as ChildNode[]) : [node as ChildNode];
    anchor.after(node);
  });
  return fragment;
}

export function when(cond: () => boolean, build: () => Node): DocumentFragment {
  return block(() => cond(), (on) => (on ? build() : null));
}

// The container's children are the list's nodes, replaced whole when the list changes.
export function each<T>(container: Element, items: () => readonly T[], render: (item: T) => Node): void {
  effect(() => {
    const list = items();
    untrack(() => container.replaceChildren(...list.map(render)));
  });
}

// The list's nodes after a comment anchor, replaced whole when the list changes; what stands
// around them (an input being typed in) stays in place.
export function rows<T>(items: () => readonly T[], render: (item: T) => Node): DocumentFragment {
  return block(items, (list) => {
    const fragment = document.createDocumentFragment();
    fragment.append(...list.map(render));
    return fragment;
  });
}

// The focus for an element that only a script focuses (a heading, a message box), once it
// stands in the document: it becomes focusable at that moment, so it keeps the markup it was
// rendered with until then.
export function focus_by_script(el: HTMLElement, options: FocusOptions = {}): void {
  queueMicrotask(() => {
    if (!el.isConnected) return;
    el.setAttribute("tabindex", "-1");
    el.focus(options);
  });
}

// What lost the focus with the node it stood on (the page's body has it then) gives it to
// `el` once `el` stands in the document; a focus the visitor has elsewhere stays.
export function take_lost_focus(el: () => HTMLElement | null): void {
  queueMicrotask(() => {
    const now = document.activeElement;
    if (now !== null && now !== document.body) return;
    const target = el();
    if (target?.isConnected) target.focus();
  });
}

// Like `rows`, but the node of an item whose key is still listed stays in place: a row that a
// new answer lists again is the one under the pointer, so a press on it ends as its click.
export function keyed_rows<T>(items: () => readonly T[], key: (item: T) => string, render: (item: T) => Node): DocumentFragment {
  const anchor = document.createComment("");
  const fragment = document.createDocumentFragment();
  fragment.append(anchor);
  let shown = new Map<string, { node: ChildNode; dispose: () => void }>();
  effect(() => {
    const list = items();
    untrack(() => {
      const next = new Map<string, { node: ChildNode; dispose: () => void }>();
      for (const item of list) {
        const k = key(item);
        if (next.has(k)) continue;
        let row = shown.get(k);
        if (row === undefined) {
          let node!: ChildNode;
          const dispose = scope(() => {
            node = render(item) as ChildNode;
          });
          row = { node, dispose };
        }
        next.set(k, row);
      }
      for (const [k, row] of shown)
        if (!next.has(k)) {
          row.dispose();
          row.node.remove();
        }
      let at: ChildNode = anchor;
      for (const { node } of next.values()) {
        if (at.nextSibling !== node) at.after(node);
        at = node;
      }
      shown = next;
    });
  });
  onCleanup(() => {
    for (const row of shown.values()) row.dispose();
  });
  return fragment;
}
