// The workspace's own state and the calls that feed it. Each hook starts its
// calls, timers and subscriptions when the workspace is first shown and ends
// them when it goes; an answer that arrives after that is dropped. Timed
// refreshes pause while the window is hidden.
import { useCallback, useEffect, useEffectEvent, useRef, useState } from "react";
import * as bridge from "../../bridge/commands";
import { subscribe } from "../../bridge/events";
import type {
  ConnectedAccount,
  ConnectionCheck,
  FirstUse,
  NotificationSettings,
  PendingConsent,
  SyncOverview,
} from "../../bridge/records";
import { repeatWhileVisible } from "../../ui/repeat";
import { isStale, readCheck, readFirstUse, readOutcome, readSettings } from "./model";

export const SUCCESS_FLAG_MS = 4_000;
export const FIRST_USE_REFRESH_MS = 600_000;
export const CONSENTS_REFRESH_MS = 60_000;
export const TERMINAL_NOTICE_REFRESH_MS = 60_000;

// A failure kept as it came, so its text follows a change of language.
export interface Failure {
  failure: unknown;
}

// True while the component that holds it is mounted.
function useMounted() {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

// Runs `load` at once, every `intervalMs` while the window is shown, again
// when it is shown after being hidden, and (when asked) whenever the window
// gains focus, until the component goes.
function useRepeated(load: () => void, intervalMs: number, onFocus: boolean) {
  const tick = useEffectEvent(load);
  useEffect(() => {
    const stop = repeatWhileVisible(() => tick(), intervalMs);
    const focus = () => tick();
    if (onFocus) window.addEventListener("focus", focus);
    return () => {
      stop();
      if (onFocus) window.removeEventListener("focus", focus);
    };
  }, [intervalMs, onFocus]);
}

export function useConnectedAccount(): ConnectedAccount | null {
  const [account, setAccount] = useState<ConnectedAccount | null>(null);
  useEffect(() => {
    let active = true;
    bridge.getConnectedAccount().then(
      (answer) => {
        if (active) setAccount(answer);
      },
      () => {
        // No subtitle.
      },
    );
    return () => {
      active = false;
    };
  }, []);
  return account;
}

// On while the window has just seen a run end well, for four seconds.
export function useSuccessFlag(state: string | null): boolean {
  const [on, setOn] = useState(false);
  const previous = useRef<string | null>(state);
  useEffect(() => {
    const before = previous.current;
    previous.current = state;
    if (before === state) return;
    if (before === "running" && state === "succeeded") {
      setOn(true);
      const timer = window.setTimeout(() => setOn(false), SUCCESS_FLAG_MS);
      return () => window.clearTimeout(timer);
    }
    setOn(false);
  }, [state]);
  return on && state === "succeeded";
}

export interface ConnectionCheckTracker {
  check: ConnectionCheck | null;
  checking: boolean;
  supported: boolean;
  error: Failure | null;
  afterSync: () => void;
}

// Runs the connection check and decides when to run it by itself: once per
// completed run whose stored check is out of date (or when none was ever
// made), and after each sync the user started that ends well.
export function useConnectionCheck(overview: SyncOverview | null): ConnectionCheckTracker {
  const mounted = useMounted();
  const [check, setCheck] = useState<ConnectionCheck | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [checking, setChecking] = useState(false);
  const [supported, setSupported] = useState(true);
  const [error, setError] = useState<Failure | null>(null);
  const book = useRef({
    started: false,
    lastAutomaticKey: null as string | null,
    awaitingUserRun: false,
    previousState: null as string | null,
    running: false,
  });

  useEffect(() => {
    let active = true;
    const stored = (value: unknown) => {
      if (!active) return;
      setCheck(readCheck(value));
      setLoaded(true);
    };
    bridge.lastConnectionCheck().then(stored, () => stored(null));
    return () => {
      active = false;
    };
  }, []);

  const run = useCallback(() => {
    const b = book.current;
    // Two checks never overlap; the native side refuses the second anyway.
    if (b.running) return;
    b.running = true;
    b.started = true;
    setChecking(true);
    setError(null);
    bridge.checkConnection().then(
      (answer) => {
        if (!mounted.current) return;
        const outcome = readOutcome(answer);
        setSupported(outcome.supported);
        setCheck(outcome.check);
      },
      (failure: unknown) => {
        if (mounted.current) setError({ failure });
      },
    ).finally(() => {
      b.running = false;
      if (mounted.current) setChecking(false);
    });
  }, [mounted]);

  const state = overview?.state ?? null;
  const completedAt = overview?.completedAt ?? null;
  const stale = isStale(check, overview);
  const decide = useEffectEvent(() => {
    const b = book.current;
    if (state !== b.previousState) {
      const before = b.previousState;
      b.previousState = state;
      if (b.awaitingUserRun && before === "running" && state !== "running") {
        b.awaitingUserRun = false;
        if (state === "succeeded") {
          run();
          return;
        }
      }
    }
    if (!loaded || checking || b.running || error !== null || b.awaitingUserRun || state !== "succeeded") return;
    const due = check !== null ? stale : !b.started;
    const key = completedAt ?? "unknown";
    if (!due || key === b.lastAutomaticKey) return;
    b.lastAutomaticKey = key;
    run();
  });
  useEffect(() => {
    decide();
  }, [loaded, checking, error, check, state, completedAt]);

  const afterSync = useCallback(() => {
    book.current.awaitingUserRun = true;
  }, []);

  return { check, checking, supported, error, afterSync };
}

export function useFirstUse(overview: SyncOverview | null): FirstUse | null {
  const mounted = useMounted();
  const [firstUse, setFirstUse] = useState<FirstUse | null>(null);
  const load = useCallback(() => {
    bridge.getFirstUse().then(
      (answer) => {
        const read = readFirstUse(answer);
        // A null answer keeps the checklist from before.
        if (mounted.current && read !== null) setFirstUse(read);
      },
      () => {
        // The last checklist stays.
      },
    );
  }, [mounted]);
  useRepeated(load, FIRST_USE_REFRESH_MS, true);

  // A run that ended well may have ticked a step.
  const state = overview?.state ?? null;
  const completedAt = overview?.completedAt ?? null;
  const seen = useRef<string | null>(null);
  const reload = useEffectEvent(load);
  useEffect(() => {
    if (state === null) return;
    const key = `${state}\u0000${completedAt ?? ""}`;
    const before = seen.current;
    seen.current = key;
    if (before !== null && before !== key && state === "succeeded") reload();
  }, [state, completedAt]);
  return firstUse;
}

export interface ConsentPanelState {
  items: PendingConsent[];
  granting: string | null;
  failed: boolean;
  grant: (key: string) => void;
}

function consentList(value: unknown): PendingConsent[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (item): item is PendingConsent =>
      typeof item === "object" && item !== null && typeof (item as PendingConsent).key === "string",
  );
}

