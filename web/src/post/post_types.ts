// The post types of the page's language: the list the server handed over with the page, or
// else one call made when a view first needs them. The describe step's pills and the summary
// card's type name read the same list.

import { type PostTypeSummary, type ServerFns, display_text } from "../server_fns";
import { Cell } from "../runtime/store";
import type { PostTypes } from "./types";

export function post_types_source(fns: ServerFns, lang: string, handed: PostTypeSummary[] | null): PostTypes {
  const options = new Cell<PostTypeSummary[] | undefined>(handed ?? undefined);
  let pending: Promise<string | null> | null = null;
  const load = (): Promise<string | null> => {
    if (options.peek() !== undefined) return Promise.resolve(null);
    // A failure is told to whoever asked; the next one to ask tries again.
    pending ??= fns.post_types(lang).then(
      (list) => {
        options.set(list);
        return null;
      },
      (e: unknown) => {
        pending = null;
        return display_text(e);
      },
    );
    return pending;
  };
  return { options, load };
}
