// What the connected workspace shows, derived from the records it reads.
// Pure functions of the records and `t`, so every rule can be tested without
// a page.
import {
  failureText,
  type AppCheck,
  type ConnectionCheck,
  type FirstUse,
  type NotificationSettings,
  type SyncOverview,
} from "../../bridge/records";
import { checkReasonText, folderReasonText, syncFailureText } from "../../catalogue/resolvers";
import { serviceLabels } from "../../catalogue/tables";
import type { Locale, Translate } from "../../i18n/translate";
import { regionTag } from "../../i18n/translate";
import type { MascotState } from "../../mascot/Mascot";

// ---- Dates ----

// Day, full month name, hour and minute in the local time zone; no year, no
// seconds. A missing or unreadable time gives the empty text.
export function formatDate(locale: Locale, text: string | null | undefined): string {
  if (typeof text !== "string" || text === "") return "";
  const time = Date.parse(text);
  if (Number.isNaN(time)) return "";
  return new Intl.DateTimeFormat(regionTag(locale), {
    day: "numeric",
    month: "long",
    hour: "2-digit",
    minute: "2-digit",
  }).format(new Date(time));
}

// ---- Application labels ----

// Product names stay as they are; only the chat application's label is words.
export function appLabel(t: Translate, id: string): string {
  switch (id) {
    case "codex":
      return "Codex";
    case "claude":
      return "Claude Code";
    case "kimi":
      return "Kimi Code";
    case "opencode":
      return "OpenCode";
    case "cursor":
      return "Cursor";
    case "antigravity":
      return "Antigravity";
    case "zcode":
      return "ZCode";
    case "claude-desktop":
      return t("Claude (чат)");
    default:
      return id;
  }
}

const KNOWN_APPS = new Set(["codex", "claude", "kimi", "opencode", "cursor", "antigravity", "zcode", "claude-desktop"]);

// ---- The count of applications ----

export function appWord(t: Translate, n: number): string {
  const tens = n % 100;
  const ones = n % 10;
  if (ones === 1 && tens !== 11) return t("приложение");
  if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14)) return t("приложения");
  return t("приложений");
}

export function appCount(t: Translate, n: number): string {
  return `${n} ${appWord(t, n)}`;
}

// ---- Reading records defensively ----
// The native side validates what it sends; the page still renders whatever
// arrives without failing, reading a malformed part as absent.

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function list(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value) ? value.filter(isObject) : [];
}

export function readCheck(value: unknown): ConnectionCheck | null {
  if (!isObject(value)) return null;
  return {
    checkedAt: typeof value.checkedAt === "string" ? value.checkedAt : "",
    status: typeof value.status === "string" ? value.status : "",
    apps: list(value.apps).map((app) => ({
      provider: typeof app.provider === "string" ? app.provider : "",
      status: typeof app.status === "string" ? app.status : "",
      reason: textOrNull(app.reason),
      workSessions: isObject(app.workSessions)
        ? {
            status: typeof app.workSessions.status === "string" ? app.workSessions.status : "",
            code: textOrNull(app.workSessions.code),
            at: textOrNull(app.workSessions.at),
          }
        : null,
      services: list(app.services).map((service) => ({
        service: typeof service.service === "string" ? service.service : "",
        status: typeof service.status === "string" ? service.status : "",
        reason: textOrNull(service.reason),
        message: textOrNull(service.message),
        tools: typeof service.tools === "number" ? service.tools : null,
        projects: Array.isArray(service.projects)
          ? list(service.projects).map((project) => ({
              id: typeof project.id === "string" ? project.id : "",
              name: typeof project.name === "string" ? project.name : "",
              repository: textOrNull(project.repository),
              shared: project.shared === true,
            }))
          : null,
      })),
      projects: list(app.projects).map((folder) => ({
        projectId: textOrNull(folder.projectId),
        status: typeof folder.status === "string" ? folder.status : "",
        reason: textOrNull(folder.reason),
      })),
    })),
  };
}

export interface CheckOutcome {
  supported: boolean;
  check: ConnectionCheck | null;
}

// An answer without a usable "supported" counts as supported: only an
// explicit false says the client lacks the check.
export function readOutcome(value: unknown): CheckOutcome {
  if (!isObject(value)) return { supported: true, check: null };
  return { supported: value.supported !== false, check: readCheck(value.check) };
}

