// The connected workspace against the mock shell: what each record makes it
// show, what each control calls, and that everything it started ends when
// the computer is no longer ready.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { companionFailureTexts } from "../../src/catalogue/tables";
import { translate } from "../../src/i18n/translate";
import { bridge, Harness, type MockAnswer, type OpenOptions } from "./page";

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const READY = { version: 1, phase: "ready", clientId: "client-1", reason: null, action: null };
const COMPLETED = "2026-12-12T10:00:00Z";
const OVERVIEW = {
  installed: true,
  scheduled: true,
  state: "succeeded",
  startedAt: "2026-12-12T09:59:00Z",
  completedAt: COMPLETED,
  stage: null,
  reason: null,
  owner: "companion",
  runtimeId: "rt-1",
  lastSuccessAt: COMPLETED,
  nextRunAt: "2026-12-12T11:00:00Z",
};
const ok = (provider: string) => ({
  provider,
  status: "ok",
  reason: null,
  workSessions: null,
  services: [{ service: "collaboration", status: "ok", reason: null, message: null, tools: 4, projects: null }],
  projects: [],
});
// A check made after the last run: nothing is due.
const FRESH = { checkedAt: "2026-12-12T10:05:00Z", status: "ok", apps: [ok("codex"), ok("claude"), ok("cursor")] };
const SETTINGS = { onThisComputer: true, enabled: true, ownerKnown: true, permitted: true, permission: "allowed", recent: [] };
const ACCOUNT = { organizationName: "Acme", ownerName: "Анна", computerName: "Рабочий ноутбук" };

function workspace(answers: Record<string, MockAnswer> = {}, options: OpenOptions = {}) {
  return harness.open({
    ...options,
    mock: {
      answers: {
        get_companion_snapshot: { value: { authorization: READY, launchAtLogin: true, nativeRuntime: true } },
        get_sync_overview: { value: OVERVIEW },
        last_connection_check: { value: FRESH },
        check_connection: { value: { supported: true, check: FRESH } },
        get_connected_account: { value: ACCOUNT },
        get_first_use: { value: null },
        pending_consents: { value: [] },
        ended_terminal_connection: { value: null },
        get_notification_settings: { value: SETTINGS },
        sync_now: { value: { ...OVERVIEW, state: "running" } },
        restore_sync: { value: { ...OVERVIEW, state: "running" } },
        open_console_page: { value: null },
        ...answers,
      },
    },
  });
}

const poll = <T>(read: () => Promise<T>) => expect.poll(read, { timeout: 5_000 });
const text = (page: Page, selector: string) => page.locator(selector).first().innerText();
// Rendered lines of each match, blank lines between paragraphs left out.
const lines = async (page: Page, selector: string) =>
  (await page.locator(selector).allInnerTexts()).map((t) => t.split("\n").filter((line) => line.trim() !== "").join("\n"));