export function useConsents(): ConsentPanelState {
  const mounted = useMounted();
  const [items, setItems] = useState<PendingConsent[]>([]);
  const [granting, setGranting] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const grantingNow = useRef(false);
  const load = useCallback(() => {
    bridge.pendingConsents().then(
      (answer) => {
        if (mounted.current) setItems(consentList(answer));
      },
      () => {
        if (mounted.current) setItems([]);
      },
    );
  }, [mounted]);
  useRepeated(load, CONSENTS_REFRESH_MS, false);

  const grant = useCallback(
    (key: string) => {
      if (grantingNow.current) return;
      grantingNow.current = true;
      setGranting(key);
      setFailed(false);
      bridge.grantConsent(key).then(
        (answer) => {
          if (mounted.current) setItems(consentList(answer));
        },
        () => {
          if (mounted.current) setFailed(true);
        },
      ).finally(() => {
        grantingNow.current = false;
        if (mounted.current) setGranting(null);
      });
    },
    [mounted],
  );
  return { items, granting, failed, grant };
}

export interface TerminalNoticeState {
  endedId: string | null;
  dismiss: () => void;
}

export function useTerminalNotice(): TerminalNoticeState {
  const mounted = useMounted();
  const [endedId, setEndedId] = useState<string | null>(null);
  const load = useCallback(() => {
    bridge.endedTerminalConnection().then(
      (answer) => {
        if (mounted.current) setEndedId(typeof answer === "string" && answer !== "" ? answer : null);
      },
      () => {
        if (mounted.current) setEndedId(null);
      },
    );
  }, [mounted]);
  useRepeated(load, TERMINAL_NOTICE_REFRESH_MS, false);
  const dismiss = useCallback(() => {
    setEndedId(null);
    bridge.dismissEndedTerminalConnection().catch(() => {
      // The next reading may bring the notice back.
    });
  }, []);
  return { endedId, dismiss };
}

export interface NotificationControl {
  settings: NotificationSettings | null;
  busy: boolean;
  error: Failure | null;
  toggle: () => void;
  open: (id: string) => void;
  openSystemSettings: () => void;
}

// One control behind the attention panel and the notification row.
export function useNotificationControl(): NotificationControl {
  const mounted = useMounted();
  const [settings, setSettings] = useState<NotificationSettings | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<Failure | null>(null);
  const current = useRef<NotificationSettings | null>(null);
  const toggling = useRef(false);

  const take = useCallback(
    (value: unknown) => {
      const read = readSettings(value);
      if (!mounted.current || read === null) return;
      current.current = read;
      setSettings(read);
    },
    [mounted],
  );
  const reread = useCallback(() => {
    bridge.getNotificationSettings().then(take, () => {
      // The row stays as it was.
    });
  }, [take]);

  useEffect(() => {
    reread();
    return subscribe("notification-settings", take);
  }, [reread, take]);

  const toggle = useCallback(() => {
    const before = current.current;
    if (toggling.current || before === null) return;
    toggling.current = true;
    setBusy(true);
    setError(null);
    bridge.setNotificationsOnThisComputer(!before.onThisComputer).then(take, (failure: unknown) => {
      if (!mounted.current) return;
      setError({ failure });
      // The row shows what the native side holds, not what was asked.
      reread();
    }).finally(() => {
      toggling.current = false;
      if (mounted.current) setBusy(false);
    });
  }, [mounted, reread, take]);

  const open = useCallback(
    (id: string) => {
      setError(null);
      bridge.openAttention(id).catch((failure: unknown) => {
        if (mounted.current) setError({ failure });
      });
    },
    [mounted],
  );

  const openSystemSettings = useCallback(() => {
    bridge.openNotificationSettings().catch((failure: unknown) => {
      if (mounted.current) setError({ failure });
    });
  }, [mounted]);

  return { settings, busy, error, toggle, open, openSystemSettings };
}