function stepValue(value: unknown): boolean | null {
  return typeof value === "boolean" ? value : null;
}

export function readFirstUse(value: unknown): FirstUse | null {
  if (!isObject(value)) return null;
  const steps = isObject(value.steps) ? value.steps : {};
  return {
    steps: {
      computer: stepValue(steps.computer),
      apps: stepValue(steps.apps),
      task: stepValue(steps.task),
      memory: stepValue(steps.memory),
    },
    complete: value.complete === true,
    lastUsedProvider: textOrNull(value.lastUsedProvider),
  };
}

export function readSettings(value: unknown): NotificationSettings | null {
  if (!isObject(value)) return null;
  return {
    onThisComputer: value.onThisComputer === true,
    enabled: typeof value.enabled === "boolean" ? value.enabled : null,
    ownerKnown: value.ownerKnown !== false,
    permitted: value.permitted === true,
    permission: typeof value.permission === "string" ? value.permission : "unavailable",
    recent: list(value.recent)
      .filter((item) => typeof item.id === "string")
      .map((item) => ({
        id: item.id as string,
        title: typeof item.title === "string" ? item.title : "",
        body: typeof item.body === "string" ? item.body : "",
        url: typeof item.url === "string" ? item.url : "",
        path: typeof item.path === "string" ? item.path : "",
      })),
  };
}

// ---- The sync status panel ----

export const isProblemApp = (app: AppCheck) => app.status !== "ok";

// A stored check older than the last successful run describes a state that
// may no longer hold.
export function isStale(check: ConnectionCheck | null, overview: SyncOverview | null): boolean {
  if (!check || !overview || overview.state !== "succeeded" || !overview.completedAt) return false;
  const checked = Date.parse(check.checkedAt);
  const completed = Date.parse(overview.completedAt);
  if (Number.isNaN(checked) || Number.isNaN(completed)) return true;
  return checked < completed;
}

export interface TrackerView {
  check: ConnectionCheck | null;
  checking: boolean;
  supported: boolean;
  error: string | null;
}

export type StatusClass = "status-ok" | "status-problem" | null;
export type StatusIcon = "loader" | "ok" | "warning" | "refresh";

export interface StatusView {
  title: string;
  detail: string | null;
  facts: string | null;
  statusClass: StatusClass;
  icon: StatusIcon;
  button: { label: string; action: "sync" | "restore"; disabled: boolean };
  detailsShown: boolean;
}

