// Calls of the twelve server functions from the browser: arguments in the URL-encoded
// bracket form, a POST with the page's own cookies, the JSON answer read into records and
// an error answer turned into a ServerFnError.

import { type Decoder, DecodeError, decodeJson, list, nullable, text, unit } from "./decode";
import { ServerFnError, parseErrorBody } from "./errors";
import { type FormValue, encodeArgs } from "./form";
import * as records from "./records";
import type {
  Hobby,
  PostTypeSummary,
  ResolvedLocation,
  RootListingSummary,
  StepSession,
  UpdateCommand,
  UserHobbyTagSummary,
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

export interface ClientOptions {
  // Origin the paths are resolved against; the page's own when left out.
  base?: string;
  fetch?: typeof fetch;
}

export interface CallOptions {
  // A view that goes away aborts what it started; the call then fails as a Request error.
  signal?: AbortSignal;
}

type Body = { form: { readonly [field: string]: FormValue } } | { multipart: FormData };

export class ServerFns {
  private readonly base: string;
  private readonly fetchFn: typeof fetch;

  constructor(options: ClientOptions = {}) {
    this.base = options.base ?? "";
    this.fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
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
    let response: Response;
    let answer: string;
    try {
      response = await this.fetchFn(this.base + path, {
        method: "POST",
        credentials: "same-origin",
        headers,
        body: payload,
        signal: options.signal,
      });
      answer = await response.text();
    } catch (e) {
      throw new ServerFnError("Request", (e as Error).message);
    }
    if (!response.ok) throw parseErrorBody(answer, response.status);
    try {
      return decodeJson(answer, decode);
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
  get_add_offer_session(options?: CallOptions): Promise<StepSession | null> {
    return this.call(paths.get_add_offer_session, { form: {} }, nullable(records.stepSession), options);
  }
  accept(command: UpdateCommand, options?: CallOptions): Promise<null> {
    return this.call(paths.accept, { form: { command: command as FormValue } }, unit, options);
  }
  search_parent_listings(title_fragment: string, options?: CallOptions): Promise<RootListingSummary[]> {
    return this.call(paths.search_parent_listings, { form: { title_fragment } }, list(records.rootListingSummary), options);
  }
  search_user_hobby_tags(name_fragment: string, language_code: string, options?: CallOptions): Promise<UserHobbyTagSummary[]> {
    return this.call(
      paths.search_user_hobby_tags,
      { form: { name_fragment, language_code } },
      list(records.userHobbyTagSummary),
      options,
    );
  }
  post_types(language_code: string, options?: CallOptions): Promise<PostTypeSummary[]> {
    return this.call(paths.post_types, { form: { language_code } }, list(records.postTypeSummary), options);
  }
  // The picture is already cropped and encoded as WebP by the browser.
  submit(image: Blob, options?: CallOptions): Promise<null> {
    const form = new FormData();
    form.append("image", image, "image.webp");
    return this.call(paths.submit, { multipart: form }, unit, options);
  }
  submit_without_image(options?: CallOptions): Promise<null> {
    return this.call(paths.submit_without_image, { form: {} }, unit, options);
  }
}
