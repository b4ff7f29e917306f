// The post page at /{lang}/post.html: the wizard's shared state (the step taken from the
// address, the steps' answers, `submitted`) and its take-over of the server's markup. The
// server writes, inside main, the session, location, settings and post-types islands, the
// comment "zv-post" and the wizard's root; the bundle fills the answers from the handed-over
// session (so a reload keeps them), builds the root again, carries over what the visitor
// already typed, and puts it in place of the server's once.

import {
  type DescribeTag,
  type HobbyChoice,
  NEW_SESSION,
  type PostTypeSummary,
  type ResolvedLocation,
  type ServerFns,
  type StepSession,
  type SubmitOutcome,
  type UpdateCommand,
  display_text,
} from "../server_fns";
import { type Decoder, decodeJson, list, nullable, record, required, text, tuple } from "../server_fns/decode";
import * as records from "../server_fns/records";
import { resource } from "../runtime/resource";
import { Cell, batch, effect, lifetime, memo, onCleanup, untrack } from "../runtime/store";
import { QueryMap } from "../runtime/text";
import { block } from "../runtime/view";
import { confirmation_actions, post_creation_confirmation } from "./confirmation/confirmation";
import { post_page_layout_view } from "./layout";
import { location_accepts } from "./location/accepts";
import { same_marker } from "./location/location_step";
import { resolve_point } from "./location/resolver";
import { post_types_source } from "./post_types";
import { current_step_view } from "./step_switch";
import { translate_key } from "../shell/messages";
import { shown_describe, shown_own_hobby } from "./stored_text";
import {
  MISSING_ANSWER_NOTICES,
  PageNotice,
  type SessionRefusal,
  follow_submission,
  published_answers,
  session_answers_kind,
  session_refusal,
  submission_cell,
  submit_stall_ms,
} from "./submission";
import { summary_card } from "./summary/summary_card";
import {
  type DescribeDraft,
  type HobbySelection,
  type PageServices,
  type PostPage,
  type PostSession,
  TOTAL_STEPS,
} from "./types";

// One for the document, not per page: a post page built again (a link away, then Back) while
// the last one's submission is on its way must not send the same session's post a second
// time, and takes the post that went out as its own.
const submission = submission_cell();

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

const post_session = tuple<PostSession>(records.stepSession, nullable(records.hobby), nullable(records.resolvedLocation));
const published_island = record<{ Published: PostSession }>({ Published: required(post_session) });
// The session being filled in, or the one that went out under the page's cookie.
const session_decoder: Decoder<PostSession | { Published: PostSession } | null> = nullable((value, path) =>
  Array.isArray(value) ? post_session(value, path) : published_island(value, path),
);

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
  session_id: string | null;
  location: string | null;
  settings: string | null;
  post_types: string | null;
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
  return {
    root,
    session: island("post-session"),
    session_id: island("post-session-id"),
    location: island("post-location"),
    settings: island("post-settings"),
    post_types: island("post-types"),
  };
}

// The answers a handed-over session stands for: its hobby (a catalogue hobby only when the
// server found it in the page language), its describe answer and its point.
export function session_answers(session: PostSession | null): {
  chosen_hobby: HobbySelection | null;
  post_details: PostSession[0]["describe"];
  chosen_location: ResolvedLocation | null;
} {
  if (session === null) return { chosen_hobby: null, post_details: null, chosen_location: null };
  const [stored, hobby, location] = session;
  const choice = stored.hobby;
  const own = shown_own_hobby(choice);
  const chosen_hobby: HobbySelection | null =
    own !== null ? { Custom: own } : "HobbyId" in choice && hobby !== null && hobby.id === choice.HobbyId ? { Existing: hobby } : null;
  return { chosen_hobby, post_details: shown_describe(stored.describe), chosen_location: location };
}

// Which hobby an answer's Existing tags can belong to: a catalogue hobby by its id; an own
// name has none of them.
export function tags_hobby(choice: HobbySelection | PostSession[0]["hobby"]): string {
  if ("Existing" in choice) return "id:" + choice.Existing.id;
  if ("HobbyId" in choice) return "id:" + choice.HobbyId;
  return "own";
}

// The tags of the answer and of the unsent form once the hobby is another: the catalogue
// tags were the old hobby's, which the published post would drop; typed new tags stay.
export function without_catalogue_tags<T extends { tags: DescribeTag[] }>(answer: T | null): T | null {
  if (answer === null || !answer.tags.some((t) => "Existing" in t)) return answer;
  return { ...answer, tags: answer.tags.filter((t) => "New" in t) };
}

