import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { bridge, Harness, type OpenOptions } from "./page";

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const SNAPSHOT = { authorization: null, launchAtLogin: false, nativeRuntime: true };
const AWAITING = {
  version: 1,
  phase: "awaiting_browser",
  requestId: "req-1",
  confirmationCode: "482913",
  reason: null,
  action: null,
};
const REDEEMING = { ...AWAITING, phase: "redeeming", confirmationCode: null };
const READY = { version: 1, phase: "ready", clientId: "client-1", reason: null, action: null };
const CANCELED = { version: 1, phase: "action_required", reason: "authorization_canceled", action: "retry_authorization" };
const LOCKED = { version: 1, phase: "action_required", reason: "credential_access_required", action: "unlock_credentials" };

const text = (page: Page, selector: string) => page.locator(selector).innerText();
const poll = <T>(read: () => Promise<T>) => expect.poll(read, { timeout: 5_000 });
const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });
const alert = (page: Page) => text(page, ".inline-alert p");
// An option is pressed where a person presses it: on its label.
const option = (page: Page, label: string) =>
  page.locator(".provider-option").filter({ hasText: new RegExp(`^${label}$`) }).click();

function opened(authorization: object | null, answers: Record<string, object> = {}, options: OpenOptions = {}) {
  return harness.open({
    ...options,
    mock: { answers: { get_companion_snapshot: { value: { ...SNAPSHOT, authorization } }, ...answers } },
  });
}

describe("enrolment from the form to ready", () => {
  it("validates, trims, sends the choices as given, and follows the phases to the workspace", async () => {
    const { page, context, problems } = await opened(null, { start_authorization: { hold: true } });
    await page.locator(".setup-form").waitFor();
    expect(await text(page, ".panel-heading h2")).toBe("Добавить компьютер");
    expect(await text(page, ".panel-heading p")).toBe("Настройка займёт меньше минуты.");
    const name = page.getByLabel("Название компьютера");
    expect(await name.inputValue()).toBe("Мой компьютер");
    expect(await name.getAttribute("placeholder")).toBe("Например, Рабочий ноутбук");
    expect(await name.getAttribute("maxlength")).toBe("200");
    expect(await name.getAttribute("autocomplete")).toBe("off");
    expect(await text(page, ".provider-grid:not(.scope-grid)")).toBe("Codex\nClaude Code\nKimi\nOpenCode");
    expect(await page.locator(".provider-option.selected").allInnerTexts()).toEqual(["Codex", "Во всех проектах"]);
    expect(await text(page, ".form-hint")).toBe("После подтверждения вы вернётесь в приложение.");
    await harness.shot(page, "enrolment-form");

    // Nothing chosen: the button stays enabled and says what is missing.
    await option(page, "Codex");
    expect(await page.locator(".provider-option.selected").count()).toBe(1);
    await button(page, "Подключить через браузер").click();
    await poll(() => alert(page)).toBe("Выберите хотя бы одно ИИ-приложение.");

    // A name of spaces only is refused before anything is sent.
    await option(page, "Kimi");
    await option(page, "Codex");
    await name.fill("   ");
    await button(page, "Подключить через браузер").click();
    await poll(() => alert(page)).toBe("Укажите понятное имя компьютера.");
    expect(await bridge.calls(page, "start_authorization")).toEqual([]);

    // The scope changes the hint at once.
    await option(page, "Только в выбранных");
    expect(await text(page, ".form-hint")).toBe("Проекты отметите в карточке компьютера после подключения.");
    expect(await page.locator('input[name="activationScope"]:checked').getAttribute("value")).toBe("selected_projects");
    expect(await page.getByRole("radiogroup", { name: "Где работает Orlend" }).count()).toBe(1);

    await name.fill("  Рабочий ноутбук  ");
    await button(page, "Подключить через браузер").click();
    await poll(() => bridge.calls(page, "start_authorization")).toHaveLength(1);
    expect(await page.locator(".inline-alert").count()).toBe(0);
    const busyButton = page.locator(".setup-form .primary-button");
    expect(await busyButton.innerText()).toBe("Создаём защищённый запрос");
    expect(await busyButton.isDisabled()).toBe(true);
    expect(await busyButton.locator(".spin").count()).toBe(1);
    await harness.shot(page, "enrolment-form-busy");
    expect(await bridge.calls(page, "start_authorization")).toEqual([
      { input: { displayName: "Рабочий ноутбук", providers: ["kimi", "codex"], activationScope: "selected_projects" } },
    ]);
    // The field keeps the text as typed.
    expect(await name.inputValue()).toBe("  Рабочий ноутбук  ");

    await bridge.release(page, "start_authorization", { value: { status: AWAITING, browserOpened: false } });
    await page.locator(".confirmation-code").waitFor();
    expect(await text(page, ".center-state h2")).toBe("Подтвердите компьютер в браузере");
    expect(await text(page, ".confirmation-code")).toBe("482 913");
    expect(await page.getByRole("status", { name: "Код подтверждения" }).count()).toBe(1);
    expect(await text(page, ".confirmation-note")).toBe(
      "Никому не сообщайте код: он подтверждает подключение именно этого компьютера.",
    );
    expect(await alert(page)).toBe("Браузер не открылся автоматически. Нажмите «Открыть браузер».");
    expect(await page.locator('.center-state .mascot[data-state="working"]').count()).toBe(1);
    await harness.shot(page, "enrolment-awaiting-no-browser");

    await bridge.answer(page, "open_authorization_page", { value: null });
    await button(page, "Открыть браузер").click();
    await poll(() => bridge.calls(page, "open_authorization_page")).toHaveLength(1);
    await poll(() => page.locator(".inline-alert").count()).toBe(0);

    await bridge.emit(page, "authorization-status", REDEEMING);
    await page.getByRole("heading", { name: "Завершаем защищённое подключение" }).waitFor();
    expect(await page.locator(".center-state button").count()).toBe(0);
    expect(await text(page, ".center-state p")).toBe(
      "Проверяем ответ и сохраняем доступ в системном хранилище. Повторять действие не нужно.",
    );
    await harness.shot(page, "enrolment-redeeming");

    // Enrolment turned start at login on natively: the workspace shows it on.
    const startAtLogin = page.getByRole("checkbox", { name: "Запускать при входе" });
    expect(await startAtLogin.isChecked()).toBe(false);
    await bridge.answer(page, "get_companion_snapshot", { value: { ...SNAPSHOT, authorization: READY, launchAtLogin: true } });
    await bridge.emit(page, "authorization-status", READY);
    await page.locator(".connected-account").waitFor();
    await poll(() => startAtLogin.isChecked()).toBe(true);
    expect(await page.locator(".setup-form, .center-state").count()).toBe(0);
    expect(problems.filter((p) => !p.includes("not found"))).toEqual([]);
    await context.close();
  });

  it("shows a failed start's message as written and stays on the form", async () => {
    const failure = { code: "service_unavailable", message: "Сервис недоступен <b>503</b>" };
    const { page, context } = await opened(null, { start_authorization: { failure } });
    await button(page, "Подключить через браузер").click();
    await poll(() => alert(page)).toBe(failure.message);
    expect(await page.locator(".setup-form .primary-button").isEnabled()).toBe(true);
    await context.close();
  });
});