export function statusView(t: Translate, locale: Locale, overview: SyncOverview, tracker: TrackerView): StatusView {
  const date = (text: string | null | undefined) => formatDate(locale, text);
  const state = overview.state;
  const running = state === "running";
  const problem = !running && (state === "failed" || state === "interrupted");
  const notInstalled = !running && overview.installed === false && state !== "failed";
  const { check } = tracker;
  const stale = isStale(check, overview);
  const detailsShown = check !== null && !tracker.checking && !running && tracker.error === null && !stale;
  const apps = check?.apps ?? [];
  const problems = apps.filter(isProblemApp).length;

  let title: string;
  let detail: string | null = null;
  let statusClass: StatusClass = null;
  if (running) {
    title = overview.installed ? t("Синхронизируем навыки и подключения…") : t("Устанавливаем синхронизацию…");
  } else if (problem && state === "failed") {
    title = t("Синхронизация не удалась {0}", date(overview.completedAt));
    detail = t(
      "{0}. Повторите синхронизацию: она доведёт настройку до конца.",
      syncFailureText(t, overview.stage, overview.reason),
    );
    statusClass = "status-problem";
  } else if (problem) {
    title = t("Прошлая синхронизация прервалась");
    detail = t("Запустите синхронизацию ещё раз: она доведёт настройку до конца.");
    statusClass = "status-problem";
  } else if (notInstalled) {
    title = t("Синхронизация ещё не установлена");
    detail = t("Приложение скачает синхронизацию и настроит навыки и подключения на этом компьютере.");
  } else if (tracker.checking || (stale && tracker.error === null)) {
    title = t("Проверяем ИИ-приложения…");
    detail = t("Запускаем их подключения так же, как это делают агенты. Обычно это меньше минуты.");
  } else if (tracker.error !== null) {
    title = t("Не удалось проверить подключения");
    statusClass = "status-problem";
  } else if (check && problems > 0) {
    title = t(
      "Не всё работает: {0} из {1} {2}",
      problems,
      apps.length,
      apps.length === 1 ? t("приложения") : t("приложений"),
    );
    statusClass = "status-problem";
  } else if (check && apps.length > 0) {
    title = `${t("Всё работает")} · ${appCount(t, apps.length)}`;
    statusClass = "status-ok";
  } else if (check) {
    title = t("ИИ-приложения ещё не подключены");
    detail = t("Нажмите «Синхронизировать сейчас»: приложение подключит их и проверит.");
  } else if (tracker.supported) {
    title =
      state === "succeeded"
        ? t("Синхронизировано {0}", date(overview.completedAt))
        : t("Синхронизация ещё не запускалась");
  } else {
    title = t("Проверка придёт с обновлением синхронизации");
    detail = t("Обновление установится само. После него нажмите «Синхронизировать сейчас».");
  }

  const facts: string[] = [];
  const synchronizedWord = t("Синхронизировано");
  if (!running && !problem && state === "succeeded" && !title.startsWith(synchronizedWord)) {
    facts.push(t("Синхронизировано {0}", date(overview.completedAt)));
  }
  if (problem && overview.lastSuccessAt) {
    facts.push(t("Последний успех {0}", date(overview.lastSuccessAt)));
  }
  if (!running && overview.owner === "companion" && overview.nextRunAt) {
    facts.push(t("Следующая синхронизация {0}", date(overview.nextRunAt)));
  }
  if (overview.owner === "legacy") {
    facts.push(
      t("Сейчас синхронизацию запускает прежняя фоновая задача — приложение заберёт её само"),
    );
  }

  const icon: StatusIcon =
    running || tracker.checking
      ? "loader"
      : statusClass === "status-ok"
        ? "ok"
        : statusClass === "status-problem"
          ? "warning"
          : "refresh";

  const button = problem
    ? { label: t("Восстановить синхронизацию"), action: "restore" as const, disabled: false }
    : {
        label: notInstalled ? t("Настроить синхронизацию") : t("Синхронизировать сейчас"),
        action: "sync" as const,
        disabled: running || tracker.checking,
      };

  return {
    title,
    detail,
    facts: facts.length > 0 ? facts.join(" · ") : null,
    statusClass,
    icon,
    button,
    detailsShown,
  };
}

// ---- The check results of one problem application ----

// The name of a project by its id, from the first service that lists it
// anywhere in the check.
function projectName(check: ConnectionCheck, id: string): string | null {
  for (const app of check.apps) {
    for (const service of app.services) {
      const found = service.projects?.find((project) => project.id === id);
      if (found) return found.name;
    }
  }
  return null;
}

export function problemLines(t: Translate, check: ConnectionCheck, app: AppCheck): string[] {
  const lines: string[] = [];
  const failingServices = app.services.filter((service) => service.status !== "ok");
  const failingFolders = app.projects.filter((folder) => folder.status !== "ok");
  const sessionsFailed = app.workSessions?.status === "failed";
  if (failingServices.length > 0 || failingFolders.length > 0 || sessionsFailed) {
    const labels = serviceLabels(t);
    for (const service of failingServices) {
      const label = labels.get(service.service) ?? service.service;
      lines.push(`${label}: ${checkReasonText(t, service.reason, service.message)}`);
    }
  } else {
    lines.push(checkReasonText(t, app.reason, null));
  }
  if (sessionsFailed) {
    lines.push(
      app.workSessions?.code === "network_unreachable"
        ? t(
            "Последняя попытка передать сведения о чате не удалась из-за сети. Проверьте интернет; следующая отправка повторится при работе в чате.",
          )
        : checkReasonText(t, "work_sessions_not_sent", null),
    );
  }
  for (const folder of failingFolders) {
    const name =
      folder.projectId === null ? "проект" : (projectName(check, folder.projectId) ?? folder.projectId);
    lines.push(`«${name}»: ${folderReasonText(t, folder.reason)}`);
  }
  return lines;
}

