export { ServerFns, paths, type CallOptions, type ClientOptions } from "./client";
export { ServerFnError, type ServerFnErrorKind } from "./errors";
export { encodeArgs } from "./form";
export type * from "./records";
