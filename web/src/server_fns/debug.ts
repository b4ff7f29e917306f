// Debug texts of the records, as the server's log lines print them: a text in double quotes
// with a backslash before quotes and backslashes, \t \r \n \0, and \u{hex} for the other
// control characters; a one-value record as Name(value); named fields as Name { a: x, b: y }.

import type { HobbyChoice } from "./records";

export function debug_str(text: string): string {
  let out = '"';
  for (const ch of text) {
    const c = ch.codePointAt(0) as number;
    if (ch === '"' || ch === "\\") out += "\\" + ch;
    else if (ch === "\t") out += "\\t";
    else if (ch === "\r") out += "\\r";
    else if (ch === "\n") out += "\\n";
    else if (ch === "\0") out += "\\0";
    else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) out += `\\u{${c.toString(16)}}`;
    else out += ch;
  }
  return out + '"';
}

export function debug_hobby_choice(choice: HobbyChoice): string {
  if ("HobbyId" in choice) return `HobbyId(HobbyId(${debug_str(choice.HobbyId)}))`;
  const own = choice.OwnHobby;
  return `OwnHobby(OwnHobby { hobby: ${debug_str(own.hobby)}, language_code: ${debug_str(own.language_code)} })`;
}