export interface PostPageInputs {
  session?: PostSession | null;
  // The session that went out under the page's cookie (a reload while its answer was out).
  published?: PostSession | null;
  // The id the page's answers go under.
  session_id?: string | null;
  location?: ResolvedLocation | null;
  settings?: PostSettings | null;
  post_types?: PostTypeSummary[] | null;
}

// What the page's session keeping needs of the page.
export interface SessionKeeping {
  // The id the page's answers go under; null before the page knows one.
  id(): string | null;
  set_id(id: string | null): void;
  // A hobby was accepted for this post (here, or before the page was built): later steps
  // and the submit have a session to go under.
  started(): boolean;
  set_started(started: boolean): void;
  // The page's published post, looked up and shown as its confirmation.
  take_published(): void;
  // The page's session as published, looked up; null when it was not or the lookup failed.
  published(stall_ms: number): Promise<StepSession | null>;
  // A later step's answer with no hobby chosen: kept, and the person led to step 1.
  to_first_step(command: UpdateCommand | null): void;
  // Sends the page's answers again under a new session; false when it could not.
  renew(stall_ms: number): Promise<boolean>;
  // The first step whose answer the page lacks (1 hobby, 2 describe, 3 location); null when
  // it holds every answer a submit needs.
  missing_step(): 1 | 2 | 3 | null;
  notice(key: string): PageNotice;
}

// Every step answer and submit names the page's own session, so a tab left on one post never
// writes into the one the cookie moved to since. The server's refusal is told in the page's
// language: a post that went out ends on its confirmation, a session the cookie no longer
// holds is not written into, and one that expired is filled in again from the page's answers
// and the answer sent once more.
export function session_keeping_fns(fns: ServerFns, keep: SessionKeeping): ServerFns {
  const kept = Object.create(fns) as ServerFns;
  const refused = async <T>(refusal: SessionRefusal, stall_ms: number, again: () => Promise<T>): Promise<T> => {
    // The server's session lacks what the page lacks too: sending again cannot mend it, the
    // person is led to the step that is missing.
    const missing = refusal === "incomplete" ? keep.missing_step() : null;
    if (missing === 1) {
      keep.to_first_step(null);
      throw keep.notice("hobby-step-label");
    }
    if (missing !== null) throw keep.notice(MISSING_ANSWER_NOTICES[missing]);
    if (refusal === "published") {
      keep.take_published();
      throw keep.notice("post-confirmation-already-sent");
    }
    if (refusal === "moved") throw keep.notice("post-draft-moved");
    if (await keep.renew(stall_ms)) return again();
    throw keep.notice("post-draft-expired");
  };
  kept.accept = async (command, options, named) => {
    if (named !== undefined) return fns.accept(command, options, named);
    const first = "Hobby" in command;
    // Named by what is missing; the step that sent it is gone by then and shows nothing.
    if (!first && !keep.started()) {
      keep.to_first_step(command);
      throw keep.notice("hobby-step-label");
    }
    const send = async () => {
      const id = await fns.accept(command, options, first && !keep.started() ? NEW_SESSION : (keep.id() ?? undefined));
      keep.set_id(id);
      if (first) keep.set_started(true);
      return id;
    };
    try {
      return await send();
    } catch (e) {
      const refusal = session_refusal(e, session_answers_kind(command));
      if (refusal === null) throw e;
      return refused(refusal, options?.stall_ms ?? submit_stall_ms(), send);
    }
  };
  const submit_under = async (
    options: Parameters<ServerFns["submit_without_image"]>[0],
    send: (id: string | undefined) => Promise<SubmitOutcome>,
  ): Promise<SubmitOutcome> => {
    if (!keep.started()) {
      keep.to_first_step(null);
      throw keep.notice("hobby-step-label");
    }
    try {
      return await send(keep.id() ?? undefined);
    } catch (e) {
      const refusal = session_refusal(e, "Submit");
      // Without an id of its own the page asks about the cookie's, after a lost exchange.
      if (refusal === null || keep.id() === null) throw e;
      const stall_ms = options?.stall_ms ?? submit_stall_ms();
      // Another tab published it: this submit's answer is that post, sent earlier.
      if (refusal === "published") {
        const found = await keep.published(stall_ms);
        if (found !== null) return { session: found, now: false, image: false };
      }
      return refused(refusal, stall_ms, () => send(keep.id() ?? undefined));
    }
  };
  // The tags suggested are the page's post's hobby's, never those of a post the cookie moved to.
  kept.search_user_hobby_tags = (name_fragment, language_code, options, named) =>
    fns.search_user_hobby_tags(name_fragment, language_code, options, named ?? keep.id() ?? undefined);
  kept.submit = (image, options) => submit_under(options, (id) => fns.submit(image, options, id));
  kept.submit_without_image = (options) => submit_under(options, (id) => fns.submit_without_image(options, id));
  return kept;
}

