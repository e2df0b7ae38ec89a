import { afterEach, describe, expect, it, vi } from "vitest";
import { installMockBridge, type MockControl } from "../bridge/mock";
import { forgetPendingUpdate } from "../bridge/updater";
import { translate } from "../i18n/translate";
import { createActions } from "./actions";
import { messageText, type Message } from "./messages";
import { initialState, reducer, type AppEvent, type AppState } from "./state";

// The actions against a mock shell, with the reducer standing in for React.
function harness(start: Partial<AppState> = {}, inShell = true) {
  const target = {};
  vi.stubGlobal("window", target);
  const mock = inShell ? installMockBridge(target, {}) : null;
  let state: AppState = { ...initialState(inShell, "ru"), loading: false, ...start };
  const dispatch = (event: AppEvent) => {
    state = reducer(state, event);
  };
  return { mock: mock as MockControl, actions: createActions(dispatch), get: () => state, dispatch };
}

const text = (message: Message | null, language: "ru" | "en" = "ru") =>
  message === null ? null : messageText((s, ...a) => translate(language, s, ...a), message);

const STATUS = { version: 1, phase: "awaiting_browser", confirmationCode: "123456", reason: null, action: null };

afterEach(() => {
  vi.unstubAllGlobals();
  forgetPendingUpdate();
});

describe("initial state", () => {
  it("follows the shell and the language at start", () => {
    expect(initialState(true, "ru")).toMatchObject({
      snapshot: { authorization: null, launchAtLogin: false, nativeRuntime: true },
      loading: true,
      computerName: "Мой компьютер",
      chosenApps: ["codex"],
      activationScope: "all_projects",
      banner: { phase: "hidden" },
      checkStatus: "idle",
    });
    expect(initialState(false, "en")).toMatchObject({ snapshot: { nativeRuntime: false }, computerName: "My computer" });
  });

  it("takes every status the native side sends, and ends busy with it", () => {
    let state = { ...initialState(true, "ru"), busy: true };
    state = reducer(state, { type: "authorization", status: STATUS });
    expect(state.busy).toBe(true);
    const ready = { ...STATUS, phase: "ready" };
    state = reducer(state, { type: "authorizationEvent", status: ready });
    expect(state).toMatchObject({ busy: false, snapshot: { authorization: ready } });
  });

  it("keeps the order in which applications are chosen", () => {
    let state = initialState(true, "ru");
    for (const id of ["codex", "kimi", "codex"]) state = reducer(state, { type: "toggleApp", id });
    expect(state.chosenApps).toEqual(["kimi", "codex"]);
  });
});

describe("what belongs to a phase", () => {
  const READY = { version: 1, phase: "ready", clientId: "c-1", reason: null, action: null };
  const LOCKED = { version: 1, phase: "action_required", reason: "credential_access_required", action: "unlock_credentials" };
  const OVERVIEW = {
    installed: true, scheduled: true, state: "failed", startedAt: null, completedAt: "2026-12-12T10:00:00Z",
    stage: "companion", reason: "install_failed", owner: "companion", runtimeId: null, lastSuccessAt: null, nextRunAt: null,
  } as const;
  const ready = () => reducer({ ...initialState(true, "ru"), loading: false }, { type: "authorization", status: READY });

  // Every road by which the phase can change: a command's answer, the event,
  // and a snapshot read again.
  const leave: Array<[string, (status: typeof LOCKED | typeof STATUS | null) => AppEvent]> = [
    ["an answer", (status) => ({ type: "authorization", status })],
    ["the event", (status) => ({ type: "authorizationEvent", status: status ?? LOCKED })],
    ["a snapshot", (status) => ({ type: "snapshot", snapshot: { authorization: status, launchAtLogin: false, nativeRuntime: true } })],
  ];

  it.each(leave)("the sync overview goes when %s leaves ready, and a late one is dropped", (_road, event) => {
    let state = reducer(ready(), { type: "overview", overview: OVERVIEW });
    expect(state.overview).toEqual(OVERVIEW);
    state = reducer(state, { type: "authorizationEvent", status: READY });
    expect(state.overview).toEqual(OVERVIEW);
    for (const status of [LOCKED, null]) {
      const left = reducer(state, event(status));
      expect(left.overview).toBeNull();
      expect(reducer(left, { type: "overview", overview: OVERVIEW }).overview).toBeNull();
      // Enrolled again, the workspace starts without the old overview.
      expect(reducer(left, { type: "authorizationEvent", status: READY }).overview).toBeNull();
    }
  });

  it.each(leave)("the closed-browser message goes when %s leaves awaiting_browser", async (_road, event) => {
    const h = harness();
    h.mock.answer("start_authorization", { value: { status: STATUS, browserOpened: false } });
    await h.actions.start(h.get());
    expect(text(h.get().error)).toBe("Браузер не открылся автоматически. Нажмите «Открыть браузер».");
    h.dispatch({ type: "authorizationEvent", status: STATUS });
    expect(h.get().error).not.toBeNull();
    h.dispatch(event(LOCKED));
    expect(h.get().error).toBeNull();
  });

  it("keeps a message that belongs to no phase", () => {
    const h = harness();
    h.dispatch({ type: "authorization", status: STATUS });
    h.dispatch({ type: "error", error: { kind: "native", text: "Браузер не найден" } });
    h.dispatch({ type: "authorizationEvent", status: LOCKED });
    expect(text(h.get().error)).toBe("Браузер не найден");
  });
});

