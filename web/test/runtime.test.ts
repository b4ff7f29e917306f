import assert from "node:assert/strict";
import { test } from "node:test";

import { resource } from "../src/runtime/resource";
import { Router } from "../src/runtime/router";
import { search_resource, search_term } from "../src/runtime/search";
import { Cell, batch, effect, lifetime, memo, scope, untrack } from "../src/runtime/store";
import { QueryMap, form_decode, percent_encode, scalar_count, trim_white_space, utf8_length } from "../src/runtime/text";

test("batch: two writes in one handler notify once, and no reader sees half of them", () => {
  const first = new Cell("a");
  const last = new Cell("b");
  const both = memo(() => first.get() + last.get());
  const seen: string[] = [];
  effect(() => seen.push(`${first.get()}${last.get()}=${both.get()}`));
  batch(() => {
    first.set("x");
    last.set("y");
  });
  assert.deepEqual(seen, ["ab=ab", "xy=xy"]);
});

test("untrack: what is read inside does not make the effect rerun", () => {
  const step = new Cell(1);
  const inner = new Cell("q");
  let runs = 0;
  effect(() => {
    step.get();
    untrack(() => inner.get());
    runs += 1;
  });
  inner.set("r");
  assert.equal(runs, 1);
  step.set(2);
  assert.equal(runs, 2);
});

