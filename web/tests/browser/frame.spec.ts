import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { bridge, Harness } from "./page";

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const READY = { version: 1, phase: "ready", clientId: "client-1", reason: null, action: null };
const SNAPSHOT = { authorization: null, launchAtLogin: false, nativeRuntime: true };
const OVERVIEW = {
  installed: true,
  state: "succeeded",
  completedAt: "2026-12-12T10:00:00Z",
  stage: null,
  reason: null,
  owner: "companion",
  lastSuccessAt: null,
  nextRunAt: null,
};
const UPDATE = { rid: 3, currentVersion: "0.7.1", version: "0.8.0", date: null, body: null };

const text = (page: Page, selector: string) => page.locator(selector).innerText();
const poll = <T>(read: () => Promise<T>) => expect.poll(read, { timeout: 5_000 });

describe("the page outside the shell", () => {
  it("offers the setup form, refuses to connect, and checks for updates without a call", async () => {
    const { page, context, problems } = await harness.open({ mock: null });
    await page.getByRole("button", { name: "Подключить через браузер" }).waitFor();
    expect(await text(page, ".version-text")).toBe(`Версия ${__APP_VERSION__}`);
    expect(await page.locator(".setting-row input").isDisabled()).toBe(true);
    await harness.shot(page, "outside-shell");

    await page.getByRole("button", { name: "Подключить через браузер" }).click();
    await poll(() => text(page, ".inline-alert")).toBe("Подключение доступно только в установленном приложении Orlend.");
    await page.getByRole("button", { name: "Закрыть сообщение" }).click();
    await poll(() => page.locator(".inline-alert").count()).toBe(0);

    await page.locator(".version-button").click();
    await poll(() => text(page, ".version-status")).toBe("Установлена последняя версия");
    expect(problems).toEqual([]);
    await context.close();
  });
});

