// The records the native side answers, as the page reads them. Field names
// are the native JSON names; absent optional values arrive as null.

export type AuthorizationPhase = "awaiting_browser" | "redeeming" | "ready" | "action_required";

export type AuthorizationReason =
  | "authorization_canceled"
  | "authorization_denied"
  | "authorization_expired"
  | "callback_invalid"
  | "callback_state_mismatch"
  | "credential_access_required"
  | "credential_access_denied"
  | "duplicate_callback"
  | "redemption_failed"
  | "redemption_result_lost";

export type AuthorizationAction = "unlock_credentials" | "retry_authorization" | "wait_for_browser";

// Reason and action are typed as text too: a newer native side may send a
// code this page does not know, and the page must still render.
export interface AuthorizationStatus {
  version?: number;
  phase: AuthorizationPhase | (string & {});
  requestId?: string | null;
  expiresAt?: string | null;
  clientId?: string | null;
  reason?: AuthorizationReason | (string & {}) | null;
  action?: AuthorizationAction | (string & {}) | null;
  confirmationCode?: string | null;
}

export interface CompanionSnapshot {
  authorization: AuthorizationStatus | null;
  launchAtLogin: boolean;
  nativeRuntime: boolean;
}

export type ActivationScope = "all_projects" | "selected_projects";

export interface StartAuthorizationInput {
  displayName: string;
  providers: string[];
  activationScope: ActivationScope;
}

export interface BeginAuthorizationOutput {
  status: AuthorizationStatus;
  approvalUrl?: string;
  browserOpened: boolean;
}

export interface ConnectedAccount {
  organizationName: string;
  ownerName: string | null;
  computerName: string;
}

export interface DisconnectOutcome {
  revocationPending: boolean;
  localAccessRemoved: boolean;
}

export type RunState = "never" | "running" | "succeeded" | "failed" | "interrupted";

export interface SyncOverview {
  installed: boolean;
  scheduled?: boolean;
  state: RunState | (string & {});
  startedAt?: string | null;
  completedAt: string | null;
  stage: string | null;
  reason: string | null;
  owner: "companion" | "legacy" | "none" | (string & {});
  runtimeId?: string | null;
  lastSuccessAt: string | null;
  nextRunAt: string | null;
}

export interface ServiceProject {
  id: string;
  name: string;
  repository: string | null;
  shared: boolean;
}

export interface ServiceCheck {
  service: string;
  status: string;
  reason: string | null;
  message: string | null;
  tools: number | null;
  projects: ServiceProject[] | null;
}

export interface WorkSessions {
  status: string;
  code: string | null;
  at: string | null;
}

export interface FolderCheck {
  projectId: string | null;
  status: string;
  reason: string | null;
}

export interface AppCheck {
  provider: string;
  status: string;
  reason: string | null;
  workSessions: WorkSessions | null;
  services: ServiceCheck[];
  projects: FolderCheck[];
}

export interface ConnectionCheck {
  checkedAt: string;
  status: string;
  apps: AppCheck[];
}

export interface ConnectionCheckOutcome {
  supported: boolean;
  check: ConnectionCheck | null;
}

export interface FirstUse {
  steps: {
    computer: boolean | null;
    apps: boolean | null;
    task: boolean | null;
    memory: boolean | null;
  };
  complete: boolean;
  lastUsedProvider: string | null;
}

export interface PendingConsent {
  key: string;
  kind: string;
  title: string;
  detail: string;
}

export interface Attention {
  id: string;
  title: string;
  body: string;
  url: string;
  path: string;
}

export type NotificationPermission =
  | "allowed"
  | "denied"
  | "suppressed"
  | "undetermined"
  | "unavailable";

// The notification settings as the window receives them.
export interface NotificationSettings {
  onThisComputer: boolean;
  enabled: boolean | null;
  ownerKnown: boolean;
  permitted: boolean;
  permission: NotificationPermission | (string & {});
  recent: Attention[];
}

// What a failing command rejects with.
export interface CommandFailure {
  code: string;
  message: string;
}

// The one rule for showing a failure: its own "message" when that is a text
// with something to read, else null, and the caller shows its own sentence.
// An empty or blank message would leave an empty box.
export function failureText(failure: unknown): string | null {
  if (typeof failure !== "object" || failure === null || !Object.hasOwn(failure, "message")) return null;
  const message = (failure as { message: unknown }).message;
  return typeof message === "string" && message.trim() !== "" ? message : null;
}

// The self-updater's answer to a check when an update is offered.
export interface UpdateHandle {
  rid: number;
  currentVersion?: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

export interface EventPayloads {
  "authorization-status": AuthorizationStatus;
  "sync-overview": SyncOverview;
  "notification-settings": NotificationSettings;
}

export type EventName = keyof EventPayloads;
