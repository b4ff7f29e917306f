import assert from "node:assert/strict";
import { test } from "node:test";

import { AuthContext, type AuthBindings, currentUserView, fetchCurrentUser, sameView, signOut } from "../src/shell/auth";
import { filterLanguages, languageHref } from "../src/shell/language_list";
import { install_all_messages } from "../src/shell/all_messages";
import { tr } from "../src/shell/messages";
import { navigationTarget } from "../src/shell/navigate";
import { Cell, effect, memo, onCleanup, scope } from "../src/runtime/store";
import type { ServerFns } from "../src/server_fns";

install_all_messages();

test("a cell notifies only on change, and a memo only when its result changes", () => {
  const n = new Cell(1);
  const parity = memo(() => n.get() % 2);
  let runs = 0;
  effect(() => {
    parity.get();
    runs += 1;
  });
  n.set(1);
  n.set(3);
  assert.equal(runs, 1);
  n.set(4);
  assert.equal(runs, 2);
});

const languages = [
  { id: "en", name: "English" },
  { id: "es", name: "Español" },
  { id: "pt", name: "Português" },
  { id: "ru", name: "Русский" },
  { id: "uk", name: "Українська" },
];

test("the language filter upper-cases, matches id prefixes and names, and never trims", () => {
  const rows: [string, string[]][] = [
    ["", ["en", "es", "pt", "ru", "uk"]],
    ["e", ["en", "es"]],
    ["sh", ["en"]],
    ["SH", ["en"]],
    ["ñ", ["es"]],
    ["ук", ["uk"]],
    [" en", []],
  ];
  for (const [filter, want] of rows)
    assert.deepEqual(filterLanguages(languages, filter).map((c) => c.id), want, filter);
});

test("a language link replaces the path's language segment", () => {
  assert.equal(languageHref("/es/language.html", "en"), "/en/language.html");
  assert.equal(languageHref("/es/", "en"), "/en/");
  assert.equal(languageHref("/es", "en"), "/en");
  assert.equal(languageHref("", "en"), "");
});

test("shell texts come from the message files with English as fallback", () => {
  assert.equal(tr("ru", "app-name"), "Zelvora");
  assert.equal(tr("es", "error-invalid-post-type"), tr("en", "error-invalid-post-type"));
  assert.notEqual(tr("uk", "error-invalid-post-type"), tr("en", "error-invalid-post-type"));
  assert.equal(tr("es", "no-such-key"), "Unknown localization no-such-key");
});

function bindings(signedIn: boolean): AuthBindings {
  return { ready: async () => {}, isSignedIn: () => signedIn, pending: async () => {}, signOut: async () => {} };
}
const fns = (answer: () => Promise<string | null>) => ({ get_user: answer }) as unknown as ServerFns;

test("fetchCurrentUser fills the context, treats failures as signed out, and sign-out empties it", async () => {
  const auth = new AuthContext();
  assert.equal(await fetchCurrentUser(auth, bindings(true), fns(async () => "")), true);
  assert.deepEqual([auth.loaded.peek(), auth.currentUser.peek()], [true, ""]);
  assert.equal(await fetchCurrentUser(auth, bindings(true), fns(async () => null)), false);
  const errors: unknown[] = [];
  const original = console.error;
  console.error = (...a: unknown[]) => errors.push(a);
  try {
    assert.equal(await fetchCurrentUser(auth, bindings(true), fns(async () => Promise.reject(new Error("down")))), false);
  } finally {
    console.error = original;
  }
  assert.equal(errors.length, 1);
  auth.currentUser.set("Ann");
  assert.equal(await fetchCurrentUser(auth, bindings(false), fns(async () => "never")), false);
  auth.currentUser.set("Ann");
  await signOut(auth, bindings(true));
  assert.deepEqual([auth.loaded.peek(), auth.currentUser.peek()], [true, null]);
});