describe("the page inside the shell", () => {
  it("shows the loading state beside the intro and the side rail until the snapshot answers", async () => {
    const { page, context, problems } = await harness.open({
      mock: { answers: { get_companion_snapshot: { hold: true } } },
    });
    await page.getByText("Проверяем подключение").waitFor();
    expect(await page.locator(".primary-panel").innerText()).toContain("Это займёт несколько секунд.");
    expect(await text(page, ".intro h1")).toBe("Подключите этот компьютер");
    expect(await text(page, ".side-rail h2")).toBe("Что изменится на компьютере");
    await harness.shot(page, "loading");
    await bridge.release(page, "get_companion_snapshot", { value: SNAPSHOT });
    await page.locator(".setup-form").waitFor();
    expect(await page.getByText("Проверяем подключение").count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  });

  it("shows a failed snapshot's message as text and falls back to the setup form", async () => {
    const message = '<img src=x onerror="window.__ran=1">Хранилище недоступно $& {0}';
    const { page, context } = await harness.open({
      mock: { answers: { get_companion_snapshot: { failure: { code: "local_state_unavailable", message } } } },
    });
    await page.locator(".inline-alert").waitFor();
    expect(await text(page, ".inline-alert p")).toBe(message);
    expect(await page.locator(".inline-alert img").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __ran?: number }).__ran ?? null)).toBeNull();
    await page.locator(".setup-form").waitFor();
    await context.close();
  });

  it("shows the general text for a failure without a message, in the chosen language", async () => {
    const { page, context } = await harness.open({
      locale: "en-US",
      mock: { answers: { get_companion_snapshot: { failure: "socket closed" } } },
    });
    await poll(() => text(page, ".inline-alert p")).toBe("Orlend could not be reached. Check the network and try again.");
    await context.close();
  });

  it("renders an action-required status whose reason it does not know, or lacks", async () => {
    for (const reason of ["brand_new_reason", null]) {
      const status = { version: 1, phase: "action_required", reason, action: "retry_authorization" };
      const { page, context, problems } = await harness.open({
        mock: { answers: { get_companion_snapshot: { value: { ...SNAPSHOT, authorization: status } } } },
      });
      await poll(() => text(page, ".center-state h2")).toBe("Подключение остановлено");
      expect(await page.getByRole("button", { name: "Начать заново" }).isEnabled()).toBe(true);
      expect(problems).toEqual([]);
      await context.close();
    }
  });

  it("takes the update banner from available through installing to failed and back", async () => {
    const { page, context } = await harness.open({
      mock: {
        answers: {
          get_companion_snapshot: { value: SNAPSHOT },
          "plugin:updater|check": { value: UPDATE },
          "plugin:updater|download_and_install": { hold: true },
          "plugin:process|restart": { value: null },
        },
      },
    });
    const banner = page.locator(".update-notice");
    await banner.waitFor();
    expect(await banner.innerText()).toContain("Доступно обновление");
    expect(await banner.innerText()).toContain("Версия 0.8.0");
    await harness.shot(page, "update-available");

    await banner.getByRole("button", { name: "Установить" }).click();
    await poll(() => banner.innerText()).toContain("Устанавливаем обновление…");
    expect(await banner.getByRole("button").isDisabled()).toBe(true);
    await bridge.release(page, "plugin:updater|download_and_install", { failure: "signature mismatch" });
    await poll(() => banner.getAttribute("class")).toBe("update-notice update-failed");
    expect(await banner.innerText()).toContain("Не удалось установить обновление");
    expect(await banner.innerText()).toContain("Версия 0.8.0");
    await harness.shot(page, "update-failed");

    await banner.getByRole("button", { name: "Повторить" }).click();
    await poll(() => banner.innerText()).toContain("Устанавливаем обновление…");
    await bridge.release(page, "plugin:updater|download_and_install", { value: null });
    await poll(() => bridge.calls(page, "plugin:process|restart")).toEqual([{}]);
    expect(await bridge.calls(page, "plugin:updater|download_and_install")).toEqual([{ rid: 3 }, { rid: 3 }]);
    await context.close();
  });

  it("starts one footer check for a double press, and reports its answer", async () => {
    const { page, context } = await harness.open({
      mock: { answers: { get_companion_snapshot: { value: SNAPSHOT } } },
    });
    await poll(() => bridge.calls(page, "plugin:updater|check")).toHaveLength(1);
    await bridge.answer(page, "plugin:updater|check", { hold: true });
    await page.locator(".version-button").dblclick();
    await poll(() => text(page, ".version-status")).toBe("Проверяем обновления…");
    expect(await page.locator(".version-button").isDisabled()).toBe(true);
    await bridge.release(page, "plugin:updater|check", { value: UPDATE });
    await poll(() => text(page, ".version-status")).toBe("Есть обновление — нажмите «Установить» вверху окна");
    expect(await bridge.calls(page, "plugin:updater|check")).toHaveLength(2);
    expect(await page.locator(".update-notice").count()).toBe(1);
    await context.close();
  });

  it("switches the language at once, keeps the typed name, and remembers the choice", async () => {
    const { page, context } = await harness.open({
      mock: { answers: { get_companion_snapshot: { value: SNAPSHOT } } },
    });
    const name = page.getByLabel("Название компьютера");
    await name.fill("Ноутбук Ани");
    const english = page.getByRole("button", { name: "En" });
    expect(await english.getAttribute("aria-pressed")).toBe("false");
    await english.click();
    await page.getByRole("heading", { name: "Connect this computer" }).waitFor();
    expect(await page.getByLabel("Computer name").inputValue()).toBe("Ноутбук Ани");
    expect(await text(page, ".version-text")).toBe(`Version ${__APP_VERSION__}`);
    expect(await page.getByRole("group", { name: "Language" }).count()).toBe(1);
    expect(await english.getAttribute("class")).toBe("language-option active");
    expect(await page.evaluate(() => localStorage.getItem("orlend-locale"))).toBe("en");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("ru");
    await harness.shot(page, "english");

    await page.reload();
    await page.getByRole("heading", { name: "Connect this computer" }).waitFor();
    // The name offered at start follows the language at start.
    expect(await page.getByLabel("Computer name").inputValue()).toBe("My computer");
    await context.close();
  });

  it("starts in English on a system that is not Russian, unless Russian was chosen", async () => {
    const first = await harness.open({ locale: "uk-UA", mock: { answers: { get_companion_snapshot: { value: SNAPSHOT } } } });
    await first.page.getByRole("heading", { name: "Connect this computer" }).waitFor();
    await first.context.close();
    const second = await harness.open({
      locale: "en-US",
      storage: { "orlend-locale": "ru" },
      mock: { answers: { get_companion_snapshot: { value: SNAPSHOT } } },
    });
    await second.page.getByRole("heading", { name: "Подключите этот компьютер" }).waitFor();
    await second.context.close();
  });

  it("refreshes the overview while ready, and stops when the phase leaves ready", async () => {
    const { page, context } = await harness.open({
      clock: true,
      mock: {
        answers: {
          get_companion_snapshot: { value: { ...SNAPSHOT, authorization: READY } },
          get_sync_overview: { value: OVERVIEW },
        },
      },
    });
    await page.getByRole("heading", { name: "Компьютер подключён" }).waitFor();
    await poll(() => bridge.calls(page, "get_sync_overview")).toHaveLength(1);
    await poll(() => bridge.listeners(page, "sync-overview")).toBe(1);
    await harness.shot(page, "ready");

    await page.clock.runFor(60_000);
    await poll(() => bridge.calls(page, "get_sync_overview")).toHaveLength(2);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await poll(() => bridge.calls(page, "get_sync_overview")).toHaveLength(3);
    // A failed refresh changes nothing.
    await bridge.answer(page, "get_sync_overview", { failure: { code: "x", message: "не видно" } });
    await page.clock.runFor(60_000);
    await poll(() => bridge.calls(page, "get_sync_overview")).toHaveLength(4);
    expect(await page.locator(".inline-alert").count()).toBe(0);

    await bridge.emit(page, "authorization-status", {
      version: 1,
      phase: "action_required",
      reason: "credential_access_required",
      action: "unlock_credentials",
    });
    await page.getByRole("heading", { name: "Восстановите подключение" }).waitFor();
    await poll(() => bridge.listeners(page, "sync-overview")).toBe(0);
    await page.clock.runFor(180_000);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    expect(await bridge.calls(page, "get_sync_overview")).toHaveLength(4);
    expect(await page.getByRole("button", { name: "Продолжить в системе" }).count()).toBe(1);
    await context.close();
  });

  it("starts a re-enrolled computer without the previous enrolment's overview", async () => {
    const FAILED = { ...OVERVIEW, state: "failed", stage: "companion", reason: "install_failed" };
    const { page, context } = await harness.open({
      mock: {
        answers: {
          get_companion_snapshot: { value: { ...SNAPSHOT, authorization: READY } },
          get_sync_overview: { value: FAILED },
        },
      },
    });
    const panel = page.locator(".status-panel");
    const mascot = page.locator(".ready-head .mascot");
    await poll(() => panel.count()).toBe(1);
    expect(await mascot.getAttribute("data-state")).toBe("error");

    // Disconnected elsewhere, then enrolled again; the first read waits.
    await bridge.emit(page, "authorization-status", {
      version: 1, phase: "action_required", reason: "authorization_canceled", action: "retry_authorization",
    });
    await page.getByRole("heading", { name: "Подключение отменено" }).waitFor();
    await bridge.answer(page, "get_sync_overview", { hold: true });
    await bridge.emit(page, "authorization-status", { ...READY, clientId: "client-2" });
    await page.getByRole("heading", { name: "Компьютер подключён" }).waitFor();
    await poll(() => bridge.calls(page, "get_sync_overview")).toHaveLength(2);
    expect(await panel.count()).toBe(0);
    expect(await mascot.getAttribute("data-state")).toBe("idle");
    // A first read that fails leaves nothing to show either.
    await bridge.release(page, "get_sync_overview", { failure: { code: "x", message: "не видно" } });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await poll(() => bridge.calls(page, "get_sync_overview")).toHaveLength(3);
    expect(await panel.count()).toBe(0);
    expect(await mascot.getAttribute("data-state")).toBe("idle");
    await context.close();
  });

  it("renders at the window's sizes without a problem", async () => {
    for (const viewport of [
      { width: 680, height: 520 },
      { width: 780, height: 600 },
      { width: 781, height: 600 },
    ]) {
      const { page, context, problems } = await harness.open({
        viewport,
        mock: { answers: { get_companion_snapshot: { value: SNAPSHOT } } },
      });
      await page.locator(".setup-form").waitFor();
      await harness.shot(page, `setup-${viewport.width}x${viewport.height}`);
      expect(problems).toEqual([]);
      await context.close();
    }
  });
});
