// Errors of a server-function call, as the server names them in its "Kind|message" answers
// and as the client adds them for what goes wrong on its side.

export type ServerFnErrorKind =
  | "Registration"
  | "Request"
  | "Response"
  | "ServerError"
  | "MiddlewareError"
  | "Deserialization"
  | "Serialization"
  | "Args"
  | "MissingArg"
  | "WrappedServerFn";

const displayPrefix: Record<ServerFnErrorKind, string> = {
  Registration: "error while trying to register the server function: ",
  Request: "error reaching server to call server function: ",
  Response: "error generating HTTP response: ",
  ServerError: "error running server function: ",
  MiddlewareError: "error running middleware: ",
  Deserialization: "error deserializing server function results: ",
  Serialization: "error serializing server function arguments: ",
  Args: "error deserializing server function arguments: ",
  MissingArg: "missing argument ",
  WrappedServerFn: "",
};

export class ServerFnError extends Error {
  readonly kind: ServerFnErrorKind;
  // The server's message (for the add-offer functions a code such as "TitleTooShort").
  readonly detail: string;

  constructor(kind: ServerFnErrorKind, detail: string) {
    super(displayPrefix[kind] + detail);
    this.name = "ServerFnError";
    this.kind = kind;
    this.detail = detail;
  }

  // The text the wizard steps show, and search lower-cased for a code.
  get display(): string {
    return this.message;
  }
}

function isKind(text: string): text is ServerFnErrorKind {
  return Object.prototype.hasOwnProperty.call(displayPrefix, text);
}

// What a console line or an error box shows of a failure: its display text, never the
// error's class name.
export function display_text(e: unknown): string {
  if (e instanceof ServerFnError) return e.display;
  if (e instanceof Error) return e.message;
  return String(e);
}

// The body of an error answer: the kind, "|", the message. A body that names no kind is
// itself a fault of the answer.
export function parseErrorBody(body: string, status: number): ServerFnError {
  // Refused before the function ran: the body is the server's, not a server-function answer.
  if (status === 413) return new ServerFnError("Request", "the request is too large for the server (413 Payload Too Large)");
  const bar = body.indexOf("|");
  if (bar >= 0) {
    const kind = body.slice(0, bar);
    if (isKind(kind)) return new ServerFnError(kind, body.slice(bar + 1));
  }
  return new ServerFnError("Deserialization", `unreadable error answer with status ${status}: ${JSON.stringify(body)}`);
}