test("the sign-in lookup ends: a sign-in script or get_user that never answers counts as signed out once the wait is over", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const never = new Promise<never>(() => {});
  const warned: unknown[] = [];
  const original = console.warn;
  console.warn = (...a: unknown[]) => warned.push(a);
  try {
    const stuck: [name: string, b: AuthBindings, asked: (o?: { stall_ms?: number }) => Promise<string | null>][] = [
      ["ready", { ...bindings(true), ready: () => never }, async () => "Ann"],
      ["pending", { ...bindings(false), pending: () => never }, async () => "Ann"],
    ];
    for (const [name, b, asked] of stuck) {
      const auth = new AuthContext();
      let outcome: boolean | "pending" = "pending";
      void fetchCurrentUser(auth, b, { get_user: asked } as unknown as ServerFns, 5_000).then((v) => (outcome = v));
      await new Promise((r) => setImmediate(r));
      t.mock.timers.tick(4_999);
      await new Promise((r) => setImmediate(r));
      assert.deepEqual([outcome, auth.loaded.peek()], ["pending", false], `${name}: still waiting`);
      t.mock.timers.tick(1);
      await new Promise((r) => setImmediate(r));
      assert.deepEqual([outcome, auth.loaded.peek(), auth.currentUser.peek()], [false, true, null], `${name}: signed out`);
    }
  } finally {
    console.warn = original;
  }
  assert.equal(warned.length, 2);
  // get_user goes out with the same limit as a watched call.
  let limit: number | undefined;
  await fetchCurrentUser(new AuthContext(), bindings(true), { get_user: async (o?: { stall_ms?: number }) => ((limit = o?.stall_ms), "Ann") } as unknown as ServerFns, 7_000);
  assert.equal(limit, 7_000);
});

test("the derived user view is equal for the same user", () => {
  assert.ok(sameView(currentUserView("Ann"), currentUserView("Ann")));
  assert.ok(!sameView(currentUserView("Ann"), null));
  assert.deepEqual(currentUserView("Ann"), {
    name: "Ann",
    avatarUrl: null,
    hasUnreadNotifications: true,
    hasUnreadMessages: true,
  });
});

test("a scope disposes its effects and cleanups; an effect's rerun disposes what its last run made", () => {
  const user = new Cell("ann");
  const open = new Cell(false);
  const log: string[] = [];
  const dispose = scope(() => {
    effect(() => {
      const name = user.get();
      effect(() => log.push(`${name} menu ${open.get() ? "open" : "closed"}`));
      onCleanup(() => log.push(`${name} listener removed`));
    });
  });
  open.set(true);
  user.set("bob");
  open.set(false);
  dispose();
  open.set(true);
  user.set("cy");
  assert.deepEqual(log, [
    "ann menu closed",
    "ann menu open",
    "ann listener removed",
    "bob menu open",
    "bob menu closed",
    "bob listener removed",
  ]);
});

test("link navigation takes same-language shell pages and leaves every other link to the browser", () => {
  const here = new URL("http://127.0.0.1:3000/en/language.html");
  const link = (href: string, target = "", hasDownload = false) => ({ href, target, hasDownload });
  const rows: [ReturnType<typeof link>, string | null][] = [
    [link("/en/"), "http://127.0.0.1:3000/en/"],
    [link("/en/post.html?x=1#top"), "http://127.0.0.1:3000/en/post.html?x=1#top"],
    [link("post.html"), "http://127.0.0.1:3000/en/post.html"],
    [link("/en/language.html"), "http://127.0.0.1:3000/en/language.html"],
    [link("#filter"), null],
    [link("/es/language.html"), null],
    [link("/en/auth-clerk.html"), null],
    [link("/en/messaging.html"), null],
    [link("/en"), null],
    [link("/"), null],
    [link("http://127.0.0.1:8080/en/"), null],
    [link("https://127.0.0.1:3000/en/"), null],
    [link("/en/", "_blank"), null],
    [link("/en/", "_self"), "http://127.0.0.1:3000/en/"],
    [link("/en/", "", true), null],
    [link("http://[::1"), null],
  ];
  for (const [anchor, want] of rows) assert.equal(navigationTarget(anchor, here, "en")?.href ?? null, want, anchor.href);
});
