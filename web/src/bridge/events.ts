// Subscriptions to the native events. A subscription belongs to whoever
// started it (in practice an effect) and ends with it: `subscribe` answers at
// once with the operation that ends it, even though the shell registers the
// handler asynchronously. A registration that completes after the end is
// ended at once, and nothing is delivered after the end.
import type { EventName, EventPayloads } from "./records";
import { insideShell, listenShell } from "./shell";

export function subscribe<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): () => void {
  if (!insideShell()) return () => {};
  let ended = false;
  let stop: (() => Promise<void>) | null = null;
  listenShell(event, (payload) => {
    if (!ended) handler(payload as EventPayloads[E]);
  }).then(
    (unlisten) => {
      if (ended) {
        void unlisten().catch(() => undefined);
      } else {
        stop = unlisten;
      }
    },
    () => {
      // No registration, nothing to end: the view goes without the event.
    },
  );
  return () => {
    if (ended) return;
    ended = true;
    if (stop) void stop().catch(() => undefined);
  };
}