test("a lifetime ends with its scope and aborts its signal", () => {
  let life = null as ReturnType<typeof lifetime> | null;
  const dispose = scope(() => {
    life = lifetime();
  });
  assert.ok(life!.alive());
  dispose();
  assert.ok(!life!.alive());
  assert.ok(life!.signal.aborted);
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

test("the latest request wins: an answer for an older key is dropped and its call aborted", async () => {
  const key = new Cell("ch");
  const calls = new Map<string, { answer: ReturnType<typeof deferred<string[]>>; signal: AbortSignal }>();
  const r = resource(
    () => key.get(),
    (k, signal) => {
      const answer = deferred<string[]>();
      calls.set(k, { answer, signal });
      return answer.promise;
    },
  );
  assert.equal(r.value.peek(), undefined, "no answer yet");
  key.set("che");
  assert.ok(calls.get("ch")!.signal.aborted);
  calls.get("che")!.answer.resolve(["Chess"]);
  await settle();
  calls.get("ch")!.answer.resolve(["Chinese"]);
  await settle();
  assert.deepEqual(r.value.peek(), ["Chess"]);
});

test("a search below its minimum answers the empty list without a call; a failed call answers empty and says it failed; retry asks again; disposal aborts", async () => {
  const term = new Cell("c");
  const signals: AbortSignal[] = [];
  let fail = false;
  let r!: ReturnType<typeof search_resource<string, string>>;
  const dispose = scope(() => {
    r = search_resource(
      () => term.get(),
      (t) => utf8_length(t) >= 2,
      async (t, signal) => {
        signals.push(signal);
        if (fail) throw new Error("down");
        return [t.toUpperCase()];
      },
      (a, b) => a === b,
    );
  });
  assert.deepEqual(r.value.peek(), [], "an empty list, not 'no answer'");
  assert.equal(signals.length, 0);
  term.set("é");
  await settle();
  assert.deepEqual(r.value.peek(), ["É"], "two bytes are enough");
  assert.equal(r.failed.peek(), false);
  fail = true;
  term.set("ab");
  await settle();
  assert.deepEqual([r.value.peek(), r.failed.peek(), r.loading.peek()], [[], true, false], "empty, and known to be a failure");
  fail = false;
  r.retry();
  assert.equal(r.failed.peek(), false, "a new request clears the failure");
  await settle();
  assert.deepEqual([r.value.peek(), r.failed.peek(), signals.length], [["AB"], false, 3], "the same term asked again");
  fail = true;
  term.set("abd");
  term.set("a");
  await settle();
  assert.deepEqual([r.value.peek(), r.failed.peek()], [[], false], "an aborted request is no failure, a short term none either");
  term.set("abc");
  dispose();
  assert.ok(signals.at(-1)!.aborted);
});

test("a search term starts with the text and follows it after the pause", async () => {
  const text = new Cell("pre");
  const term = search_term(text, 5);
  assert.equal(term.peek(), "pre");
  text.set("c");
  text.set("ch");
  assert.equal(term.peek(), "pre");
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(term.peek(), "ch");
});

test("bytes, scalar values and White_Space trimming as the server counts them", () => {
  const rows: [text: string, bytes: number, scalars: number, trimmed: string][] = [
    ["ab", 2, 2, "ab"],
    ["é", 2, 1, "é"],
    ["шк", 4, 2, "шк"],
    ["😀", 4, 1, "😀"],
    ["  a b\t\n", 7, 7, "a b"],
    ["\u0085x\u3000", 6, 3, "x"],
    ["\ufeffx", 4, 2, "\ufeffx"],
    ["\u00a0\u2028\u200bx", 9, 4, "\u200bx"],
  ];
  for (const [text, bytes, scalars, trimmed] of rows) {
    assert.equal(utf8_length(text), bytes, JSON.stringify(text));
    assert.equal(scalar_count(text), scalars, JSON.stringify(text));
    assert.equal(trim_white_space(text), trimmed, JSON.stringify(text));
  }
});

test("the query map reads form-urlencoded text", () => {
  const rows: [search: string, key: string, value: string | null][] = [
    ["?step=%2B3", "step", "+3"],
    ["?step=+3", "step", " 3"],
    ["?step=2&step=3", "step", "3"],
    ["?Step=3", "step", null],
    ["?step", "step", ""],
    ["?a=%E2%82%AC&b=1", "a", "€"],
    ["?a=%zz%4", "a", "%zz%4"],
    ["?a=%FF", "a", "\ufffd"],
    ["?a%3Db=c", "a=b", "c"],
    ["", "step", null],
  ];
  for (const [search, key, value] of rows) assert.equal(QueryMap.parse(search).get(key), value, search);
  assert.equal(form_decode("a+b%2Bc"), "a b+c");
});

test("the query map removes by moving the last entry into the gap, appends, and percent-encodes every other byte", () => {
  const rows: [search: string, edit: (m: QueryMap) => void, want: string][] = [
    ["?step=2&a=1&b=2", (m) => (m.remove("step"), m.insert("step", "3")), "?b=2&a=1&step=3"],
    ["?a=1&step=4&b=2", (m) => m.remove("step"), "?a=1&b=2"],
    ["?step=4", (m) => m.remove("step"), ""],
    ["?x=1&x=2&y=3", (m) => m.insert("x", "4"), "?x=1&x=2&x=4&y=3"],
    ["?ref=a/b&step=1", (m) => (m.remove("step"), m.insert("step", "3")), "?ref=a%2Fb&step=3"],
    ["?q=a+b-c.d_e~f*", () => {}, "?q=a%20b%2Dc%2Ed%5Fe%7Ef%2A"],
    ["?k%C3%A9=%E2%82%AC", () => {}, "?k%C3%A9=%E2%82%AC"],
    ["", (m) => m.remove("step"), ""],
  ];
  for (const [search, edit, want] of rows) {
    const map = QueryMap.parse(search);
    const before = map.to_query_string();
    const copy = map.copy();
    edit(copy);
    assert.equal(copy.to_query_string(), want, search);
    assert.equal(map.to_query_string(), before, "the copy is edited, not the original");
  }
  assert.equal(percent_encode("Ab9 "), "Ab9%20");
});

// A window with just what the router uses, recording what it was asked to do.
function fakeWindow(href: string) {
  const listeners: Array<() => void> = [];
  const log: string[] = [];
  const entries: Array<{ state: unknown; href: string }> = [{ state: null, href }];
  let at = 0;
  const win = {
    location: {
      href,
      assign: (u: string) => log.push("assign " + u),
      replace: (u: string) => log.push("replace " + u),
    },
    history: {
      state: null as unknown,
      pushState: (state: unknown, _t: string, u: string) => {
        log.push("push " + u);
        entries.splice(at + 1, entries.length, { state, href: u });
        at += 1;
        win.history.state = state;
        win.location.href = u;
      },
      replaceState: (state: unknown, _t: string, u: string) => {
        log.push("replace-entry " + u);
        entries[at] = { state, href: u };
        win.history.state = state;
        win.location.href = u;
      },
      back: () => {
        log.push("back");
        go(-1);
      },
      forward: () => {
        log.push("forward");
        go(1);
      },
    },
    addEventListener: (_type: string, l: () => void) => listeners.push(l),
  };
  const go = (by: number) => {
    at += by;
    const entry = entries[at] as { state: unknown; href: string };
    win.history.state = entry.state;
    win.location.href = entry.href;
    for (const l of listeners) l();
  };
  const pop = (to: string) => {
    win.location.href = to;
    for (const l of listeners) l();
  };
  return { win: win as unknown as Window, log, pop };
}

test("the router: query changes on a claimed path are pushes and new addresses; the rest goes to the fallback", () => {
  const { win, log, pop } = fakeWindow("http://h/en/post.html");
  const router = new Router(win);
  const seen: string[] = [];
  effect(() => seen.push(router.url.get().search));
  const release = scope(() => router.claim("/en/post.html"));
  router.navigate("/en/post.html?step=2");
  router.navigate("/en/post.html?step=2");
  router.navigate("/en/language.html");
  pop("http://h/en/post.html");
  release();
  router.navigate("/en/post.html?step=3");
  pop("http://h/en/?x=1");
  assert.deepEqual(log, [
    "push http://h/en/post.html?step=2",
    "assign http://h/en/language.html",
    "assign http://h/en/post.html?step=3",
    "replace http://h/en/?x=1",
  ]);
  assert.deepEqual(seen, ["", "?step=2", ""]);
});

test("the router: Previous through history goes back where the entry came from, else rewrites the entry", () => {
  const { win, log } = fakeWindow("http://h/en/post.html?step=3");
  const router = new Router(win);
  const arrivals: number[] = [];
  effect(() => arrivals.push(router.arrivals.get()));
  scope(() => router.claim("/en/post.html"));
  // Loaded at step 3 (a reload, a link): no entry to go back to, so step 2 takes its place.
  router.back_to("/en/post.html?step=2");
  router.navigate("/en/post.html?step=3");
  router.back_to("/en/post.html?step=2");
  // The same address again is an arrival too, with no new entry.
  router.navigate("/en/post.html?step=2");
  assert.deepEqual(log, ["replace-entry http://h/en/post.html?step=2", "push http://h/en/post.html?step=3", "back"]);
  assert.equal(router.url.peek().search, "?step=2");
  assert.deepEqual(arrivals, [0, 1, 2, 3, 4]);
});

test("the router: a Back to an entry rewritten since lands on the address asked for", () => {
  // A new tab opened at step 2: Next, Previous, Previous (step 2's entry becomes step 1),
  // Forward to step 3, whose entry still says it came from step 2.
  const { win, log } = fakeWindow("http://h/en/post.html?step=2");
  const router = new Router(win);
  scope(() => router.claim("/en/post.html"));
  const seen: string[] = [];
  effect(() => seen.push(router.url.get().search));
  router.navigate("/en/post.html?step=3");
  router.back_to("/en/post.html?step=2");
  router.back_to("/en/post.html?step=1");
  (win.history as unknown as { forward: () => void }).forward();
  router.back_to("/en/post.html?step=2");
  assert.deepEqual(log, [
    "push http://h/en/post.html?step=3",
    "back",
    "replace-entry http://h/en/post.html?step=1",
    "forward",
    "back",
    "replace-entry http://h/en/post.html?step=2",
  ]);
  assert.deepEqual(seen, ["?step=2", "?step=3", "?step=2", "?step=1", "?step=3", "?step=2"]);
  // The history is whole again: step 3 ahead of step 2, and Previous from 3 goes back to it.
  (win.history as unknown as { forward: () => void }).forward();
  router.back_to("/en/post.html?step=2");
  assert.equal(router.url.peek().search, "?step=2");
  assert.deepEqual(log.slice(6), ["forward", "back"]);
});

test("the router: a second Previous before the browser has gone back asks for nothing", () => {
  const { win, log } = fakeWindow("http://h/en/post.html?step=1");
  const router = new Router(win);
  scope(() => router.claim("/en/post.html"));
  router.navigate("/en/post.html?step=2");
  router.navigate("/en/post.html?step=3");
  // The browser's Back arrives later, as in a real one.
  const history = win.history as unknown as { back: () => void };
  const goBack = history.back;
  const pending: Array<() => void> = [];
  history.back = () => pending.push(goBack);
  router.back_to("/en/post.html?step=2");
  router.back_to("/en/post.html?step=2");
  assert.equal(pending.length, 1);
  (pending.shift() as () => void)();
  assert.equal(router.url.peek().search, "?step=2");
  history.back = goBack;
  router.back_to("/en/post.html?step=1");
  assert.deepEqual(log, ["push http://h/en/post.html?step=2", "push http://h/en/post.html?step=3", "back", "back"]);
  assert.equal(router.url.peek().search, "?step=1");
});
