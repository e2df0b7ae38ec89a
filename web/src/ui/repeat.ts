// Refreshes that run only while someone can see their result. Closing the
// window hides it and the application lives on in the tray for hours; a
// refresh every minute would then wake the page and the native side for
// nothing anybody sees. While the page is hidden the interval stops; when it
// is shown again the refresh runs at once and the interval starts afresh, so
// what appears is as fresh as if it had never paused.

import { pageVisibility, type PageVisibility } from "./visibility";

export interface RepeatHost extends PageVisibility {
  // Calls `tick` every `ms` until the answered function is called.
  every(tick: () => void, ms: number): () => void;
}

export function documentHost(): RepeatHost {
  return {
    ...pageVisibility(),
    every(tick, ms) {
      const timer = window.setInterval(tick, ms);
      return () => window.clearInterval(timer);
    },
  };
}

// Runs `tick` at once, then every `intervalMs` while the page is visible, and
// at once again each time it becomes visible. Answers the function that
// stops it all.
export function repeatWhileVisible(tick: () => void, intervalMs: number, host: RepeatHost = documentHost()): () => void {
  let cancel: (() => void) | null = null;
  const start = () => {
    cancel ??= host.every(tick, intervalMs);
  };
  const pause = () => {
    cancel?.();
    cancel = null;
  };
  const changed = () => {
    if (host.hidden()) {
      pause();
    } else if (cancel === null) {
      // Shown again (a second "visible" report while running changes nothing).
      tick();
      start();
    }
  };
  tick();
  if (!host.hidden()) start();
  const stopListening = host.onVisibilityChange(changed);
  return () => {
    stopListening();
    pause();
  };
}