// ---- The head's mascot ----

export function mascotState(overview: SyncOverview | null, success: boolean): MascotState {
  if (overview?.state === "running") return "working";
  if (overview?.state === "failed" || overview?.state === "interrupted") return "error";
  if (success) return "success";
  return "idle";
}

// ---- First steps ----

export const STEPS = ["computer", "apps", "task", "memory"] as const;
export type Step = (typeof STEPS)[number];

export interface FirstStepsView {
  done: Record<Step, boolean>;
  doneCount: number;
  current: Step | null;
}

// Null when the panel hides: no checklist, a complete one, or one with a
// step the service does not know.
export function firstStepsView(firstUse: FirstUse | null): FirstStepsView | null {
  if (!firstUse || firstUse.complete) return null;
  if (STEPS.some((step) => firstUse.steps[step] === null)) return null;
  const done = {
    computer: firstUse.steps.computer === true,
    apps: firstUse.steps.apps === true,
    task: firstUse.steps.task === true,
    memory: firstUse.steps.memory === true,
  };
  return {
    done,
    doneCount: STEPS.filter((step) => done[step]).length,
    current: STEPS.find((step) => !done[step]) ?? null,
  };
}

// Who the hints speak of: the application used last, else those the check
// lists, else the user's own.
export function hintAppName(t: Translate, firstUse: FirstUse, check: ConnectionCheck | null): string {
  const last = firstUse.lastUsedProvider;
  if (last !== null && KNOWN_APPS.has(last)) return appLabel(t, last);
  const labels: string[] = [];
  for (const app of check?.apps ?? []) {
    if (!KNOWN_APPS.has(app.provider)) continue;
    const label = appLabel(t, app.provider);
    if (!labels.includes(label)) labels.push(label);
  }
  if (labels.length === 1) return labels[0];
  if (labels.length > 1) return t("{0} или {1}", labels.slice(0, -1).join(", "), labels[labels.length - 1]);
  return t("своё ИИ-приложение");
}

// ---- Notifications ----

// The failure's own message when it has one to read, else the page's sentence.
export function notificationFailureText(t: Translate, failure: unknown): string {
  return failureText(failure) ?? t("Не удалось изменить уведомления. Повторите позже.");
}

export function notificationSentence(t: Translate, settings: NotificationSettings): string {
  const on = settings.onThisComputer;
  if (!settings.ownerKnown) return t("У этого компьютера не записан владелец. Подключите компьютер заново.");
  if (on && settings.permission === "suppressed") {
    return t("Windows временно приостановила показ уведомлений. Повторим проверку автоматически.");
  }
  // Linux reads "unavailable" exactly when no desktop notification service
  // answers: there is nothing to allow, only a service to start.
  if (on && settings.permission === "unavailable") {
    return t("Уведомления недоступны: на рабочем столе не запущена служба уведомлений.");
  }
  if (on && settings.permission === "undetermined") {
    return t("Система ещё не спросила разрешение. Выключите и снова включите настройку.");
  }
  if (on && !settings.permitted) return t("Уведомления запрещены в настройках системы. Разрешите их для Orlend.");
  if (on) return t("Покажем, когда вам назначат задачу, упомянут вас или попросят согласовать.");
  return t("Назначения, упоминания и запросы согласования — без открытия сайта.");
}

// ---- The connection check's failure ----

export function checkFailureText(t: Translate, failure: unknown): string {
  const code = isObject(failure) && typeof failure.code === "string" ? failure.code : null;
  switch (code) {
    case "runtime_connection_unavailable":
      return t("Не удалось связаться с сервером проверки. Проверьте интернет, VPN и фаервол и повторите попытку.");
    case "runtime_server_error":
      return t("Сервер проверки ответил ошибкой. Повторите попытку позже.");
    case "runtime_verification_failed":
      return t("Не удалось проверить обновление для проверки подключений. Обновите приложение.");
    case "runtime_installation_failed":
      return t("Не удалось подготовить проверку на этом компьютере. Обновите приложение или обратитесь в поддержку.");
  }
  return failureText(failure) ?? t("Не удалось связаться с Orlend. Проверьте сеть и повторите попытку.");
}