describe("start", () => {
  const refusals: Array<[string, Partial<AppState>, boolean, string]> = [
    ["outside the installed application", {}, false, "Подключение доступно только в установленном приложении Orlend."],
    ["a name of spaces", { computerName: "   " }, true, "Укажите понятное имя компьютера."],
    ["no application", { chosenApps: [] }, true, "Выберите хотя бы одно ИИ-приложение."],
  ];
  it.each(refusals)("stops with %s and calls nothing", async (_case, start, inShell, message) => {
    const h = harness(start, inShell);
    await h.actions.start(h.get());
    expect(text(h.get().error)).toBe(message);
    expect(h.get().busy).toBe(false);
    if (inShell) expect(h.mock.calls).toEqual([]);
  });

  it("sends the trimmed name, the chosen order and the scope; a closed browser is reported", async () => {
    const h = harness({ computerName: "  Рабочий ноутбук ", chosenApps: ["kimi", "codex"], activationScope: "selected_projects" });
    h.mock.answer("start_authorization", { value: { status: STATUS, browserOpened: false } });
    const running = h.actions.start(h.get());
    expect(h.get().busy).toBe(true);
    await running;
    expect(h.mock.calls[0].args).toEqual({
      input: { displayName: "Рабочий ноутбук", providers: ["kimi", "codex"], activationScope: "selected_projects" },
    });
    expect(h.get().snapshot.authorization).toEqual(STATUS);
    expect(text(h.get().error, "en")).toBe("The browser did not open by itself. Press «Open browser».");
    expect(h.get().busy).toBe(false);
  });

  it("shows a native failure's message as written, and anything else as the link failure", async () => {
    const h = harness();
    h.mock.answer("start_authorization", { failure: { code: "authorization_active", message: "Подключение уже идёт." } });
    await h.actions.start(h.get());
    expect(text(h.get().error, "en")).toBe("Подключение уже идёт.");
    h.mock.answer("start_authorization", { failure: "socket closed" });
    await h.actions.start(h.get());
    expect(text(h.get().error, "en")).toBe("Orlend could not be reached. Check the network and try again.");
  });
});

describe("launch at login", () => {
  it("shows the new value at once and the answer after", async () => {
    const h = harness();
    h.mock.answer("set_launch_at_login", { value: false, delayMs: 5 });
    const running = h.actions.toggleLaunchAtLogin(h.get());
    expect(h.get().snapshot.launchAtLogin).toBe(true);
    await running;
    expect(h.get().snapshot.launchAtLogin).toBe(false);
    expect(h.mock.calls[0].args).toEqual({ enabled: true });
  });

  it("puts the switch back when the change fails", async () => {
    const h = harness({ snapshot: { authorization: null, launchAtLogin: true, nativeRuntime: true } });
    h.mock.answer("set_launch_at_login", { failure: { code: "autostart_failed", message: "Нет доступа." } });
    await h.actions.toggleLaunchAtLogin(h.get());
    expect(h.get().snapshot.launchAtLogin).toBe(true);
    expect(text(h.get().error)).toBe("Нет доступа.");
  });

  it("does nothing outside the installed application", async () => {
    const h = harness({ snapshot: { authorization: null, launchAtLogin: false, nativeRuntime: false } });
    await h.actions.toggleLaunchAtLogin(h.get());
    expect(h.get().snapshot.launchAtLogin).toBe(false);
    expect(h.mock.calls).toEqual([]);
  });
});