const count = (page: Page, selector: string) => page.locator(selector).count();
const calls = async (page: Page, command: string) => (await bridge.calls(page, command)).length;
const statusTitle = (page: Page) => text(page, "#status-title");
const ready = (page: Page) => page.locator(".status-panel").waitFor();
// Gives the page's pending answers and effects a moment to settle.
const settle = (page: Page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
const DATE = /^\d{1,2} [а-я]+,? (в )?\d{2}:\d{2}$/;

describe("the head and the sync status panel", () => {
  it("shows the head, the panel's facts and the settings for a run that went well", async () => {
    const { page, context, problems } = await workspace();
    await ready(page);
    expect(await text(page, "#ready-title")).toBe("Компьютер подключён");
    await poll(() => text(page, ".ready-subtitle")).toBe("Рабочий ноутбук");
    expect(await statusTitle(page)).toBe("Всё работает · 3 приложения");
    expect(await page.locator(".status-panel").getAttribute("class")).toBe("status-panel status-ok");
    const facts = (await text(page, ".status-row .sync-facts")).split(" · ");
    expect(facts[0]).toMatch(/^Синхронизировано /);
    expect(facts[0].slice("Синхронизировано ".length)).toMatch(DATE);
    expect(facts[1]).toMatch(/^Следующая синхронизация /);
    expect(await page.locator(".status-details").getAttribute("open")).toBeNull();
    await page.locator(".status-details summary").click();
    expect(await text(page, ".status-details p")).toBe("Задачи, память и контекст отвечают: Codex, Claude Code, Cursor.");
    // Order of the parts: head, sync status, settings with both rows.
    const order = await page.locator(".ready-state > *").evaluateAll((nodes) => nodes.map((n) => n.className));
    expect(order.slice(0, 3)).toEqual(["ready-head", "status-panel status-ok", "ready-settings"]);
    expect(await page.locator(".ready-settings .setting-row").allInnerTexts()).toEqual([
      "Запускать при входе",
      "Уведомления на этом компьютере\nПокажем, когда вам назначат задачу, упомянут вас или попросят согласовать.",
    ]);
    expect(await page.locator(".mascot").getAttribute("data-state")).toBe("idle");
    expect(await calls(page, "check_connection")).toBe(0);
    await harness.shot(page, "workspace-all-well");
    expect(problems).toEqual([]);
    await context.close();
  });

  it("names every run state with its title, detail, button and facts", async () => {
    const cases = [
      { overview: { state: "running" }, title: "Синхронизируем навыки и подключения…", button: "Синхронизировать сейчас", disabled: true, mascot: "working", facts: null },
      { overview: { state: "running", installed: false }, title: "Устанавливаем синхронизацию…", button: "Синхронизировать сейчас", disabled: true, mascot: "working", facts: null },
      { overview: { state: "interrupted" }, title: "Прошлая синхронизация прервалась", detail: "Запустите синхронизацию ещё раз: она доведёт настройку до конца.", button: "Восстановить синхронизацию", mascot: "error", problem: true, facts: /^Последний успех .* · Следующая синхронизация / },
      { overview: { state: "never", installed: false, owner: "none", nextRunAt: null, lastSuccessAt: null }, title: "Синхронизация ещё не установлена", detail: "Приложение скачает синхронизацию и настроит навыки и подключения на этом компьютере.", button: "Настроить синхронизацию", mascot: "idle", facts: null },
      { overview: { state: "never", owner: "none", nextRunAt: null, lastSuccessAt: null }, title: "Синхронизация ещё не запускалась", button: "Синхронизировать сейчас", mascot: "idle", facts: null, check: null },
      { overview: { state: "succeeded" }, title: /^Синхронизировано \d/, button: "Синхронизировать сейчас", mascot: "idle", facts: /^Следующая синхронизация /, check: null },
    ];
    const { page, context, problems } = await workspace({
      last_connection_check: { value: null },
      check_connection: { value: { supported: true, check: null } },
    });
    await ready(page);
    for (const c of cases) {
      await bridge.emit(page, "sync-overview", { ...OVERVIEW, ...c.overview });
      await settle(page);
      if (c.title instanceof RegExp) await poll(() => statusTitle(page)).toMatch(c.title);
      else await poll(() => statusTitle(page)).toBe(c.title);
      const detail = await page.locator(".sync-detail").allInnerTexts();
      expect(detail).toEqual(c.detail ? [c.detail] : []);
      const facts = await page.locator(".status-row .sync-facts").allInnerTexts();
      if (c.facts === null) expect(facts).toEqual([]);
      else expect(facts[0]).toMatch(c.facts);
      const button = page.locator(".status-row .secondary-button");
      expect(await button.innerText()).toBe(c.button);
      expect(await button.isDisabled()).toBe(c.disabled ?? false);
      expect((await page.locator(".status-panel").getAttribute("class"))?.includes("status-problem")).toBe(c.problem ?? false);
      expect(await page.locator(".ready-head .mascot").getAttribute("data-state")).toBe(c.mascot);
    }
    expect(problems).toEqual([]);
    await context.close();
  });

  it("shows each companion failure in words, and offers the restore", async () => {
    const { page, context } = await workspace();
    await ready(page);
    const texts = companionFailureTexts((s, ...a) => translate("ru", s, ...a));
    expect(texts.size).toBe(10);
    for (const [reason, sentence] of texts) {
      await bridge.emit(page, "sync-overview", { ...OVERVIEW, state: "failed", stage: "companion", reason });
      await poll(() => text(page, ".sync-detail")).toBe(`${sentence}. Повторите синхронизацию: она доведёт настройку до конца.`);
      expect(await statusTitle(page)).toMatch(/^Синхронизация не удалась \d/);
    }
    await harness.shot(page, "workspace-failed");
    await page.getByRole("button", { name: "Восстановить синхронизацию" }).click();
    await poll(() => calls(page, "restore_sync")).toBe(1);
    expect(await calls(page, "sync_now")).toBe(0);
    await context.close();
  });

  it("tells a failed run of a legacy job with its last success, and the takeover to come", async () => {
    const { page, context } = await workspace({
      get_sync_overview: {
        value: { ...OVERVIEW, state: "failed", stage: "report", reason: "server_down", owner: "legacy", nextRunAt: null, lastSuccessAt: "2026-12-01T08:30:00Z" },
      },
    });
    await ready(page);
    await poll(() => statusTitle(page)).toMatch(/^Синхронизация не удалась /);
    expect(await text(page, ".sync-detail")).toBe(
      "Сервер не подтвердил результат синхронизации. Повторите синхронизацию: она доведёт настройку до конца.",
    );
    const facts = (await text(page, ".status-row .sync-facts")).split(" · ");
    expect(facts[0]).toMatch(/^Последний успех 1 декабря/);
    expect(facts[1]).toBe("Сейчас синхронизацию запускает прежняя фоновая задача — приложение заберёт её само");
    expect(await page.getByRole("button", { name: "Восстановить синхронизацию" }).count()).toBe(1);
    expect(await page.locator(".ready-head .mascot").getAttribute("data-state")).toBe("error");
    await harness.shot(page, "workspace-legacy-failed");
    await context.close();
  });

  it("shows the mascot's success for four seconds after a run the window saw end well", async () => {
    const { page, context } = await workspace({}, { clock: true });
    await ready(page);
    const mascot = page.locator(".ready-head .mascot");
    await bridge.emit(page, "sync-overview", { ...OVERVIEW, state: "running" });
    await poll(() => mascot.getAttribute("data-state")).toBe("working");
    await bridge.emit(page, "sync-overview", { ...OVERVIEW, completedAt: "2026-12-12T10:01:00Z" });
    await poll(() => mascot.getAttribute("data-state")).toBe("success");
    await page.clock.runFor(3_900);
    expect(await mascot.getAttribute("data-state")).toBe("success");
    await page.clock.runFor(200);
    await poll(() => mascot.getAttribute("data-state")).toBe("idle");
    await context.close();
  });
});

describe("the connection check", () => {
  const failing = {
    provider: "codex",
    status: "failed",
    reason: "bridge_stopped",
    workSessions: { status: "failed", code: "network_unreachable", at: null },
    services: [
      { service: "agentMemory", status: "failed", reason: "timeout", message: null, tools: null, projects: null },
      { service: "newService", status: "failed", reason: "odd_reason", message: "Сервис сказал: нет", tools: null, projects: null },
    ],
    projects: [
      { projectId: "p-1", status: "failed", reason: "untrusted" },
      { projectId: "p-unknown", status: "failed", reason: "config_missing" },
      { projectId: null, status: "failed", reason: "brand_new" },
      { projectId: "p-2", status: "ok", reason: null },
    ],
  };
  const claude = {
    ...ok("claude"),
    services: [{ service: "projectContext", status: "ok", reason: null, message: null, tools: 2, projects: [{ id: "p-1", name: "Сайт", repository: null, shared: false }] }],
  };

  it("lists what fails in each problem application, and what works", async () => {
    const check = { checkedAt: "2026-12-12T10:05:00Z", status: "failed", apps: [failing, claude, { ...ok("zcode"), status: "failed", reason: "entry_missing", services: [] }] };
    const { page, context, problems } = await workspace({ last_connection_check: { value: check } });
    await ready(page);
    await poll(() => statusTitle(page)).toBe("Не всё работает: 2 из 3 приложений");
    const items = await lines(page, ".check-apps > li");
    expect(items).toHaveLength(2);
    expect(items[0].split("\n")).toEqual([
      "Codex",
      "Память: Сервис не ответил вовремя. Проверьте интернет и нажмите «Синхронизировать сейчас».",
      "newService: Сервис сказал: нет",
      "Последняя попытка передать сведения о чате не удалась из-за сети. Проверьте интернет; следующая отправка повторится при работе в чате.",
      "«Сайт»: Codex читает подключения проекта, только когда вы доверяете проекту: откройте папку в Codex и подтвердите доверие.",
      "«p-unknown»: в папке проекта нет подключений Orlend. Нажмите «Синхронизировать сейчас».",
      "«проект»: не удалось проверить (код brand_new). Нажмите «Синхронизировать сейчас».",
    ]);
    expect(items[1].split("\n")).toEqual([
      "ZCode",
      "Подключение не записано в настройки приложения. Нажмите «Синхронизировать сейчас».",
    ]);
    expect(await text(page, ".check-working")).toBe("Работают: Claude Code.");
    expect(await text(page, ".check-results .sync-facts")).toMatch(/^Проверено 12 декабря/);
    await harness.shot(page, "workspace-check-problems");
    expect(problems).toEqual([]);
    await context.close();
  });

  it("uses the singular wording for one failing application out of one", async () => {
    const check = { checkedAt: "2026-12-12T10:05:00Z", status: "failed", apps: [{ ...ok("kimi"), status: "failed", reason: null, services: [] }] };
    const { page, context } = await workspace({ last_connection_check: { value: check } });
    await ready(page);
    await poll(() => statusTitle(page)).toBe("Не всё работает: 1 из 1 приложения");
    expect((await lines(page, ".check-apps li"))[0]).toBe("Kimi Code\nНе удалось проверить. Нажмите «Синхронизировать сейчас».");
    await context.close();
  });

  it("checks a stored check older than the last run once for each completed run", async () => {
    const old = { ...FRESH, checkedAt: "2026-12-12T09:00:00Z" };
    const { page, context } = await workspace({ last_connection_check: { value: old }, check_connection: { hold: true } });
    await ready(page);
    await poll(() => statusTitle(page)).toBe("Проверяем ИИ-приложения…");
    expect(await page.locator(".status-row .secondary-button").isDisabled()).toBe(true);
    await poll(() => calls(page, "check_connection")).toBe(1);
    // Still older than the run: shown as checking, and not checked again.
    await bridge.release(page, "check_connection", { value: { supported: true, check: old } });
    await settle(page);
    await bridge.emit(page, "sync-overview", { ...OVERVIEW });
    await settle(page);
    expect(await calls(page, "check_connection")).toBe(1);
    expect(await statusTitle(page)).toBe("Проверяем ИИ-приложения…");
    // A later run is a new key: one more check, which answers a fresh one.
    await bridge.emit(page, "sync-overview", { ...OVERVIEW, completedAt: "2026-12-12T10:30:00Z" });
    await poll(() => calls(page, "check_connection")).toBe(2);
    await bridge.release(page, "check_connection", { value: { supported: true, check: { ...FRESH, checkedAt: "2026-12-12T10:31:00Z" } } });
    await poll(() => statusTitle(page)).toBe("Всё работает · 3 приложения");
    await context.close();
  });

  it("shows its own text for each runtime failure, stops checking by itself, and checks after a sync the user started", async () => {
    const failures = [
      [{ code: "runtime_connection_unavailable", message: "native" }, "Не удалось связаться с сервером проверки. Проверьте интернет, VPN и фаервол и повторите попытку."],
      [{ code: "runtime_server_error", message: "native" }, "Сервер проверки ответил ошибкой. Повторите попытку позже."],
      [{ code: "runtime_verification_failed", message: "native" }, "Не удалось проверить обновление для проверки подключений. Обновите приложение."],
      [{ code: "runtime_installation_failed", message: "native" }, "Не удалось подготовить проверку на этом компьютере. Обновите приложение или обратитесь в поддержку."],
      [{ code: "sync_running", message: "Синхронизация уже идёт." }, "Синхронизация уже идёт."],
      ["bare text", "Не удалось связаться с Orlend. Проверьте сеть и повторите попытку."],
    ] as const;
    for (const [index, [failure, shown]] of failures.entries()) {
      const { page, context, problems } = await workspace({ last_connection_check: { value: null }, check_connection: { failure } });
      await ready(page);
      await poll(() => statusTitle(page)).toBe("Не удалось проверить подключения");
      expect(await text(page, ".status-panel .consent-error")).toBe(shown);
      expect(await page.locator(".status-panel .consent-error").getAttribute("role")).toBe("alert");
      if (index > 0) {
        expect(problems).toEqual([]);
        await context.close();
        continue;
      }
      await harness.shot(page, "workspace-check-failed");
      // Later runs do not check by themselves while the error stands.
      await bridge.emit(page, "sync-overview", { ...OVERVIEW, completedAt: "2026-12-12T11:00:00Z" });
      await settle(page);
      expect(await calls(page, "check_connection")).toBe(1);
      // A sync the user starts, once it ends well, checks again.
      await bridge.answer(page, "check_connection", { value: { supported: true, check: { ...FRESH, checkedAt: "2026-12-12T11:03:00Z" } } });
      await page.getByRole("button", { name: "Синхронизировать сейчас" }).click();
      await poll(() => calls(page, "sync_now")).toBe(1);
      await poll(() => statusTitle(page)).toBe("Синхронизируем навыки и подключения…");
      expect(await calls(page, "check_connection")).toBe(1);
      await bridge.emit(page, "sync-overview", { ...OVERVIEW, completedAt: "2026-12-12T11:02:00Z" });
      await poll(() => calls(page, "check_connection")).toBe(2);
      await poll(() => statusTitle(page)).toBe("Всё работает · 3 приложения");
      await settle(page);
      expect(await calls(page, "check_connection")).toBe(2);
      await context.close();
    }
  });

  it("says the check comes with an update when the client lacks it, and does not ask again", async () => {
    const { page, context } = await workspace({ last_connection_check: { value: null }, check_connection: { value: { supported: false, check: null } } });
    await ready(page);
    await poll(() => statusTitle(page)).toBe("Проверка придёт с обновлением синхронизации");
    expect(await text(page, ".sync-detail")).toBe("Обновление установится само. После него нажмите «Синхронизировать сейчас».");
    await bridge.emit(page, "sync-overview", { ...OVERVIEW, completedAt: "2026-12-12T12:00:00Z" });
    await settle(page);
    expect(await calls(page, "check_connection")).toBe(1);
    await context.close();
  });

  it("reads malformed results as absent parts without failing", async () => {
    const cases: Array<[unknown, unknown, string]> = [
      ["not a check", { supported: true, check: { checkedAt: "2026-12-12T10:05:00Z", apps: "nope" } }, "ИИ-приложения ещё не подключены"],
      [42, null, /* no check, still supported */ "Синхронизировано"],
      [null, { supported: true, check: { checkedAt: "garbage", apps: [null, 7, { provider: "codex", status: "ok", services: "x", projects: {} }] } }, "Проверяем ИИ-приложения…"],
      [{ checkedAt: "2026-12-12T10:05:00Z", apps: [{ provider: 5, status: null, services: [{ service: "agentMemory", status: "failed" }], projects: [{}] }] }, null, "Не всё работает: 1 из 1 приложения"],
    ];
    for (const [stored, answer, title] of cases) {
      const { page, context, problems } = await workspace({
        last_connection_check: { value: stored },
        check_connection: { value: answer },
      });
      await ready(page);
      await poll(() => statusTitle(page)).toContain(title);
      await settle(page);
      expect(await statusTitle(page)).toContain(title);
      expect(problems).toEqual([]);
      await context.close();
    }
  });
});

describe("first steps", () => {
  const steps = (computer: boolean | null, apps: boolean | null, task: boolean | null, memory: boolean | null) => ({ computer, apps, task, memory });

  it("hides a complete checklist and one with an unknown step", async () => {
    for (const firstUse of [
      { steps: steps(true, true, true, true), complete: true, lastUsedProvider: null },
      { steps: steps(true, true, null, false), complete: false, lastUsedProvider: null },
    ]) {
      const { page, context } = await workspace({ get_first_use: { value: firstUse } });
      await ready(page);
      await poll(() => calls(page, "get_first_use")).toBe(1);
      await settle(page);
      expect(await count(page, ".first-use")).toBe(0);
      await context.close();
    }
  });

  it("shows progress, the current step's hint and its link, naming the application in use", async () => {
    const firstUse = { steps: steps(true, true, false, false), complete: false, lastUsedProvider: null };
    const { page, context } = await workspace({ get_first_use: { value: firstUse } });
    await page.locator(".first-use").waitFor();
    expect(await text(page, ".first-use-progress")).toBe("2 из 4");
    expect(await page.locator(".first-use-steps li").evaluateAll((items) => items.map((i) => i.className))).toEqual(["done", "done", "current", ""]);
    expect(await text(page, ".first-use-steps li.done .visually-hidden")).toBe(": готово");
    // No application used yet: the check's applications.
    expect(await text(page, ".first-use-hint")).toBe(
      "Откройте Codex, Claude Code или Cursor в папке проекта и напишите: «Создай в Orlend задачу: проверить, что агент видит задачи».",
    );
    await harness.shot(page, "workspace-first-steps");
    await page.getByRole("button", { name: "Открыть задачи" }).click();
    await poll(() => bridge.calls(page, "open_console_page")).toEqual([{ page: "/work" }]);

    // The application used last wins; the memory step links to memory.
    await bridge.answer(page, "get_first_use", { value: { steps: steps(true, true, true, false), complete: false, lastUsedProvider: "cursor" } });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await poll(() => text(page, ".first-use-progress")).toBe("3 из 4");
    expect(await text(page, ".first-use-hint")).toBe(
      "Попросите агента запомнить решение и одобрите его на сайте — в следующих сеансах агент найдёт его сам.",
    );
    await page.getByRole("button", { name: "Открыть память" }).click();
    await poll(() => bridge.calls(page, "open_console_page")).toEqual([{ page: "/work" }, { page: "/memory" }]);

    // A null answer keeps the last checklist.
    await bridge.answer(page, "get_first_use", { value: null });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await poll(() => calls(page, "get_first_use")).toBe(3);
    expect(await text(page, ".first-use-progress")).toBe("3 из 4");
    await context.close();
  });

  it("names the hint's application from the last use, else the check, else the user's own", async () => {
    const apps = (...ids: string[]) => ({ ...FRESH, apps: ids.map(ok) });
    const cases: Array<[string | null, object | null, string]> = [
      ["cursor", apps("codex"), "Cursor"],
      [null, apps("codex", "claude"), "Codex или Claude Code"],
      [null, apps("codex", "mystery", "codex"), "Codex"],
      ["unknown-app", null, "своё ИИ-приложение"],
    ];
    for (const [lastUsedProvider, check, name] of cases) {
      const { page, context } = await workspace({
        last_connection_check: { value: check },
        check_connection: { hold: true },
        get_first_use: { value: { steps: steps(true, false, false, false), complete: false, lastUsedProvider } },
      });
      await page.locator(".first-use-hint").waitFor();
      expect(await text(page, ".first-use-hint")).toBe(
        `Запустите ${name} на этом компьютере — шаг отметится, когда агент впервые обратится к Orlend.`,
      );
      await context.close();
    }
  });
});

describe("consents and the terminal notice", () => {
  const CONSENTS = [
    { key: "mcp:tracker:0123456789abcdef", kind: "mcp", title: "Трекер задач", detail: "create_issue, close_issue" },
    { key: "skill:deploy:fedcba9876543210", kind: "skill", title: "Выкладка", detail: "scripts/deploy.sh" },
  ];

  it("grants one consent at a time, reports a failed grant, and hides when none is left", async () => {
    const { page, context } = await workspace({ pending_consents: { value: CONSENTS }, grant_consent: { hold: true } });
    const panel = page.locator(".consent-panel");
    await panel.waitFor();
    expect(await text(page, "#consent-title")).toBe("Нужно ваше разрешение");
    expect(await lines(page, ".consent-panel li")).toEqual([
      "Трекер задач\nИнструменты этого сервера будут работать без запроса: create_issue, close_issue\nРазрешить",
      "Выкладка\nНавык с программами: ИИ-приложение сможет их запускать.\nРазрешить",
    ]);
    await panel.getByRole("button", { name: "Разрешить" }).first().click();
    await poll(() => panel.locator("button").allInnerTexts()).toEqual(["Разрешаем…", "Разрешить"]);
    expect(await panel.locator("button:disabled").count()).toBe(2);
    await harness.shot(page, "workspace-consent-granting");
    await bridge.release(page, "grant_consent", { failure: { code: "consent_failed", message: "x" } });
    await poll(() => text(page, ".consent-panel .consent-error")).toBe("Не удалось записать разрешение. Повторите попытку.");
    expect(await panel.locator("li").count()).toBe(2);
    expect(await panel.locator("button:disabled").count()).toBe(0);

    await panel.getByRole("button", { name: "Разрешить" }).last().click();
    await poll(() => count(page, ".consent-panel .consent-error")).toBe(0);
    expect((await bridge.calls(page, "grant_consent")).map((a) => a.key)).toEqual([CONSENTS[0].key, CONSENTS[1].key]);
    await bridge.release(page, "grant_consent", { value: [CONSENTS[0]] });
    await poll(() => panel.locator("li").count()).toBe(1);
    await bridge.answer(page, "grant_consent", { value: [] });
    await panel.getByRole("button", { name: "Разрешить" }).click();
    await poll(() => count(page, ".consent-panel")).toBe(0);
    await context.close();
  });

  it("reads the consents every minute, and hides them when the reading fails", async () => {
    const { page, context } = await workspace({ pending_consents: { value: CONSENTS } }, { clock: true });
    await page.locator(".consent-panel").waitFor();
    await bridge.answer(page, "pending_consents", { failure: { code: "local_state_unavailable", message: "x" } });
    await page.clock.runFor(60_000);
    await poll(() => count(page, ".consent-panel")).toBe(0);
    expect(await calls(page, "pending_consents")).toBe(2);
    await context.close();
  });

  it("shows the terminal notice, hides it at once on «Понятно», and brings it back when the dismissal failed", async () => {
    const { page, context } = await workspace(
      { ended_terminal_connection: { value: "client-terminal-7" }, dismiss_ended_terminal_connection: { failure: { code: "local_state_unavailable", message: "x" } } },
      { clock: true },
    );
    const notice = page.locator(".terminal-notice");
    await notice.waitFor();
    expect(await notice.getAttribute("role")).toBe("status");
    expect(await text(page, "#terminal-notice-title")).toBe("Подключение из терминала отключено");
    expect(await notice.innerText()).not.toContain("client-terminal-7");
    const order = await page.locator(".ready-state > *").evaluateAll((nodes) => nodes.map((n) => n.className));
    expect(order[1]).toBe("consent-panel terminal-notice");
    await harness.shot(page, "workspace-terminal-notice");
    await page.getByRole("button", { name: "Понятно" }).click();
    expect(await notice.count()).toBe(0);
    await poll(() => calls(page, "dismiss_ended_terminal_connection")).toBe(1);
    await page.clock.runFor(60_000);
    await notice.waitFor();
    await context.close();
  });
});

describe("notifications", () => {
  const ITEMS = [
    { id: "a-2", title: "Вас упомянули в задаче", body: "«Починить вход» — Ольга", url: "https://x/work/2", path: "/work/2" },
    { id: "a-1", title: "Задача назначена вам", body: "«Обновить документацию»", url: "https://x/work/1", path: "/work/1" },
  ];

  it("words each permission state, and links to the system settings when denied", async () => {
    const cases: Array<[object, string, boolean]> = [
      [{ ownerKnown: false }, "У этого компьютера не записан владелец. Подключите компьютер заново.", false],
      [{ permission: "suppressed", permitted: false }, "Windows временно приостановила показ уведомлений. Повторим проверку автоматически.", false],
      [{ permission: "unavailable", permitted: false }, "Уведомления недоступны: на рабочем столе не запущена служба уведомлений.", false],
      [{ permission: "undetermined", permitted: false }, "Система ещё не спросила разрешение. Выключите и снова включите настройку.", false],
      [{ permission: "denied", permitted: false }, "Уведомления запрещены в настройках системы. Разрешите их для Orlend.", true],
      [{}, "Покажем, когда вам назначат задачу, упомянут вас или попросят согласовать.", false],
      [{ onThisComputer: false, permission: "denied", permitted: false }, "Назначения, упоминания и запросы согласования — без открытия сайта.", false],
    ];
    const { page, context } = await workspace({ open_notification_settings: { value: null } });
    await page.locator(".ready-settings small").waitFor();
    for (const [patch, sentence, button] of cases) {
      await bridge.emit(page, "notification-settings", { ...SETTINGS, ...patch });
      await poll(() => text(page, ".ready-settings small")).toBe(sentence);
      expect(await count(page, ".setting-action")).toBe(button ? 1 : 0);
      if ((patch as { permission?: string }).permission === "unavailable") {
        await harness.shot(page, "workspace-notifications-unavailable");
      }
      if (button) {
        await harness.shot(page, "workspace-notifications-denied");
        await page.getByRole("button", { name: "Открыть настройки уведомлений" }).click();
        await poll(() => calls(page, "open_notification_settings")).toBe(1);
      }
    }
    await context.close();
  });

  it("lists the waiting items, opens one, and shows a failure under the row", async () => {
    const { page, context } = await workspace({
      get_notification_settings: { value: { ...SETTINGS, recent: ITEMS } },
      open_attention: { value: null },
    });
    const panel = page.locator(".attention-panel");
    await panel.waitFor();
    expect(await text(page, "#attention-title")).toBe("Ждут вас");
    expect(await text(page, ".attention-count")).toBe("2");
    expect(await lines(page, ".attention-panel li")).toEqual([
      "Вас упомянули в задаче\n«Починить вход» — Ольга\nОткрыть",
      "Задача назначена вам\n«Обновить документацию»\nОткрыть",
    ]);
    const order = await page.locator(".ready-state > *").evaluateAll((nodes) => nodes.map((n) => n.className));
    expect(order[1]).toBe("attention-panel");
    await harness.shot(page, "workspace-attention");
    await panel.getByRole("button", { name: "Открыть" }).first().click();
    await poll(() => bridge.calls(page, "open_attention")).toEqual([{ id: "a-2" }]);
    // The native side sends the settings again without the opened item.
    await bridge.emit(page, "notification-settings", { ...SETTINGS, recent: [ITEMS[1]] });
    await poll(() => text(page, ".attention-count")).toBe("1");

    await bridge.answer(page, "open_attention", { failure: { code: "browser_unavailable", message: "Браузер не открылся." } });
    await panel.getByRole("button", { name: "Открыть" }).click();
    await poll(() => text(page, ".ready-settings small")).toBe("Браузер не открылся.");
    await bridge.answer(page, "open_attention", { failure: { code: "x" } });
    await panel.getByRole("button", { name: "Открыть" }).click();
    await poll(() => text(page, ".ready-settings small")).toBe("Не удалось изменить уведомления. Повторите позже.");
    // The last item gone, the panel goes.
    await bridge.emit(page, "notification-settings", { ...SETTINGS, recent: [] });
    await poll(() => count(page, ".attention-panel")).toBe(0);
    await context.close();
  });

  it("toggles once at a time, and after a failed toggle shows the native side's state", async () => {
    const { page, context } = await workspace({ set_notifications_on_this_computer: { hold: true } });
    const input = page.locator(".ready-settings .setting-row").nth(1).locator("input");
    await poll(() => input.isChecked()).toBe(true);
    await input.click({ force: true });
    await poll(() => input.isDisabled()).toBe(true);
    await poll(() => bridge.calls(page, "set_notifications_on_this_computer")).toEqual([{ enabled: false }]);
    await bridge.release(page, "set_notifications_on_this_computer", { value: { ...SETTINGS, onThisComputer: false } });
    await poll(() => input.isChecked()).toBe(false);
    expect(await input.isDisabled()).toBe(false);

    // It fails; the native side still says off, and the row shows the failure.
    await bridge.answer(page, "get_notification_settings", { value: { ...SETTINGS, onThisComputer: false } });
    await input.click({ force: true });
    await bridge.release(page, "set_notifications_on_this_computer", { failure: { code: "notifications_unavailable", message: "Не удалось сохранить." } });
    await poll(() => text(page, ".ready-settings small")).toBe("Не удалось сохранить.");
    await poll(() => calls(page, "get_notification_settings")).toBe(2);
    expect(await input.isChecked()).toBe(false);
    await context.close();
  });

  it("hides the row and the panel while no settings could be read", async () => {
    const { page, context, problems } = await workspace({ get_notification_settings: { failure: { code: "x", message: "y" } } });
    await ready(page);
    await settle(page);
    expect(await page.locator(".ready-settings .setting-row").count()).toBe(1);
    expect(await count(page, ".attention-panel")).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  });
});

describe("lifecycle", () => {
  it("stops every timer, focus handler and subscription when the phase leaves ready, and drops late answers", async () => {
    const { page, context, problems } = await workspace(
      { ended_terminal_connection: { value: "client-terminal-7" }, get_connected_account: { hold: true } },
      { clock: true },
    );
    await ready(page);
    await poll(() => bridge.listeners(page, "notification-settings")).toBe(1);
    await page.clock.runFor(600_000);
    const polled = ["get_sync_overview", "get_first_use", "pending_consents", "ended_terminal_connection"];
    const before = Object.fromEntries(await Promise.all(polled.map(async (c) => [c, await calls(page, c)])));
    expect(before.pending_consents).toBeGreaterThanOrEqual(11);
    expect(before.get_first_use).toBe(2);

    await bridge.emit(page, "authorization-status", { version: 1, phase: "action_required", reason: "credential_access_required", action: "unlock_credentials" });
    await page.getByRole("heading", { name: "Восстановите подключение" }).waitFor();
    await poll(() => bridge.listeners(page, "notification-settings")).toBe(0);
    expect(await bridge.listeners(page, "sync-overview")).toBe(0);
    // An answer for the workspace that is gone changes nothing.
    await bridge.release(page, "get_connected_account", { value: ACCOUNT });
    await page.clock.runFor(1_800_000);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    for (const command of polled) expect(await calls(page, command)).toBe(before[command]);
    expect(await count(page, ".ready-workspace")).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  });
});

describe("sizes, language and dates", () => {
  it("fits the window's sizes with every panel shown, without sideways scrolling", async () => {
    const check = { checkedAt: "2026-12-12T10:05:00Z", status: "failed", apps: [{ ...ok("codex"), status: "failed", reason: "entry_missing", services: [] }, ok("claude")] };
    for (const viewport of [
      { width: 680, height: 520 },
      { width: 780, height: 640 },
      { width: 781, height: 640 },
      { width: 900, height: 640 },
    ]) {
      const { page, context, problems } = await workspace(
        {
          last_connection_check: { value: check },
          ended_terminal_connection: { value: "client-terminal-7" },
          pending_consents: { value: [{ key: "mcp:tracker:0123456789abcdef", kind: "mcp", title: "Трекер задач", detail: "create_issue" }] },
          get_first_use: { value: { steps: { computer: true, apps: false, task: false, memory: false }, complete: false, lastUsedProvider: "codex" } },
          get_notification_settings: { value: { ...SETTINGS, permission: "denied", permitted: false, recent: [{ id: "a", title: "Задача назначена вам", body: "«Обновить документацию»", url: "", path: "" }] } },
        },
        { viewport },
      );
      await page.locator(".consent-panel:not(.terminal-notice)").waitFor();
      await page.locator(".first-use").waitFor();
      expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(viewport.width);
      const stacked = await page.locator(".status-row").evaluate((row) => getComputedStyle(row).flexDirection);
      expect(stacked).toBe(viewport.width <= 780 ? "column" : "row");
      await harness.shot(page, `workspace-${viewport.width}x${viewport.height}`);
      expect(problems).toEqual([]);
      await context.close();
    }
  });

  it("shows every text and date in English with the British region", async () => {
    const { page, context } = await workspace({}, { locale: "en-US", colorScheme: "dark" });
    await ready(page);
    await poll(() => statusTitle(page)).toBe("Everything works · 3 apps");
    expect(await text(page, "#ready-title")).toBe("The computer is connected");
    expect(await text(page, ".status-row .sync-facts")).toMatch(/^Synchronized 12 December (at )?\d{2}:\d{2} · Next synchronization 12 December/);
    expect(await text(page, ".ready-settings small")).toBe(
      "Shown when a task is assigned to you, you are mentioned, or an approval is asked of you.",
    );
    await harness.shot(page, "workspace-english-dark");
    await context.close();
  });
});