export function post_page(services: PageServices, inputs: PostPageInputs = {}): PostPage {
  const { router, i18n } = services;
  router.claim(router.url.peek().pathname);
  // Each new step brings the wizard's header into view itself; the browser restoring the
  // entry's old scroll position on Back would undo that.
  const was = window.history.scrollRestoration;
  window.history.scrollRestoration = "manual";
  onCleanup(() => {
    window.history.scrollRestoration = was;
  });
  const current_step_memo = memo(() => parse_step(QueryMap.parse(router.url.get().search).get("step")));
  const lang = i18n.lang.peek();
  const session = inputs.session ?? null;
  const answers = session_answers(session);
  const chosen_hobby = new Cell<HobbySelection | null>(answers.chosen_hobby);
  const post_details = new Cell(answers.post_details);
  const describe_draft = new Cell<DescribeDraft | null>(null);
  const chosen_location = new Cell<ResolvedLocation | null>(inputs.location ?? answers.chosen_location);
  const chosen_image = new Cell<string | null>(null);
  const submitted = new Cell(false);
  const sent_earlier = new Cell(false);
  const life = lifetime();
  // Forgotten with the post: the next one goes under the id its first answer gets.
  let session_id = inputs.session_id ?? null;
  let started = session !== null;
  const published_session = async (stall_ms: number) => {
    try {
      const found = await services.fns.get_add_offer_session({ stall_ms }, session_id ?? undefined);
      return found !== null && "Published" in found ? found.Published : null;
    } catch (asked) {
      console.error(`get_add_offer_session failed: ${display_text(asked)}`);
      return null;
    }
  };
  const take_published = async () => {
    const stall_ms = submit_stall_ms();
    const found = await published_session(stall_ms);
    if (found === null || !life.alive() || submission.peek().phase !== "idle") return;
    const page_answers = { chosen_hobby: chosen_hobby.peek(), post_details: post_details.peek(), chosen_location: chosen_location.peek() };
    const shown = await published_answers(found, page_answers, (id) => services.fns.get_hobby(lang, id, { stall_ms }).catch(() => null));
    if (life.alive() && submission.peek().phase === "idle")
      submission.set({ phase: "published", post: { ...shown, preview: null, sent_earlier: true } });
  };
  let renewing: Promise<boolean> | null = null;
  const send_again = async (stall_ms: number): Promise<boolean> => {
    const hobby = chosen_hobby.peek();
    if (hobby === null) return false;
    const choice: HobbyChoice = "Existing" in hobby ? { HobbyId: hobby.Existing.id } : { OwnHobby: { hobby: hobby.Custom, language_code: lang } };
    const options = { stall_ms };
    const id = await services.fns.accept({ Hobby: choice }, options, NEW_SESSION);
    session_id = id;
    started = true;
    const details = post_details.peek();
    if (details !== null) await services.fns.accept({ Describe: details }, options, id);
    const at = chosen_location.peek();
    if (at !== null) {
      const coordinates = { latitude: at.point.lat, longitude: at.point.lng };
      await services.fns.accept({ Location: { coordinates, language_code: i18n.lang.peek() } }, options, id);
    }
    return true;
  };
  const to_first_step = (command: UpdateCommand | null) => {
    // A point comes with its address again from the page's reverse lookup.
    if (command !== null && "Location" in command) {
      const at = command.Location.coordinates;
      chosen_location.set({ point: { lat: at.latitude, lng: at.longitude }, address: "" });
    }
    router.navigate(step_href(router.url.peek(), 1));
  };
  const fns = session_keeping_fns(services.fns, {
    id: () => session_id,
    set_id: (id) => {
      session_id = id;
    },
    started: () => started,
    set_started: (now) => {
      started = now;
    },
    take_published: () => void take_published(),
    published: published_session,
    to_first_step,
    // Answers sent at once share one renewal.
    renew: (stall_ms) => {
      renewing ??= send_again(stall_ms)
        .catch((e: unknown) => {
          console.error(`sending the answers again failed: ${display_text(e)}`);
          return false;
        })
        .then((done) => {
          renewing = null;
          // No hobby to send again (a catalogue hobby not named in this language): step 1.
          if (!done && chosen_hobby.peek() === null && life.alive()) {
            started = false;
            session_id = null;
            to_first_step(null);
          }
          return done;
        });
      return renewing;
    },
    missing_step: () => (chosen_hobby.peek() === null ? 1 : post_details.peek() === null ? 2 : chosen_location.peek() === null ? 3 : null),
    notice: (key) => new PageNotice(key, translate_key(i18n, key)),
  });
  const accepts = location_accepts(fns, chosen_location, life.alive);
  // The address of a chosen point that came without one (the handed-over session's), in the
  // page language, through the page's reverse-geocoding table; the point takes it when it
  // comes. A point chosen on step 3 has its address already and asks nothing.
  const location_address_resource = resource(
    () => {
      const chosen = chosen_location.get();
      return chosen && chosen.address === "" ? { lang: i18n.lang.get(), lat: chosen.point.lat, lng: chosen.point.lng } : null;
    },
    (key) => (key === null ? null : resolve_point(fns, key.lang, key.lat, key.lng)),
    { sameKey: (a, b) => a === b || (a !== null && b !== null && a.lang === b.lang && a.lat === b.lat && a.lng === b.lng) },
  ).value;
  effect(() => {
    const found = location_address_resource.get();
    untrack(() => {
      const chosen = chosen_location.peek();
      if (found && chosen && chosen.address === "" && found.address !== "" && same_marker(found.point, chosen.point)) {
        chosen_location.set({ point: chosen.point, address: found.address });
      }
    });
  });
  // A hobby other than the one the tags were chosen for takes the catalogue tags away, on
  // screen and in the card alike. A hobby not yet known (none chosen) keeps them.
  let tags_for = session === null ? null : tags_hobby(session[0].hobby);
  effect(() => {
    const chosen = chosen_hobby.get();
    if (chosen === null) return;
    const now = tags_hobby(chosen);
    untrack(() => {
      if (tags_for !== null && tags_for !== now) {
        batch(() => {
          post_details.set(without_catalogue_tags(post_details.peek()));
          describe_draft.set(without_catalogue_tags(describe_draft.peek()));
        });
      }
      tags_for = now;
    });
  });
  const start_new_post = ({ replace }: { replace: boolean }) => {
    accepts.forget();
    session_id = null;
    started = false;
    // The confirmation's picture is the page's own object URL; nothing shows it after this.
    const image = chosen_image.peek();
    if (submitted.peek() && image !== null) URL.revokeObjectURL(image);
    batch(() => {
      submitted.set(false);
      sent_earlier.set(false);
      chosen_hobby.set(null);
      post_details.set(null);
      describe_draft.set(null);
      chosen_location.set(null);
      chosen_image.set(null);
    });
    router.navigate(`/${lang}/post.html`, { replace });
  };
  const clear_step_param = () => {
    const href = cleared_href(router.url.peek());
    if (href !== null) router.navigate(href);
  };
  // One notification: the confirmation replaces the wizard without building step 1 first.
  follow_submission(submission, (post) =>
    batch(() => {
      chosen_hobby.set(post.chosen_hobby);
      post_details.set(post.post_details);
      chosen_location.set(post.chosen_location);
      chosen_image.set(post.preview);
      sent_earlier.set(post.sent_earlier);
      clear_step_param();
      submitted.set(true);
    }),
  );
  if (inputs.published)
    submission.set({ phase: "published", post: { ...session_answers(inputs.published), preview: null, sent_earlier: true } });
  // Back, Forward or the site's own link to this page after the confirmation: a new post,
  // not the confirmation under another address.
  let confirmed_arrivals = -1;
  effect(() => {
    const arrivals = router.arrivals.get();
    if (!submitted.get()) {
      confirmed_arrivals = -1;
      return;
    }
    if (confirmed_arrivals === -1) confirmed_arrivals = arrivals;
    else if (arrivals !== confirmed_arrivals) untrack(() => start_new_post({ replace: true }));
  });
  return {
    ...services,
    fns,
    session_id: () => session_id,
    current_step_memo,
    go_to_step: (step) => router.navigate(step_href(router.url.peek(), step)),
    // The entry before may name step 1 by having no "step" at all.
    back_to_step: (step) => {
      const here = router.url.peek();
      router.back_to(step_href(here, step), (from) => from.pathname === here.pathname && parse_step(QueryMap.parse(from.search).get("step")) === step);
    },
    clear_step_param,
    chosen_hobby,
    post_details,
    describe_draft,
    chosen_location,
    location_accepts: accepts,
    chosen_image,
    submitted,
    sent_earlier,
    submission,
    alive: life.alive,
    post_types: post_types_source(fns, lang, inputs.post_types ?? null),
    session_resource: session,
    location_address_resource,
    map_tile_url_template: inputs.settings?.map_tile_url_template ?? "",
    start_new_post,
  };
}

