// The application view's state: one record for the page's whole life, one
// reducer. Everything that can be derived from it is derived in render.
import type { ActivationScope, AuthorizationStatus, CompanionSnapshot, SyncOverview } from "../bridge/records";
import type { UpdateStatus } from "../catalogue/tables";
import type { Locale } from "../i18n/translate";
import { belongsTo, type Message } from "./messages";

export type BannerPhase = "hidden" | "available" | "installing" | "failed";

export interface AppState {
  snapshot: CompanionSnapshot;
  loading: boolean;
  busy: boolean;
  error: Message | null;
  computerName: string;
  chosenApps: string[];
  activationScope: ActivationScope;
  banner: { phase: BannerPhase; version: string };
  version: string | null;
  checkStatus: UpdateStatus;
  footprintOpen: boolean;
  overview: SyncOverview | null;
}

// The computer name follows the language at start only; it is the user's
// text afterwards, so it is not translated.
export function initialState(insideShell: boolean, locale: Locale): AppState {
  return {
    snapshot: { authorization: null, launchAtLogin: false, nativeRuntime: insideShell },
    loading: true,
    busy: false,
    error: null,
    computerName: locale === "ru" ? "Мой компьютер" : "My computer",
    chosenApps: ["codex"],
    activationScope: "all_projects",
    banner: { phase: "hidden", version: "" },
    version: null,
    checkStatus: "idle",
    footprintOpen: false,
    overview: null,
  };
}

export type AppEvent =
  | { type: "snapshot"; snapshot: CompanionSnapshot }
  | { type: "loaded" }
  | { type: "authorization"; status: AuthorizationStatus | null }
  | { type: "authorizationEvent"; status: AuthorizationStatus }
  | { type: "busy"; busy: boolean }
  | { type: "error"; error: Message | null }
  | { type: "computerName"; name: string }
  | { type: "toggleApp"; id: string }
  | { type: "scope"; scope: ActivationScope }
  | { type: "launchAtLogin"; enabled: boolean }
  | { type: "overview"; overview: SyncOverview }
  | { type: "version"; version: string }
  | { type: "updateFound"; version: string }
  | { type: "banner"; phase: "installing" | "failed" }
  | { type: "checkStatus"; status: UpdateStatus }
  | { type: "footprint"; open: boolean };

const phaseOf = (state: AppState) => state.snapshot.authorization?.phase ?? null;

// Every change of the authorization passes here. What belongs to a phase goes
// when the phase is left: the sync overview is this enrolment's only while it
// is ready (a later enrolment must not start from it), and a message about
// one phase is not shown in the next.
function withSnapshot(state: AppState, snapshot: CompanionSnapshot): AppState {
  const next = { ...state, snapshot };
  const phase = phaseOf(next);
  if (phase !== "ready") next.overview = null;
  if (next.error !== null && !belongsTo(next.error, phase)) next.error = null;
  return next;
}

export function reducer(state: AppState, event: AppEvent): AppState {
  switch (event.type) {
    case "snapshot":
      return withSnapshot(state, event.snapshot);
    case "loaded":
      return { ...state, loading: false };
    case "authorization":
      return withSnapshot(state, { ...state.snapshot, authorization: event.status });
    case "authorizationEvent":
      return withSnapshot({ ...state, busy: false }, { ...state.snapshot, authorization: event.status });
    case "busy":
      return { ...state, busy: event.busy };
    case "error":
      if (event.error !== null && !belongsTo(event.error, phaseOf(state))) return state;
      return { ...state, error: event.error };
    case "computerName":
      return { ...state, computerName: event.name };
    case "toggleApp": {
      const chosen = state.chosenApps.includes(event.id)
        ? state.chosenApps.filter((id) => id !== event.id)
        : [...state.chosenApps, event.id];
      return { ...state, chosenApps: chosen };
    }
    case "scope":
      return { ...state, activationScope: event.scope };
    case "launchAtLogin":
      return { ...state, snapshot: { ...state.snapshot, launchAtLogin: event.enabled } };
    case "overview":
      // An answer that arrives after the phase left "ready" is dropped.
      if (phaseOf(state) !== "ready") return state;
      return { ...state, overview: event.overview };
    case "version":
      return { ...state, version: event.version };
    case "updateFound":
      // An install under way keeps its banner until it ends.
      if (state.banner.phase === "installing") return state;
      return { ...state, banner: { phase: "available", version: event.version } };
    case "banner":
      return { ...state, banner: { ...state.banner, phase: event.phase } };
    case "checkStatus":
      return { ...state, checkStatus: event.status };
    case "footprint":
      return { ...state, footprintOpen: event.open };
  }
}
