// Calls of the twelve server functions from the browser: arguments in the URL-encoded
// bracket form, a POST with the page's own cookies, the JSON answer read into records and
// an error answer turned into a ServerFnError.

import { type Decoder, DecodeError, decodeJson, list, nullable, text } from "./decode";
import { ServerFnError, parseErrorBody } from "./errors";
import { type FormValue, encodeArgs } from "./form";
import * as records from "./records";
import type {
  Hobby,
  PostTypeSummary,
  ResolvedLocation,
  RootListingSummary,
  SubmitOutcome,
  UpdateCommand,
  UserHobbyTagSummary,
  WizardSession,
} from "./records";

export const paths = {
  get_user: "/api/get_user9557415212445028334",
  get_hobby: "/api/get_hobby6665506203475934608",
  search_hobbies: "/api/search_hobbies6665506203475934608",
  search_geo: "/api/search_geo12252062843470909443",
  reverse_geo: "/api/reverse_geo12252062843470909443",
  get_add_offer_session: "/api/get_add_offer_session7736446014265609810",
  accept: "/api/accept7736446014265609810",
  search_parent_listings: "/api/search_parent_listings7736446014265609810",
  search_user_hobby_tags: "/api/search_user_hobby_tags7736446014265609810",
  post_types: "/api/post_types7736446014265609810",
  submit: "/api/submit7736446014265609810",
  submit_without_image: "/api/submit_without_image7736446014265609810",
} as const;

// What an upload progress event tells: bytes of the body sent so far, of `total`.
export interface UploadProgress {
  readonly loaded: number;
  readonly total: number;
  readonly lengthComputable: boolean;
}

// The `session_id` of the first answer of a post the page starts: a new session, never the
// one the cookie holds (another tab's post).
export const NEW_SESSION = "new";

// The few parts of XMLHttpRequest a watched call uses: only it tells how the upload goes.
export interface WatchedRequest {
  readonly upload: { onprogress: ((e?: UploadProgress) => void) | null; onload: (() => void) | null };
  onprogress: (() => void) | null;
  onload: (() => void) | null;
  onerror: (() => void) | null;
  readonly status: number;
  readonly responseText: string;
  open(method: string, url: string): void;
  setRequestHeader(name: string, value: string): void;
  send(body: string | FormData): void;
  abort(): void;
}

export interface ClientOptions {
  // Origin the paths are resolved against; the page's own when left out.
  base?: string;
  fetch?: typeof fetch;
  request?: () => WatchedRequest;
}

export interface CallOptions {
  // A view that goes away aborts what it started; the call then fails as a Request error.
  signal?: AbortSignal;
  // The call fails as a Request error once nothing has moved for this long: no byte went up
  // and none came down. A slow upload keeps it alive; a lost answer does not.
  stall_ms?: number;
  // With `stall_ms`: told the bytes of the body sent and their total as the upload goes.
  on_upload?: (sent: number, total: number) => void;
}

// What a call that ran into its stall limit fails with.
export function stalled(stall_ms: number): ServerFnError {
  return new ServerFnError("Request", `nothing came from the server for ${Math.round(stall_ms / 1000)} s`);
}

interface Answer {
  ok: boolean;
  status: number;
  text: string;
}

// The exchange through XMLHttpRequest, whose progress events re-arm the stall timer.
function watched_exchange(
  request: WatchedRequest,
  url: string,
  headers: Record<string, string>,
  payload: string | FormData,
  stall_ms: number,
  signal: AbortSignal | undefined,
  on_upload: CallOptions["on_upload"],
): Promise<Answer> {
  return new Promise((resolve, reject) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let done = false;
    const end = (settle: () => void) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", aborted);
      settle();
    };
    const fail = (error: ServerFnError) => end(() => reject(error));
    const aborted = () => {
      request.abort();
      fail(new ServerFnError("Request", "the request was abandoned"));
    };
    const moved = () => {
      if (done) return;
      clearTimeout(timer);
      timer = setTimeout(() => {
        request.abort();
        fail(stalled(stall_ms));
      }, stall_ms);
    };
    if (signal?.aborted) return aborted();
    signal?.addEventListener("abort", aborted);
    request.open("POST", url);
    for (const [name, value] of Object.entries(headers)) request.setRequestHeader(name, value);
    request.upload.onprogress = (e) => {
      moved();
      if (!done && e?.lengthComputable) on_upload?.(e.loaded, e.total);
    };
    request.upload.onload = moved;
    request.onprogress = moved;
    request.onload = () => end(() => resolve({ ok: request.status >= 200 && request.status < 300, status: request.status, text: request.responseText }));
    request.onerror = () => fail(new ServerFnError("Request", "the connection failed"));
    moved();
    request.send(payload);
  });
}

type Body = { form: { readonly [field: string]: FormValue } } | { multipart: FormData };

export class ServerFns {
  private readonly base: string;
  private readonly fetchFn: typeof fetch;
  private readonly request: () => WatchedRequest;

