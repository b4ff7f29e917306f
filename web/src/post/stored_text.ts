// The server keeps the visitor's texts cleaned as HTML, where the five references it writes
// (&amp; &lt; &gt; &quot; &nbsp;) stand for characters the visitor typed. Shown, or put back
// into a field, they are those characters again; sent again, they clean to the same stored
// text, so a value does not grow each time it goes through the form.

import type { DescribeStep, HobbyChoice } from "../server_fns";

const REFERENCES: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&nbsp;": "\u00a0" };

export function shown_text(cleaned: string): string {
  return cleaned.replace(/&(?:amp|lt|gt|quot|nbsp);/g, (reference) => REFERENCES[reference] ?? reference);
}

// A stored describe answer as the visitor reads it. Tags are stored as sent.
export function shown_describe(stored: DescribeStep | null): DescribeStep | null {
  if (stored === null) return null;
  const t = stored.title_or_parent;
  return {
    ...stored,
    title_or_parent:
      "Title" in t ? { Title: shown_text(t.Title) } : { ParentPost: { ...t.ParentPost, title: shown_text(t.ParentPost.title) } },
    offer: shown_text(stored.offer),
  };
}

// The own hobby's name as typed; a catalogue hobby is named by the catalogue.
export function shown_own_hobby(choice: HobbyChoice): string | null {
  return "OwnHobby" in choice ? shown_text(choice.OwnHobby.hobby) : null;
}
