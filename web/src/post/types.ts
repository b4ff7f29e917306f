// The page's own records of what the steps accepted.

import type { Hobby } from "../server_fns";

// The hobby step's answer: a picked hobby, or the own name exactly as typed.
export type HobbySelection = { Existing: Hobby } | { Custom: string };