  constructor(options: ClientOptions = {}) {
    this.base = options.base ?? "";
    this.fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.request = options.request ?? (() => new XMLHttpRequest() as unknown as WatchedRequest);
  }

  private async exchange(url: string, headers: Record<string, string>, payload: string | FormData, options: CallOptions): Promise<Answer> {
    if (options.stall_ms !== undefined) return watched_exchange(this.request(), url, headers, payload, options.stall_ms, options.signal, options.on_upload);
    try {
      const response = await this.fetchFn(url, {
        method: "POST",
        credentials: "same-origin",
        headers,
        body: payload,
        signal: options.signal,
      });
      return { ok: response.ok, status: response.status, text: await response.text() };
    } catch (e) {
      throw new ServerFnError("Request", (e as Error).message);
    }
  }

  async call<T>(path: string, body: Body, decode: Decoder<T>, options: CallOptions = {}): Promise<T> {
    const headers: Record<string, string> = { accept: "application/json" };
    let payload: string | FormData;
    if ("form" in body) {
      try {
        payload = encodeArgs(body.form);
      } catch (e) {
        // encodeURIComponent refuses a lone surrogate, which has no UTF-8 form.
        if (e instanceof URIError) throw new ServerFnError("Serialization", "a text is not valid Unicode (a lone surrogate)");
        throw e;
      }
      headers["content-type"] = "application/x-www-form-urlencoded";
    } else {
      payload = body.multipart;  // fetch writes the multipart content type with its boundary
    }
    const answer = await this.exchange(this.base + path, headers, payload, options);
    if (!answer.ok) throw parseErrorBody(answer.text, answer.status);
    try {
      return decodeJson(answer.text, decode);
    } catch (e) {
      if (e instanceof DecodeError) throw new ServerFnError("Deserialization", e.message);
      throw e;
    }
  }

  get_user(options?: CallOptions): Promise<string | null> {
    return this.call(paths.get_user, { form: {} }, nullable(text), options);
  }
  get_hobby(lang: string, id: string, options?: CallOptions): Promise<Hobby | null> {
    return this.call(paths.get_hobby, { form: { lang, id } }, nullable(records.hobby), options);
  }
  search_hobbies(lang: string, query: string, options?: CallOptions): Promise<Hobby[]> {
    return this.call(paths.search_hobbies, { form: { lang, query } }, list(records.hobby), options);
  }
  search_geo(lang: string, query: string, options?: CallOptions): Promise<ResolvedLocation[]> {
    return this.call(paths.search_geo, { form: { lang, query } }, list(records.resolvedLocation), options);
  }
  reverse_geo(lang: string, lat: number, lng: number, options?: CallOptions): Promise<ResolvedLocation> {
    return this.call(paths.reverse_geo, { form: { lang, lat, lng } }, records.resolvedLocation, options);
  }
  // With `session_id`, only whether that session was published: the id the page was built
  // under, which its cookie may no longer hold.
  get_add_offer_session(options?: CallOptions, session_id?: string): Promise<WizardSession | null> {
    const form = session_id === undefined ? {} : { session_id };
    return this.call(paths.get_add_offer_session, { form }, nullable(records.wizardSession), options);
  }
  // `session_id`: the id the page's answers belong to, or NEW_SESSION for the first answer of
  // a post the page starts; left out, the cookie's. Answers the id the answer went under.
  accept(command: UpdateCommand, options?: CallOptions, session_id?: string): Promise<string> {
    return this.call(paths.accept, { form: { command: command as FormValue, session_id } }, text, options);
  }
  search_parent_listings(title_fragment: string, options?: CallOptions): Promise<RootListingSummary[]> {
    return this.call(paths.search_parent_listings, { form: { title_fragment } }, list(records.rootListingSummary), options);
  }
  // `session_id`: the post whose hobby the tags are for; left out, the cookie's. The server
  // suggests none for a post the cookie no longer holds.
  search_user_hobby_tags(name_fragment: string, language_code: string, options?: CallOptions, session_id?: string): Promise<UserHobbyTagSummary[]> {
    return this.call(
      paths.search_user_hobby_tags,
      { form: { name_fragment, language_code, session_id } },
      list(records.userHobbyTagSummary),
      options,
    );
  }
  post_types(language_code: string, options?: CallOptions): Promise<PostTypeSummary[]> {
    return this.call(paths.post_types, { form: { language_code } }, list(records.postTypeSummary), options);
  }
  // The picture is already cropped and encoded as WebP by the browser; the page's id goes
  // before it (the server reads no part after the picture).
  // Both answer the session as it was published, by this call or an earlier one.
  submit(image: Blob, options?: CallOptions, session_id?: string): Promise<SubmitOutcome> {
    const form = new FormData();
    if (session_id !== undefined) form.append("session_id", session_id);
    form.append("image", image, "image.webp");
    return this.call(paths.submit, { multipart: form }, records.submitOutcome, options);
  }
  submit_without_image(options?: CallOptions, session_id?: string): Promise<SubmitOutcome> {
    return this.call(paths.submit_without_image, { form: { session_id } }, records.submitOutcome, options);
  }
}
