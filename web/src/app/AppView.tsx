import { useEffect, useReducer, useRef, useState } from "react";
import { getCompanionSnapshot, getSyncOverview } from "../bridge/commands";
import { subscribe } from "../bridge/events";
import { insideShell } from "../bridge/shell";
import { applicationVersion } from "../bridge/updater";
import { useLocale } from "../i18n/LocaleProvider";
import { repeatWhileVisible } from "../ui/repeat";
import { ConnectedWorkspace } from "../views/workspace/ConnectedWorkspace";
import { createActions } from "./actions";
import { AppFooter } from "./AppFooter";
import { EnrolmentLayout } from "./EnrolmentLayout";
import { failureMessage } from "./messages";
import { initialState, reducer } from "./state";
import { UpdateBanner } from "./UpdateBanner";

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const OVERVIEW_REFRESH_MS = 60_000;

export function AppView() {
  const { locale } = useLocale();
  const [state, dispatch] = useReducer(reducer, undefined, () => initialState(insideShell(), locale));
  const [actions] = useState(() => createActions(dispatch));
  // Whether the page last knew the computer as enrolled; read by the status
  // listener, which outlives renders.
  const wasReady = useRef(false);

  useEffect(() => {
    let active = true;
    applicationVersion().then(
      (version) => {
        if (active) dispatch({ type: "version", version });
      },
      () => {
        // The footer keeps showing that the version is unknown.
      },
    );
    getCompanionSnapshot().then(
      (snapshot) => {
        if (!active) return;
        wasReady.current = snapshot.authorization?.phase === "ready";
        dispatch({ type: "snapshot", snapshot });
        dispatch({ type: "loaded" });
      },
      (failure: unknown) => {
        if (!active) return;
        dispatch({ type: "error", error: failureMessage(failure) });
        dispatch({ type: "loaded" });
      },
    );
    const stopStatus = subscribe("authorization-status", (status) => {
      const becameReady = status.phase === "ready" && !wasReady.current;
      wasReady.current = status.phase === "ready";
      dispatch({ type: "authorizationEvent", status });
      // Enrolment turns start at login on natively; without asking again the
      // settings row would show it off until the page reloads.
      if (becameReady) {
        getCompanionSnapshot().then(
          (snapshot) => {
            if (active) dispatch({ type: "launchAtLogin", enabled: snapshot.launchAtLogin });
          },
          () => {
            // The row keeps what it showed.
          },
        );
      }
    });
    void actions.automaticUpdateCheck();
    const checks = window.setInterval(() => void actions.automaticUpdateCheck(), UPDATE_CHECK_INTERVAL_MS);
    return () => {
      active = false;
      stopStatus();
      window.clearInterval(checks);
    };
  }, [actions]);

  const ready = state.snapshot.authorization?.phase === "ready";
  useEffect(() => {
    if (!ready) return;
    let active = true;
    const refresh = () => {
      getSyncOverview().then(
        (overview) => {
          if (active) dispatch({ type: "overview", overview });
        },
        () => {
          // The last overview stays.
        },
      );
    };
    const stopOverview = subscribe("sync-overview", (overview) => dispatch({ type: "overview", overview }));
    // The events keep the overview current; the timed refresh is a safety net
    // that only matters while someone can see it.
    const stopRefresh = repeatWhileVisible(refresh, OVERVIEW_REFRESH_MS);
    window.addEventListener("focus", refresh);
    return () => {
      active = false;
      stopOverview();
      stopRefresh();
      window.removeEventListener("focus", refresh);
    };
  }, [ready]);

  return (
    <div className="app-shell">
      {state.banner.phase === "hidden" ? null : (
        <UpdateBanner banner={state.banner} onInstall={() => void actions.install(state)} />
      )}
      {ready ? (
        <ConnectedWorkspace
          error={state.error}
          overview={state.overview}
          onSync={() => void actions.syncNow()}
          onRestore={() => void actions.restore()}
          launchAtLogin={state.snapshot.launchAtLogin}
          nativeRuntime={state.snapshot.nativeRuntime}
          onDismissError={actions.dismissError}
          onToggleLaunchAtLogin={() => void actions.toggleLaunchAtLogin(state)}
          onDisconnectOutcome={(outcome) => void actions.disconnectOutcome(outcome)}
        />
      ) : (
        <EnrolmentLayout state={state} actions={actions} />
      )}
      <AppFooter version={state.version} checkStatus={state.checkStatus} onCheck={() => void actions.footerUpdateCheck(state)} />
    </div>
  );
}