describe("a browser that does not open", () => {
  const UPDATE = { rid: 3, currentVersion: "0.7.1", version: "0.8.0", date: null, body: null };
  // Top and bottom of an element at the top of the page, in the viewport.
  const span = (page: Page, selector: string) =>
    page.locator(selector).evaluate((node) => {
      const box = node.getBoundingClientRect();
      return [Math.round(box.top), Math.round(box.bottom)];
    });

  it("says so above the fold while the code shows, in the default window, and not after", async () => {
    const height = 640;
    const { page, context, problems } = await opened(
      null,
      {
        start_authorization: { value: { status: AWAITING, browserOpened: false } },
        "plugin:updater|check": { value: UPDATE },
      },
      { viewport: { width: 900, height } },
    );
    // The update banner takes its room at the top as well.
    await page.locator(".update-notice").waitFor();
    await button(page, "Подключить через браузер").click();
    await page.locator(".confirmation-code").waitFor();
    await page.evaluate(() => window.scrollTo(0, 0));
    expect(await alert(page)).toBe("Браузер не открылся автоматически. Нажмите «Открыть браузер».");
    expect(await page.locator(".inline-alert").count()).toBe(1);
    const [top, bottom] = await span(page, ".inline-alert");
    expect(top).toBeGreaterThanOrEqual(0);
    expect(bottom).toBeLessThanOrEqual(height);
    // It stands before the code, whose text it corrects.
    expect(bottom).toBeLessThan((await span(page, ".confirmation-code"))[0]);
    await harness.shot(page, "enrolment-awaiting-no-browser-900x640");

    // Approved in a browser opened by hand: the message goes with the phase.
    await bridge.emit(page, "authorization-status", REDEEMING);
    await page.getByRole("heading", { name: "Завершаем защищённое подключение" }).waitFor();
    expect(await page.locator(".inline-alert").count()).toBe(0);
    await bridge.emit(page, "authorization-status", AWAITING);
    await page.locator(".confirmation-code").waitFor();
    expect(await page.locator(".inline-alert").count()).toBe(0);
    await context.close();

    // Straight to ready: the workspace shows no message about a button it lacks.
    const second = await opened(null, { start_authorization: { value: { status: AWAITING, browserOpened: false } } });
    await button(second.page, "Подключить через браузер").click();
    await second.page.locator(".confirmation-code").waitFor();
    expect(await second.page.locator(".inline-alert").count()).toBe(1);
    await bridge.emit(second.page, "authorization-status", READY);
    await second.page.locator(".connected-account").waitFor();
    expect(await second.page.locator(".inline-alert").count()).toBe(0);
    expect([...problems, ...second.problems].filter((p) => !p.includes("not found"))).toEqual([]);
    await second.context.close();
  });
  for (const scheme of ["light", "dark"] as const) {
    it(`keeps the message in view and inside the panel at every size, ${scheme}`, async () => {
      for (const viewport of [
        { width: 680, height: 520 },
        { width: 780, height: 640 },
        { width: 781, height: 640 },
        { width: 900, height: 640 },
      ]) {
        const { page, context, problems } = await opened(
          null,
          { start_authorization: { value: { status: AWAITING, browserOpened: false } } },
          { viewport, colorScheme: scheme, locale: scheme === "light" ? "en-GB" : "ru-RU" },
        );
        await page.locator(".setup-form .primary-button").click();
        await page.locator(".confirmation-code").waitFor();
        await page.evaluate(() => document.fonts.ready);
        await page.evaluate(() => window.scrollTo(0, 0));
        const [top, bottom] = await span(page, ".inline-alert");
        expect(top, `${viewport.width}`).toBeGreaterThanOrEqual(0);
        expect(bottom, `${viewport.width}`).toBeLessThanOrEqual(viewport.height);
        const inside = await page.locator(".primary-panel").evaluate((panel) => {
          const box = panel.getBoundingClientRect();
          const alert = panel.querySelector(".inline-alert")!.getBoundingClientRect();
          return alert.left >= box.left && alert.right <= box.right;
        });
        expect(inside, `${viewport.width}`).toBe(true);
        await harness.shot(page, `enrolment-no-browser-${viewport.width}x${viewport.height}-${scheme}`, false);
        expect(problems).toEqual([]);
        await context.close();
      }
    }, 60_000);
  }
});

