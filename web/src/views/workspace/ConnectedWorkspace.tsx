import type { DisconnectOutcome, SyncOverview } from "../../bridge/records";
import { ErrorDisplay } from "../../app/ErrorDisplay";
import { LaunchAtLoginRow } from "../../app/LaunchAtLoginRow";
import type { Message } from "../../app/messages";
import { useLocale } from "../../i18n/LocaleProvider";
import { AccountPanel } from "../enrolment/AccountPanel";

export interface ConnectedWorkspaceProps {
  error: Message | null;
  overview: SyncOverview | null;
  onSync: () => void;
  onRestore: () => void;
  launchAtLogin: boolean;
  nativeRuntime: boolean;
  onDismissError: () => void;
  onToggleLaunchAtLogin: () => void;
  onDisconnectOutcome: (outcome: DisconnectOutcome) => void;
}

// A plain stand-in until the connected workspace is built: its heading, the
// settings row, the account panel and the error display.
export function ConnectedWorkspace(props: ConnectedWorkspaceProps) {
  const { t } = useLocale();
  return (
    <section className="ready-workspace" aria-live="polite" aria-labelledby="ready-title">
      <div className="ready-state">
        <h1 id="ready-title">{t("Компьютер подключён")}</h1>
        <div className="ready-settings">
          <LaunchAtLoginRow
            on={props.launchAtLogin}
            disabled={!props.nativeRuntime}
            onToggle={props.onToggleLaunchAtLogin}
          />
        </div>
        <AccountPanel account={null} disabled={!props.nativeRuntime} onDisconnectOutcome={props.onDisconnectOutcome} />
        {props.error ? <ErrorDisplay message={props.error} onDismiss={props.onDismissError} /> : null}
      </div>
    </section>
  );
}
