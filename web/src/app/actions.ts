// The application view's actions: each calls the bridge and dispatches what
// came back. Those that depend on the state take the state the user saw when
// acting.
import * as bridge from "../bridge/commands";
import type { DisconnectOutcome } from "../bridge/records";
import { checkForUpdate, installPendingUpdate } from "../bridge/updater";
import { phrase } from "../i18n/translate";
import { BROWSER_NOT_OPENED, disconnectOutcomeMessage, failureMessage, pageMessage } from "./messages";
import type { AppEvent, AppState } from "./state";

export interface AppActions {
  start(state: AppState): Promise<void>;
  cancel(): Promise<void>;
  openApprovalPage(): Promise<void>;
  unlock(): Promise<void>;
  toggleLaunchAtLogin(state: AppState): Promise<void>;
  syncNow(): Promise<void>;
  restore(): Promise<void>;
  disconnectOutcome(outcome: DisconnectOutcome): Promise<void>;
  dismissError(): void;
  setComputerName(name: string): void;
  toggleApp(id: string): void;
  setScope(scope: AppState["activationScope"]): void;
  openFootprint(): void;
  closeFootprint(): void;
  automaticUpdateCheck(): Promise<void>;
  footerUpdateCheck(state: AppState): Promise<void>;
  install(state: AppState): Promise<void>;
}

export function createActions(dispatch: (event: AppEvent) => void): AppActions {
  const fail = (failure: unknown) => dispatch({ type: "error", error: failureMessage(failure) });
  const clearError = () => dispatch({ type: "error", error: null });
  // The guards are kept here as well as in the state: two presses in one
  // tick both see the state from before the first.
  let footerChecking = false;
  let installing = false;

  return {
    async start(state) {
      clearError();
      if (!state.snapshot.nativeRuntime) {
        dispatch({ type: "error", error: pageMessage(phrase("Подключение доступно только в установленном приложении Orlend.")) });
        return;
      }
      const displayName = state.computerName.trim();
      if (displayName === "") {
        dispatch({ type: "error", error: pageMessage(phrase("Укажите понятное имя компьютера.")) });
        return;
      }
      if (state.chosenApps.length === 0) {
        dispatch({ type: "error", error: pageMessage(phrase("Выберите хотя бы одно ИИ-приложение.")) });
        return;
      }
      dispatch({ type: "busy", busy: true });
      try {
        const output = await bridge.startAuthorization({
          displayName,
          providers: [...state.chosenApps],
          activationScope: state.activationScope,
        });
        dispatch({ type: "authorization", status: output.status });
        if (!output.browserOpened) dispatch({ type: "error", error: BROWSER_NOT_OPENED });
      } catch (failure) {
        fail(failure);
      }
      dispatch({ type: "busy", busy: false });
    },

    async cancel() {
      dispatch({ type: "busy", busy: true });
      clearError();
      try {
        dispatch({ type: "authorization", status: await bridge.cancelAuthorization() });
      } catch (failure) {
        fail(failure);
      }
      dispatch({ type: "busy", busy: false });
    },

    async openApprovalPage() {
      clearError();
      try {
        await bridge.openAuthorizationPage();
      } catch (failure) {
        fail(failure);
      }
    },

    async unlock() {
      dispatch({ type: "busy", busy: true });
      clearError();
      try {
        dispatch({ type: "authorization", status: await bridge.unlockCredentials() });
      } catch (failure) {
        fail(failure);
      }
      dispatch({ type: "busy", busy: false });
    },

    async toggleLaunchAtLogin(state) {
      if (!state.snapshot.nativeRuntime) return;
      const before = state.snapshot.launchAtLogin;
      dispatch({ type: "launchAtLogin", enabled: !before });
      try {
        const now = await bridge.setLaunchAtLogin(!before);
        dispatch({ type: "launchAtLogin", enabled: now });
      } catch (failure) {
        dispatch({ type: "launchAtLogin", enabled: before });
        fail(failure);
      }
    },

    async syncNow() {
      clearError();
      try {
        dispatch({ type: "overview", overview: await bridge.syncNow() });
      } catch (failure) {
        fail(failure);
      }
    },

    async restore() {
      clearError();
      try {
        dispatch({ type: "overview", overview: await bridge.restoreSync() });
      } catch (failure) {
        fail(failure);
      }
    },

    async disconnectOutcome(outcome) {
      try {
        dispatch({ type: "snapshot", snapshot: await bridge.getCompanionSnapshot() });
      } catch {
        // The disconnect answered, so the authorization is gone even when the
        // snapshot cannot be read: the page returns to enrolment rather than
        // keep showing the workspace that is disconnecting.
        dispatch({ type: "authorization", status: null });
      }
      dispatch({ type: "error", error: disconnectOutcomeMessage(outcome) });
    },

    dismissError: clearError,
    setComputerName: (name) => dispatch({ type: "computerName", name }),
    toggleApp: (id) => dispatch({ type: "toggleApp", id }),
    setScope: (scope) => dispatch({ type: "scope", scope }),
    openFootprint: () => dispatch({ type: "footprint", open: true }),
    closeFootprint: () => dispatch({ type: "footprint", open: false }),

    async automaticUpdateCheck() {
      try {
        const found = await checkForUpdate();
        if (found) dispatch({ type: "updateFound", version: found.version });
      } catch {
        // The next check comes in six hours, or from the footer.
      }
    },

    async footerUpdateCheck(state) {
      if (footerChecking || state.checkStatus === "checking") return;
      footerChecking = true;
      dispatch({ type: "checkStatus", status: "checking" });
      try {
        const found = await checkForUpdate();
        if (found) {
          dispatch({ type: "updateFound", version: found.version });
          dispatch({ type: "checkStatus", status: "available" });
        } else {
          dispatch({ type: "checkStatus", status: "current" });
        }
      } catch {
        dispatch({ type: "checkStatus", status: "failed" });
      } finally {
        footerChecking = false;
      }
    },

    async install(state) {
      const phase = state.banner.phase;
      if (installing || phase === "hidden" || phase === "installing") return;
      installing = true;
      dispatch({ type: "banner", phase: "installing" });
      try {
        // On success the process restarts and this page ends with it.
        await installPendingUpdate();
      } catch {
        dispatch({ type: "banner", phase: "failed" });
      } finally {
        installing = false;
      }
    },
  };
}
