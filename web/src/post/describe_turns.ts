// The describe accepts a page has sent, for the hobby's accept to wait on. The server keeps the
// describe answer it wrote last and takes the old hobby's catalogue tags off it when the hobby
// changes; a describe accept sent under the old hobby that it wrote after the new hobby would
// put them back. Sending the hobby only once every earlier describe accept is answered keeps
// the new hobby the server's last word, on the page and in the stored session alike.

import { stalled } from "../server_fns";

export interface DescribeTurns {
  sent(answer: Promise<unknown>): void;
  // Resolves once every describe accept sent so far is answered, either way; fails as a stalled
  // call when that takes longer than `limit_ms`, and the hobby is not sent.
  answered(limit_ms: number): Promise<void>;
}

export function describe_turns(): DescribeTurns {
  let last: Promise<unknown> = Promise.resolve();
  return {
    sent: (answer) => {
      last = Promise.allSettled([last, answer]);
    },
    answered: (limit_ms) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(stalled(limit_ms)), limit_ms);
        void last.then(() => {
          clearTimeout(timer);
          resolve();
        });
      }),
  };
}
