// One wrapper per native command. Names and argument keys come from the
// contract generated from the native command table, so a renamed command or
// argument fails the contract test instead of failing at run time.
//
// Wrappers that read something optional answer a fixed value outside the
// shell and on failure, so the views can show "nothing there". Every other
// wrapper calls the shell directly; outside it such a call rejects, and the
// views' guards keep them from getting there.
import { COMMANDS, type CommandName } from "./contract.generated";
import type {
  AuthorizationStatus,
  BeginAuthorizationOutput,
  CompanionSnapshot,
  ConnectedAccount,
  ConnectionCheck,
  ConnectionCheckOutcome,
  DisconnectOutcome,
  FirstUse,
  NotificationSettings,
  PendingConsent,
  StartAuthorizationInput,
  SyncOverview,
} from "./records";
import { insideShell, invokeShell } from "./shell";

type ArgumentSpec = { readonly key: string; readonly type: "text" | "boolean" | "object" };

function matches(type: ArgumentSpec["type"], value: unknown): boolean {
  switch (type) {
    case "text":
      return typeof value === "string";
    case "boolean":
      return typeof value === "boolean";
    case "object":
      return typeof value === "object" && value !== null && !Array.isArray(value);
  }
}

// Builds the named-argument object the native dispatcher looks up. A value of
// the wrong kind is a fault of the page: refused here, never sent.
export function call<T>(name: CommandName, value?: unknown): Promise<T> {
  const spec: ArgumentSpec | null = COMMANDS[name];
  if (spec === null) {
    return invokeShell<T>(name, {});
  }
  if (!matches(spec.type, value)) {
    return Promise.reject(new TypeError(`${name}: "${spec.key}" must be ${spec.type}`));
  }
  return invokeShell<T>(name, { [spec.key]: value });
}

async function orFallback<T>(name: CommandName, fallback: T): Promise<T> {
  if (!insideShell()) return fallback;
  try {
    return await call<T>(name);
  } catch {
    return fallback;
  }
}

export function getCompanionSnapshot(): Promise<CompanionSnapshot> {
  if (!insideShell()) {
    return Promise.resolve({ authorization: null, launchAtLogin: false, nativeRuntime: false });
  }
  return call<CompanionSnapshot>("get_companion_snapshot");
}

export function startAuthorization(input: StartAuthorizationInput): Promise<BeginAuthorizationOutput> {
  return call<BeginAuthorizationOutput>("start_authorization", input);
}

export function cancelAuthorization(): Promise<AuthorizationStatus> {
  return call<AuthorizationStatus>("cancel_authorization");
}

export async function openAuthorizationPage(): Promise<void> {
  await call<unknown>("open_authorization_page");
}

export function unlockCredentials(): Promise<AuthorizationStatus> {
  return call<AuthorizationStatus>("unlock_credentials");
}

export function getConnectedAccount(): Promise<ConnectedAccount | null> {
  return orFallback<ConnectedAccount | null>("get_connected_account", null);
}

export function disconnectComputer(): Promise<DisconnectOutcome> {
  return call<DisconnectOutcome>("disconnect_computer");
}

export function setLaunchAtLogin(enabled: boolean): Promise<boolean> {
  return call<boolean>("set_launch_at_login", enabled);
}

export async function openConsolePage(page: string): Promise<void> {
  await call<unknown>("open_console_page", page);
}

export function getSyncOverview(): Promise<SyncOverview> {
  return call<SyncOverview>("get_sync_overview");
}

export function syncNow(): Promise<SyncOverview> {
  return call<SyncOverview>("sync_now");
}

export function restoreSync(): Promise<SyncOverview> {
  return call<SyncOverview>("restore_sync");
}

export function checkConnection(): Promise<ConnectionCheckOutcome> {
  return call<ConnectionCheckOutcome>("check_connection");
}

export function lastConnectionCheck(): Promise<ConnectionCheck | null> {
  return orFallback<ConnectionCheck | null>("last_connection_check", null);
}

export function getFirstUse(): Promise<FirstUse | null> {
  return orFallback<FirstUse | null>("get_first_use", null);
}

export async function pendingConsents(): Promise<PendingConsent[]> {
  const list = await orFallback<PendingConsent[] | null>("pending_consents", []);
  return Array.isArray(list) ? list : [];
}

export function grantConsent(key: string): Promise<PendingConsent[]> {
  return call<PendingConsent[]>("grant_consent", key);
}

// The client id of a retired terminal connection, or null.
export function endedTerminalConnection(): Promise<string | null> {
  return orFallback<string | null>("ended_terminal_connection", null);
}

export async function dismissEndedTerminalConnection(): Promise<void> {
  if (!insideShell()) return;
  await call<unknown>("dismiss_ended_terminal_connection");
}

export function getNotificationSettings(): Promise<NotificationSettings> {
  return call<NotificationSettings>("get_notification_settings");
}

export function setNotificationsOnThisComputer(enabled: boolean): Promise<NotificationSettings> {
  return call<NotificationSettings>("set_notifications_on_this_computer", enabled);
}

export async function openNotificationSettings(): Promise<void> {
  await call<unknown>("open_notification_settings");
}

export async function openAttention(id: string): Promise<void> {
  await call<unknown>("open_attention", id);
}