describe("disconnect outcome", () => {
  const cases: Array<[boolean, boolean, string | null]> = [
    [false, true, null],
    [true, true, "Компьютер отключён. Сервис сейчас не отвечает: приложение само сообщит ему об отключении, когда появится связь."],
    [
      true,
      false,
      "Компьютер отключён. Сервис сейчас не отвечает: приложение само сообщит ему об отключении, когда появится связь. Часть добавленного в ИИ-приложения убрать не удалось: эти подключения уже не работают и заменятся при следующем подключении.",
    ],
    [
      false,
      false,
      "Компьютер отключён. Часть добавленного в ИИ-приложения убрать не удалось: эти подключения уже не работают и заменятся при следующем подключении.",
    ],
  ];
  it.each(cases)("revocation pending %s, local access removed %s", async (revocationPending, localAccessRemoved, message) => {
    const h = harness({ snapshot: { authorization: { phase: "ready" }, launchAtLogin: false, nativeRuntime: true } });
    h.mock.answer("get_companion_snapshot", { value: { authorization: null, launchAtLogin: false, nativeRuntime: true } });
    await h.actions.disconnectOutcome({ revocationPending, localAccessRemoved });
    expect(h.get().snapshot.authorization).toBeNull();
    expect(text(h.get().error)).toBe(message);
  });

  it("returns to enrolment when the snapshot cannot be read after the disconnect", async () => {
    const ready = { authorization: { phase: "ready" }, launchAtLogin: true, nativeRuntime: true };
    const h = harness({ snapshot: ready });
    h.mock.answer("get_companion_snapshot", { failure: { code: "local_state_unavailable", message: "нет" } });
    await h.actions.disconnectOutcome({ revocationPending: true, localAccessRemoved: true });
    expect(h.get().snapshot).toEqual({ ...ready, authorization: null });
    expect(text(h.get().error)).toMatch(/^Компьютер отключён. Сервис сейчас не отвечает/);
  });

  it("reads the outcome in English from English parts", async () => {
    const h = harness();
    h.mock.answer("get_companion_snapshot", { failure: "gone" });
    await h.actions.disconnectOutcome({ revocationPending: false, localAccessRemoved: false });
    expect(text(h.get().error, "en")).toBe(
      "The computer is disconnected. Part of what was added to the AI apps could not be removed: those connections no longer work and will be replaced at the next connection.",
    );
  });
});

describe("update checks and install", () => {
  const update = { rid: 1, version: "0.8.0", body: null };

  it("starts one footer check for two quick presses", async () => {
    const h = harness();
    h.mock.answer("plugin:updater|check", { hold: true });
    const first = h.actions.footerUpdateCheck(h.get());
    const second = h.actions.footerUpdateCheck(initialState(true, "ru"));
    expect(h.get().checkStatus).toBe("checking");
    h.mock.release("plugin:updater|check", { value: null });
    await Promise.all([first, second]);
    expect(h.mock.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(h.get().checkStatus).toBe("current");
  });

  it("shows a found update in the banner and the status, and a failure in the status only", async () => {
    const h = harness();
    h.mock.answer("plugin:updater|check", { value: update });
    await h.actions.footerUpdateCheck(h.get());
    expect(h.get()).toMatchObject({ checkStatus: "available", banner: { phase: "available", version: "0.8.0" } });
    h.mock.answer("plugin:updater|check", { failure: "offline" });
    await h.actions.footerUpdateCheck(h.get());
    expect(h.get()).toMatchObject({ checkStatus: "failed", banner: { phase: "available", version: "0.8.0" } });
  });

  it("leaves everything as it was after an automatic check without an update", async () => {
    const h = harness();
    await h.actions.automaticUpdateCheck();
    h.mock.answer("plugin:updater|check", { failure: "offline" });
    await h.actions.automaticUpdateCheck();
    expect(h.get()).toMatchObject({ checkStatus: "idle", banner: { phase: "hidden" } });
  });

  it("fails the install when a later check found nothing, and retries from the failed banner", async () => {
    const h = harness();
    h.mock.answer("plugin:updater|check", { value: update });
    await h.actions.automaticUpdateCheck();
    h.mock.answer("plugin:updater|check", { value: null });
    await h.actions.footerUpdateCheck(h.get());
    await h.actions.install(h.get());
    expect(h.get().banner).toEqual({ phase: "failed", version: "0.8.0" });
    expect(h.mock.callsOf("plugin:updater|download_and_install")).toEqual([]);

    h.mock.answer("plugin:updater|check", { value: update });
    await h.actions.automaticUpdateCheck();
    h.mock.answer("plugin:updater|download_and_install", { hold: true });
    h.mock.answer("plugin:process|restart", { value: null });
    const installing = h.actions.install(h.get());
    await h.actions.install(h.get());
    expect(h.get().banner.phase).toBe("installing");
    h.mock.release("plugin:updater|download_and_install", { value: null });
    await installing;
    expect(h.mock.callsOf("plugin:updater|download_and_install")).toHaveLength(1);
    expect(h.mock.callsOf("plugin:process|restart")).toHaveLength(1);
  });

  it("ignores the install button while the banner is hidden", async () => {
    const h = harness();
    await h.actions.install(h.get());
    expect(h.get().banner.phase).toBe("hidden");
  });
});