export function post_page_view(page: PostPage): DocumentFragment {
  // The page as first built keeps the focus where the visitor has it.
  let first = true;
  return block(
    () => page.submitted.get(),
    (submitted) => {
      const replacing = !first;
      first = false;
      return submitted
        ? post_creation_confirmation(page, confirmation_actions(page), { focus_heading: replacing })
        : post_page_layout_view({
            focus_heading: replacing,
            i18n: page.i18n,
            current_step_memo: page.current_step_memo,
            total_steps: TOTAL_STEPS,
            step_view: () => current_step_view(page),
            summary_view: () =>
              summary_card({
                i18n: page.i18n,
                step: page.current_step_memo,
                post_types: page.post_types,
                chosen_hobby: page.chosen_hobby,
                post_details: page.post_details,
                chosen_location: page.chosen_location,
                chosen_image: page.chosen_image,
              }),
          });
    },
  );
}

type Field = HTMLInputElement | HTMLTextAreaElement;

// A field is the same field in both roots when its id, or else its kind and class list,
// match: position alone would hand a search typed into the server's step 1 to the own
// hobby name the bundle restored in its place. The n-th of several alike matches the n-th.
function keyed_fields(root: ParentNode): Map<string, Field> {
  const keyed = new Map<string, Field>();
  for (const field of Array.from(root.querySelectorAll<Field>("input, textarea"))) {
    // A chosen file cannot be handed to another input.
    if (field.type === "file") continue;
    const key = field.id !== "" ? `#${field.id}` : `${field.tagName}.${field.type}.${field.getAttribute("class") ?? ""}`;
    let n = 0;
    while (keyed.has(`${key}|${n}`)) n += 1;
    keyed.set(`${key}|${n}`, field);
  }
  return keyed;
}

