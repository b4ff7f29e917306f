// The post page at /{lang}/post.html: the wizard's shared state (the step taken from the
// address, the steps' answers, `submitted`) and its take-over of the server's markup. The
// server writes, inside main, the session island, the location island, the comment
// "zv-post" and the wizard's root; the bundle builds the root again from the same state,
// carries over what the visitor already typed, and puts it in place of the server's once.

import {
  type DescribeStep,
  type Hobby,
  type ResolvedLocation,
  type ServerFns,
  type StepSession,
} from "../server_fns";
import { decodeJson, nullable, record, required, text, tuple } from "../server_fns/decode";
import * as records from "../server_fns/records";
import type { Router } from "../runtime/router";
import { Cell, memo } from "../runtime/store";
import { QueryMap } from "../runtime/text";
import { block } from "../runtime/view";
import type { AuthBindings, AuthContext } from "../shell/auth";
import type { I18n } from "../shell/messages";
import { confirmation_actions, post_creation_confirmation } from "./confirmation/confirmation";
import { post_page_layout_view } from "./layout";
import { current_step_view } from "./step_switch";
import { summary_card } from "./summary/summary_card";
import type { HobbySelection } from "./types";

export const TOTAL_STEPS = 4;

export type PostSession = [StepSession, Hobby | null, ResolvedLocation | null];

export interface PageServices {
  router: Router;
  auth: AuthContext;
  bindings: AuthBindings;
  i18n: I18n;
  fns: ServerFns;
}

export interface PostPage extends PageServices {
  current_step_memo: Cell<number>;
  go_to_step: (step: number) => void;
  clear_step_param: () => void;
  chosen_hobby: Cell<HobbySelection | null>;
  post_details: Cell<DescribeStep | null>;
  chosen_location: Cell<ResolvedLocation | null>;
  chosen_image: Cell<string | null>;
  submitted: Cell<boolean>;
  // What the server loaded while it rendered the page; the steps start empty all the same.
  session_resource: PostSession | null;
  location_address_resource: Cell<ResolvedLocation | null>;
  // The location step's raster tiles ("" when the page did not say: a map without tiles).
  map_tile_url_template: string;
}

const STEP_TEXT = /^[+-]?[0-9]+$/;

// A signed 32-bit decimal (one optional sign, digits, nothing else) clamped to 1..4; anything
// else, an overflow included, is step 1.
export function parse_step(value: string | null): number {
  if (value === null || !STEP_TEXT.test(value)) return 1;
  const n = Number(value);
  if (n < -2147483648 || n > 2147483647) return 1;
  return Math.min(Math.max(n, 1), TOTAL_STEPS);
}

// The address with "step" set to `step`, as its last parameter.
export function step_href(url: URL, step: number): string {
  const map = QueryMap.parse(url.search);
  map.remove("step");
  map.insert("step", String(step));
  return url.pathname + map.to_query_string();
}

// The address without "step", or null when it has none.
export function cleared_href(url: URL): string | null {
  const map = QueryMap.parse(url.search);
  if (!map.has("step")) return null;
  map.remove("step");
  return url.pathname + map.to_query_string();
}

const session_decoder = nullable(tuple<PostSession>(records.stepSession, nullable(records.hobby), nullable(records.resolvedLocation)));

// An island that does not read counts as "nothing loaded".
export function read_island<T>(text: string | null | undefined, decode: (v: unknown, path: string) => T | null): T | null {
  if (!text) return null;
  try {
    return decodeJson(text, decode);
  } catch {
    return null;
  }
}

export interface PostMarkup {
  root: Element;
  session: string | null;
  location: string | null;
  settings: string | null;
}

export interface PostSettings {
  map_tile_url_template: string;
}

const settings_decoder = record<PostSettings>({ map_tile_url_template: required(text) });

export function find_post_markup(doc: Document): PostMarkup | null {
  const main = doc.querySelector("main");
  if (!main) return null;
  const marker = Array.from(main.childNodes).find((n) => n.nodeType === Node.COMMENT_NODE && (n as Comment).data === "zv-post");
  const root = (marker as Comment | undefined)?.nextElementSibling;
  if (!root) return null;
  const island = (name: string) =>
    main.querySelector(`script[type="application/json"][data-zv-island="${name}"]`)?.textContent ?? null;
  return { root, session: island("post-session"), location: island("post-location"), settings: island("post-settings") };
}

export function post_page(
  services: PageServices,
  session: PostSession | null,
  location: ResolvedLocation | null,
  settings: PostSettings | null = null,
): PostPage {
  const { router } = services;
  router.claim(router.url.peek().pathname);
  const current_step_memo = memo(() => parse_step(QueryMap.parse(router.url.get().search).get("step")));
  return {
    ...services,
    current_step_memo,
    go_to_step: (step) => router.navigate(step_href(router.url.peek(), step)),
    clear_step_param: () => {
      const href = cleared_href(router.url.peek());
      if (href !== null) router.navigate(href);
    },
    chosen_hobby: new Cell<HobbySelection | null>(null),
    post_details: new Cell<DescribeStep | null>(null),
    chosen_location: new Cell<ResolvedLocation | null>(null),
    chosen_image: new Cell<string | null>(null),
    submitted: new Cell(false),
    session_resource: session,
    location_address_resource: new Cell(location),
    map_tile_url_template: settings?.map_tile_url_template ?? "",
  };
}

export function post_page_view(page: PostPage): DocumentFragment {
  return block(
    () => page.submitted.get(),
    (submitted) =>
      submitted
        ? post_creation_confirmation(page, confirmation_actions(page))
        : post_page_layout_view({
            i18n: page.i18n,
            current_step_memo: page.current_step_memo,
            total_steps: TOTAL_STEPS,
            step_view: () => current_step_view(page),
            summary_view: () =>
              summary_card({
                i18n: page.i18n,
                fns: page.fns,
                step: page.current_step_memo,
                chosen_hobby: page.chosen_hobby,
                post_details: page.post_details,
                chosen_location: page.chosen_location,
                chosen_image: page.chosen_image,
              }),
          }),
  );
}

type Field = HTMLInputElement | HTMLTextAreaElement;

// The visitor may have typed before the bundle came: the new root's fields get the values,
// the focus and the caret of the server's, and an input event so the state follows.
function carry_typing(from: Element, to: Node): () => void {
  const fields = (root: ParentNode) => Array.from(root.querySelectorAll<Field>("input, textarea"));
  const old = fields(from);
  const focused = old.findIndex((f) => f === from.ownerDocument.activeElement);
  const state = old.map((f) => ({ value: f.value, start: f.selectionStart, end: f.selectionEnd, type: f.type }));
  const fresh = fields(to as ParentNode);
  return () => {
    state.forEach((was, i) => {
      const field = fresh[i];
      if (!field || field.type !== was.type) return;
      if (field.value !== was.value) {
        field.value = was.value;
        field.dispatchEvent(new Event("input", { bubbles: true }));
      }
      if (i === focused) {
        field.focus();
        if (was.start !== null && was.end !== null) field.setSelectionRange(was.start, was.end);
      }
    });
  };
}

export function attach_post_page(doc: Document, services: PageServices): boolean {
  const markup = find_post_markup(doc);
  if (!markup) return false;
  const session = read_island(markup.session, session_decoder);
  const location = read_island(markup.location, nullable(records.resolvedLocation));
  const page = post_page(services, session, location, read_island(markup.settings, settings_decoder));
  const view = post_page_view(page);
  const apply = carry_typing(markup.root, view);
  markup.root.replaceWith(view);
  apply();
  return true;
}
