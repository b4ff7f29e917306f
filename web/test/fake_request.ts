import type { UploadProgress, WatchedRequest } from "../src/server_fns/client";

// The browser's request as far as a watched call sees it: a test moves its upload and answer.
export class FakeRequest implements WatchedRequest {
  upload = { onprogress: null as ((e?: UploadProgress) => void) | null, onload: null as (() => void) | null };
  onprogress: (() => void) | null = null;
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  status = 0;
  responseText = "";
  opened: string[] = [];
  headers: Record<string, string> = {};
  body: string | FormData | null = null;
  aborted = false;
  open(method: string, url: string): void {
    this.opened.push(method, url);
  }
  setRequestHeader(name: string, value: string): void {
    this.headers[name] = value;
  }
  send(body: string | FormData): void {
    this.body = body;
  }
  abort(): void {
    this.aborted = true;
  }
  answer(status: number, text: string): void {
    this.status = status;
    this.responseText = text;
    this.onload?.();
  }
}
