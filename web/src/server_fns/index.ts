export { NEW_SESSION, ServerFns, paths, stalled, type CallOptions, type ClientOptions } from "./client";
export { ServerFnError, type ServerFnErrorKind, display_text } from "./errors";
export { encodeArgs } from "./form";
export type * from "./records";