describe("cancel and start again", () => {
  it("keeps «Открыть браузер» working while a cancel runs, then starts again with the same values", async () => {
    const { page, context } = await opened(AWAITING, {
      cancel_authorization: { hold: true },
      open_authorization_page: { failure: { code: "browser_unavailable", message: "Браузер не найден" } },
      start_authorization: { value: { status: AWAITING, browserOpened: true } },
    });
    await button(page, "Отменить").click();
    await poll(() => button(page, "Отменить").isDisabled()).toBe(true);
    expect(await button(page, "Открыть браузер").isEnabled()).toBe(true);
    await button(page, "Открыть браузер").click();
    await poll(() => alert(page)).toBe("Браузер не найден");
    await harness.shot(page, "enrolment-cancelling");

    await bridge.release(page, "cancel_authorization", { value: CANCELED });
    await page.getByRole("heading", { name: "Подключение отменено" }).waitFor();
    expect(await page.locator('.center-state .mascot[data-state="error"]').count()).toBe(1);
    await button(page, "Начать заново").click();
    await page.locator(".confirmation-code").waitFor();
    expect(await bridge.calls(page, "start_authorization")).toEqual([
      { input: { displayName: "Мой компьютер", providers: ["codex"], activationScope: "all_projects" } },
    ]);
    await context.close();
  });
});

