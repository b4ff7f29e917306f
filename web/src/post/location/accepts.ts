// The step-3 accepts of one page, in the order they were sent. The server keeps whichever
// write reaches it last, and a slow line can deliver an earlier accept after a later one, or
// answer it after the person has gone back and chosen another point: the page keeps the
// point of the newest accept that succeeded, and once an older one has been answered after
// it, sends the newest again so the stored session ends on the same point as the page. An
// older failure counts as well: on a dropping line it is often a lost answer to a write the
// server did make.

import { type ResolvedLocation, type ServerFns, display_text } from "../../server_fns";
import type { Cell } from "../../runtime/store";
import { submit_stall_ms } from "../submission";

export interface Settled<T> {
  // The page's answer is now this value.
  store?: T;
  // This value is to be sent again.
  resend?: T;
  // The accept settled is the newest one and nothing sent after it is still on its way.
  current: boolean;
}

export class AcceptOrder<T> {
  private sent = 0;
  private readonly open = new Set<number>();
  private newest: { seq: number; value: T } | null = null;
  private stored_seq = 0;
  // An older accept was answered after the newest succeeded: the server may hold its value.
  private overtaken = false;

  send(): number {
    this.sent += 1;
    this.open.add(this.sent);
    return this.sent;
  }

  // The answer of `seq`: its value when it succeeded, undefined when it failed.
  settle(seq: number, value: T | undefined): Settled<T> {
    if (!this.open.delete(seq)) return { current: false };
    if (value !== undefined && (this.newest === null || seq > this.newest.seq)) this.newest = { seq, value };
    else if (this.newest !== null && seq < this.newest.seq) this.overtaken = true;
    const newest = this.newest;
    if (newest === null) return { current: false };
    // A later accept still on its way decides once it is answered.
    if ([...this.open].some((s) => s > newest.seq)) return { current: false };
    const out: Settled<T> = { current: value !== undefined && seq === newest.seq };
    if (newest.seq !== this.stored_seq) {
      this.stored_seq = newest.seq;
      out.store = newest.value;
    }
    if (this.overtaken) {
      this.overtaken = false;
      out.resend = newest.value;
    }
    return out;
  }

  // A new post: what is still on its way belongs to the one before.
  forget(): void {
    this.open.clear();
    this.newest = null;
    this.overtaken = false;
  }
}

export type AcceptOutcome = { current: boolean } | { error: string };

export interface LocationAccepts {
  // Resolves once answered; `current`: this accept is the page's answer now and nothing
  // newer was sent.
  send(chosen: ResolvedLocation, language_code: string): Promise<AcceptOutcome>;
  forget(): void;
}

interface Sent {
  chosen: ResolvedLocation;
  language_code: string;
}

// `stored` is the page's chosen point; nothing is sent again once the page is gone, when a
// new page may have its own session.
export function location_accepts(fns: ServerFns, stored: Cell<ResolvedLocation | null>, page_alive: () => boolean): LocationAccepts {
  const order = new AcceptOrder<Sent>();
  const send = async (what: Sent): Promise<AcceptOutcome> => {
    const seq = order.send();
    let failure: string | null = null;
    try {
      await fns.accept(
        { Location: { coordinates: { latitude: what.chosen.point.lat, longitude: what.chosen.point.lng }, language_code: what.language_code } },
        { stall_ms: submit_stall_ms() },
      );
    } catch (e) {
      failure = display_text(e);
      console.error(`accept_location failed: ${failure}`);
    }
    const settled = order.settle(seq, failure === null ? what : undefined);
    if (settled.store) stored.set(settled.store.chosen);
    if (settled.resend && page_alive()) void send(settled.resend);
    return failure === null ? { current: settled.current } : { error: failure };
  };
  return {
    send: (chosen, language_code) => send({ chosen, language_code }),
    forget: () => order.forget(),
  };
}