// The visitor may have typed before the bundle came: the new root's fields get the values,
// the focus and the caret of the same fields of the server's, and an input event so the
// state follows. A field left empty carries nothing, so a value restored from the session
// stays; a field the new root does not have carries nothing either.
function carry_typing(from: Element, to: Node): () => void {
  const active = from.ownerDocument.activeElement;
  const state = Array.from(keyed_fields(from), ([key, f]) => ({
    key,
    value: f.value,
    start: f.selectionStart,
    end: f.selectionEnd,
    focused: f === active,
  }));
  const fresh = keyed_fields(to as ParentNode);
  return () => {
    for (const was of state) {
      const field = fresh.get(was.key);
      if (!field) continue;
      if (was.value !== "" && field.value !== was.value) {
        field.value = was.value;
        field.dispatchEvent(new Event("input", { bubbles: true }));
      }
      if (was.focused) {
        field.focus();
        if (was.start !== null && was.end !== null) field.setSelectionRange(was.start, was.end);
      }
    }
  };
}

export function attach_post_page(doc: Document, services: PageServices): boolean {
  const markup = find_post_markup(doc);
  if (!markup) return false;
  const handed = read_island(markup.session, session_decoder);
  const published = handed !== null && !Array.isArray(handed) ? handed.Published : null;
  const page = post_page(services, {
    session: Array.isArray(handed) ? handed : null,
    published,
    session_id: read_island(markup.session_id, nullable(text)),
    location: read_island(markup.location, nullable(records.resolvedLocation)),
    settings: read_island(markup.settings, settings_decoder),
    post_types: read_island(markup.post_types, nullable(list(records.postTypeSummary))),
  });
  const view = post_page_view(page);
  const apply = carry_typing(markup.root, view);
  markup.root.replaceWith(view);
  apply();
  return true;
}