describe("the action-required view", () => {
  const reasons: Array<[string | null, string, string]> = [
    ["authorization_canceled", "Подключение отменено", "Запустите подключение заново, когда будете готовы продолжить в браузере."],
    ["authorization_denied", "Доступ не подтверждён", "Компьютер не был добавлен. Повторите попытку и подтвердите компьютер в браузере."],
    ["authorization_expired", "Время подтверждения истекло", "Одноразовый запрос больше не действует. Создайте новый — старый использовать нельзя."],
    ["callback_invalid", "Ответ браузера не распознан", "Для безопасности этот запрос закрыт. Начните подключение заново."],
    ["callback_state_mismatch", "Проверка безопасности не пройдена", "Ответ относится не к этому запросу. Данные не сохранены; начните заново."],
    ["credential_access_denied", "Доступ к подключению не разрешён", "Ничего не изменено. Orlend не будет повторять запрос автоматически — откройте системное окно снова, когда будете готовы."],
    ["duplicate_callback", "Получен повторный ответ", "Чтобы не использовать результат дважды, подключение остановлено. Запустите новый запрос."],
    ["redemption_failed", "Не удалось завершить подключение", "Сервис отклонил одноразовый код. Создайте новый запрос и повторите подтверждение."],
    ["redemption_result_lost", "Результат подключения не сохранён", "Нельзя безопасно повторить последний шаг. Запустите новое подключение."],
    ["reason_from_a_newer_service", "Подключение остановлено", "Запустите подключение заново. (код reason_from_a_newer_service)"],
  ];

  it("titles every reason, gives an unknown one the general text, and starts again", async () => {
    const { page, context, problems } = await opened(CANCELED);
    await page.getByRole("heading", { name: "Подключение отменено" }).waitFor();
    for (const [reason, title, body] of reasons) {
      await bridge.emit(page, "authorization-status", { ...CANCELED, reason });
      await poll(() => text(page, ".center-state h2")).toBe(title);
      expect(await text(page, ".center-state p")).toBe(body);
      expect(await page.locator(".center-state .primary-button").innerText()).toBe("Начать заново");
    }
    await harness.shot(page, "enrolment-action-unknown-reason");
    expect(problems).toEqual([]);
    await context.close();
  });

  it("unlocks with «Продолжить в системе», busy while it runs, and reaches ready", async () => {
    const { page, context } = await opened(LOCKED, { unlock_credentials: { hold: true } });
    await page.getByRole("heading", { name: "Разрешите доступ к подключению" }).waitFor();
    expect(await text(page, ".intro h1")).toBe("Восстановите подключение");
    await harness.shot(page, "enrolment-unlock");
    await button(page, "Продолжить в системе").click();
    const primary = page.locator(".center-state .primary-button");
    await poll(() => primary.innerText()).toBe("Открываем…");
    expect(await primary.isDisabled()).toBe(true);
    expect(await bridge.calls(page, "start_authorization")).toEqual([]);

    // Refused again: the view stays, the button is back.
    await bridge.release(page, "unlock_credentials", { value: { ...LOCKED, reason: "credential_access_denied" } });
    await page.getByRole("heading", { name: "Доступ к подключению не разрешён" }).waitFor();
    await bridge.answer(page, "unlock_credentials", { value: READY });
    await button(page, "Продолжить в системе").click();
    await page.locator(".connected-account").waitFor();
    expect(await bridge.calls(page, "unlock_credentials")).toHaveLength(2);
    await context.close();
  });
});

