import { ErrorDisplay } from "../../app/ErrorDisplay";
import { LaunchAtLoginRow } from "../../app/LaunchAtLoginRow";
import type { Message } from "../../app/messages";
import type { DisconnectOutcome, SyncOverview } from "../../bridge/records";
import { useLocale } from "../../i18n/LocaleProvider";
import { Mascot } from "../../mascot/Mascot";
import { AccountPanel } from "../enrolment/AccountPanel";
import { ConsentPanel } from "./ConsentPanel";
import { FirstStepsPanel } from "./FirstStepsPanel";
import {
  useConnectedAccount,
  useConnectionCheck,
  useConsents,
  useFirstUse,
  useNotificationControl,
  useSuccessFlag,
  useTerminalNotice,
} from "./hooks";
import { mascotState } from "./model";
import { AttentionPanel, NotificationRow } from "./Notifications";
import { SyncStatusPanel } from "./SyncStatusPanel";
import { TerminalNotice } from "./TerminalNotice";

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

// What the window shows while the computer is connected. It exists only
// while the authorization is ready: everything it starts ends with it.
export function ConnectedWorkspace(props: ConnectedWorkspaceProps) {
  const { t } = useLocale();
  const { overview } = props;
  const account = useConnectedAccount();
  const success = useSuccessFlag(overview?.state ?? null);
  const tracker = useConnectionCheck(overview);
  const firstUse = useFirstUse(overview);
  const consents = useConsents();
  const notice = useTerminalNotice();
  const notifications = useNotificationControl();

  return (
    <section className="ready-workspace" aria-live="polite" aria-labelledby="ready-title">
      <div className="ready-state">
        <div className="ready-head">
          <Mascot state={mascotState(overview, success)} size={52} />
          <div>
            <h1 id="ready-title">{t("Компьютер подключён")}</h1>
            {account?.computerName ? <p className="ready-subtitle">{account.computerName}</p> : null}
          </div>
        </div>
        <TerminalNotice notice={notice} />
        <AttentionPanel control={notifications} />
        {overview ? (
          <SyncStatusPanel overview={overview} tracker={tracker} onSync={props.onSync} onRestore={props.onRestore} />
        ) : null}
        <FirstStepsPanel firstUse={firstUse} check={tracker.check} />
        <div className="ready-settings">
          <LaunchAtLoginRow
            on={props.launchAtLogin}
            disabled={!props.nativeRuntime}
            onToggle={props.onToggleLaunchAtLogin}
          />
          <NotificationRow control={notifications} nativeRuntime={props.nativeRuntime} />
        </div>
        <ConsentPanel consents={consents} />
        <AccountPanel
          account={account}
          disabled={!props.nativeRuntime}
          onDisconnectOutcome={props.onDisconnectOutcome}
        />
        {props.error ? <ErrorDisplay message={props.error} onDismiss={props.onDismissError} /> : null}
      </div>
    </section>
  );
}