describe("disconnecting", () => {
  const UNANSWERED =
    "Компьютер отключён. Сервис сейчас не отвечает: приложение само сообщит ему об отключении, когда появится связь.";
  const PARTLY =
    "Часть добавленного в ИИ-приложения убрать не удалось: эти подключения уже не работают и заменятся при следующем подключении.";

  async function confirm(page: Page) {
    await button(page, "Отключить этот компьютер").click();
    await page.getByRole("alertdialog", { name: "Отключить этот компьютер?" }).waitFor();
  }

  it("shows a failure inside the confirmation, closes on «Отмена», and is disabled outside the shell", async () => {
    const { page, context } = await opened(READY, {
      disconnect_computer: { failure: { code: "x", message: "" } },
      open_console_page: { failure: { code: "x", message: "не открылось" } },
    });
    await page.locator(".connected-account").waitFor();
    await button(page, "Подробнее на сайте").click();
    await poll(() => bridge.calls(page, "open_console_page")).toEqual([{ page: "/start" }]);
    expect(await page.locator(".inline-alert").count()).toBe(0);

    await confirm(page);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Отмена");
    await button(page, "Отключить").click();
    await poll(() => text(page, ".connected-account-failure")).toBe("Не удалось отключить компьютер. Повторите попытку.");
    expect(await page.locator(".inline-alert").count()).toBe(0);
    expect(await button(page, "Отключить").isEnabled()).toBe(true);
    await harness.shot(page, "disconnect-failed");
    await button(page, "Отмена").click();
    await page.locator(".connected-account-links").waitFor();
    // The focus went into the confirmation and comes back to its link.
    await poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("Отключить этот компьютер");
    await confirm(page);
    expect(await page.locator(".connected-account-failure").count()).toBe(0);
    await context.close();

    const outside = await harness.open({
      mock: { answers: { get_companion_snapshot: { value: { ...SNAPSHOT, authorization: READY, nativeRuntime: false } } } },
    });
    await outside.page.locator(".connected-account").waitFor();
    expect(await button(outside.page, "Отключить этот компьютер").isDisabled()).toBe(true);
    await outside.context.close();
  });

  const outcomes: Array<[boolean, boolean, string | null]> = [
    [false, true, null],
    [true, true, UNANSWERED],
    [true, false, `${UNANSWERED} ${PARTLY}`],
    [false, false, `Компьютер отключён. ${PARTLY}`],
  ];
  for (const [revocationPending, localAccessRemoved, message] of outcomes) {
    it(`pending ${revocationPending}, removed ${localAccessRemoved}: the setup form follows with its text`, async () => {
      const { page, context } = await opened(READY, { disconnect_computer: { hold: true } });
      await confirm(page);
      await button(page, "Отключить").click();
      await poll(() => button(page, "Отключаем…").isDisabled()).toBe(true);
      expect(await button(page, "Отмена").isDisabled()).toBe(true);
      await bridge.answer(page, "get_companion_snapshot", { value: SNAPSHOT });
      await bridge.release(page, "disconnect_computer", { value: { revocationPending, localAccessRemoved } });
      await page.locator(".setup-form").waitFor();
      if (message === null) {
        expect(await page.locator(".inline-alert").count()).toBe(0);
      } else {
        expect(await alert(page)).toBe(message);
        await harness.shot(page, `disconnect-outcome-${revocationPending}-${localAccessRemoved}`);
      }
      expect(await bridge.calls(page, "get_companion_snapshot")).toHaveLength(2);
      await context.close();
    });
  }

  it("returns to enrolment when the snapshot cannot be read after the disconnect", async () => {
    const { page, context } = await opened(READY, {
      disconnect_computer: { value: { revocationPending: false, localAccessRemoved: true } },
    });
    await confirm(page);
    await bridge.answer(page, "get_companion_snapshot", { failure: { code: "local_state_unavailable", message: "нет" } });
    await button(page, "Отключить").click();
    await page.locator(".setup-form").waitFor();
    expect(await page.getByText("Отключаем…").count()).toBe(0);
    await context.close();
  });
});

describe("the enrolment views' layout", () => {
  const views: Array<[string, object | null]> = [
    ["form", null],
    ["awaiting", AWAITING],
    ["redeeming", REDEEMING],
    ["action", LOCKED],
  ];
  const sizes = [
    { width: 680, height: 520 },
    { width: 780, height: 640 },
    { width: 781, height: 640 },
    { width: 900, height: 640 },
  ];
  for (const scheme of ["dark", "light"] as const) {
    it(`fits every view at every size, ${scheme}`, async () => {
      for (const viewport of sizes) {
        for (const [name, status] of views) {
          const { page, context, problems } = await opened(
            status,
            {},
            { viewport, colorScheme: scheme, locale: scheme === "light" ? "en-GB" : "ru-RU" },
          );
          await page.locator(".setup-form, .center-state h2").first().waitFor();
          await page.evaluate(() => document.fonts.ready);
          expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(viewport.width);
          // No control is wider than its panel, and no text is cut off.
          const overflow = await page.locator(".primary-panel").evaluate((panel) => {
            const box = panel.getBoundingClientRect();
            return [...panel.querySelectorAll("button, input, output, label, h2, p")]
              .filter((el) => {
                const r = el.getBoundingClientRect();
                const clipped = el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow !== "visible";
                return r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5 || clipped);
              })
              .map((el) => el.outerHTML.slice(0, 80));
          });
          expect(overflow).toEqual([]);
          await harness.shot(page, `enrolment-${name}-${viewport.width}x${viewport.height}-${scheme}`);
          expect(problems).toEqual([]);
          await context.close();
        }
      }
    }, 120_000);
  }

  it("runs no animation frames under reduced motion while awaiting the browser", async () => {
    const { page, context } = await opened(AWAITING, {}, { reducedMotion: "reduce" });
    await page.locator(".confirmation-code").waitFor();
    const frames = await page.evaluate(async () => {
      let count = 0;
      const original = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => {
        count += 1;
        return original(callback);
      };
      await new Promise((resolve) => setTimeout(resolve, 600));
      return count;
    });
    expect(frames).toBe(0);
    await context.close();
  });
});
