import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { restPose } from "../../src/mascot/geometry";
import { Harness } from "./page";

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const SNAPSHOT = { authorization: null, launchAtLogin: false, nativeRuntime: true };
const AWAITING = { version: 1, phase: "awaiting_browser", confirmationCode: "482913", reason: null, action: null };
const ERROR = { version: 1, phase: "action_required", reason: "authorization_canceled", action: "retry_authorization" };
const answers = (authorization: object | null) => ({
  mock: { answers: { get_companion_snapshot: { value: { ...SNAPSHOT, authorization } } } },
});

const poll = <T>(read: () => Promise<T>) => expect.poll(read, { timeout: 5_000 });
const focused = (page: Page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    return { label: active?.getAttribute("aria-label") ?? active?.textContent ?? "", inSheet: !!active?.closest(".sheet") };
  });
const columns = (page: Page) =>
  page.locator(".content-grid").evaluate((grid) => getComputedStyle(grid).gridTemplateColumns.split(" ").length);
const transform = (page: Page) => page.locator(".mascot-body").evaluate((body) => (body as HTMLElement).style.transform);
const OPEN = "Подробно: что добавится, что уходит на сервер и как всё убрать";

const READY = { version: 1, phase: "ready", clientId: "client-1", reason: null, action: null };
const DONE = "2026-12-12T10:00:00Z";
const WORKSPACE = {
  mock: {
    answers: {
      get_companion_snapshot: { value: { authorization: READY, launchAtLogin: true, nativeRuntime: true } },
      get_sync_overview: {
        value: {
          installed: true, scheduled: true, state: "succeeded", startedAt: DONE, completedAt: DONE, stage: null,
          reason: null, owner: "companion", runtimeId: "rt-1", lastSuccessAt: DONE, nextRunAt: "2026-12-12T11:00:00Z",
        },
      },
      last_connection_check: { value: null },
      get_connected_account: { value: { organizationName: "Acme", ownerName: "Анна", computerName: "Рабочий ноутбук" } },
      get_first_use: { value: null },
      pending_consents: { value: [] },
      ended_terminal_connection: { value: null },
      get_notification_settings: {
        value: { onThisComputer: true, enabled: true, ownerKnown: true, permitted: true, permission: "allowed", recent: [] },
      },
    },
  },
};

// The declarations of the breakpoints (rules on the window's layout tokens,
// and any width or height media query) that apply now but do not take
// effect: on some element they select, a base rule wins over all of them.
// What each declaration gives when it outranks every rule comes from a probe
// sheet with priority (the probed element without transitions meanwhile,
// which would show the old value). A breakpoint rule may override another
// one, as the centred state's panel height does.
const losingBreakpointRules = (page: Page) =>
  page.evaluate(() => {
    const still = new CSSStyleSheet();
    still.replaceSync("[data-probe] { transition: none !important; }");
    const forced = new CSSStyleSheet();
    const pageSheets = document.adoptedStyleSheets;
    document.adoptedStyleSheets = [...pageSheets, still, forced];
    const declared = new Map<Element, Map<string, { values: Set<string>; rules: string[] }>>();
    const visit = (rules: CSSRuleList, condition: string | null) => {
      for (const rule of rules) {
        if (rule instanceof CSSImportRule && rule.styleSheet) visit(rule.styleSheet.cssRules, condition);
        else if (rule instanceof CSSMediaRule) {
          const breakpoint = /width|height/.test(rule.media.mediaText);
          if (breakpoint && matchMedia(rule.media.mediaText).matches) visit(rule.cssRules, rule.media.mediaText);
        } else if (rule instanceof CSSStyleRule && (condition || rule.selectorText.includes("[data-layout"))) {
          for (const element of document.querySelectorAll(rule.selectorText)) {
            const properties = declared.get(element) ?? new Map();
            declared.set(element, properties);
            element.setAttribute("data-probe", "");
            for (const property of rule.style) {
              const value = rule.style.getPropertyValue(property);
              forced.replaceSync(`[data-probe] { ${property}: ${value} !important; }`);
              const entry = properties.get(property) ?? { values: new Set<string>(), rules: [] };
              properties.set(property, entry);
              entry.values.add(getComputedStyle(element).getPropertyValue(property));
              const declaration = `${rule.selectorText} { ${property}: ${value} }`;
              entry.rules.push(condition ? `@media ${condition} { ${declaration} }` : declaration);
              forced.replaceSync("");
              // Back to the page's own value before transitions return.
              getComputedStyle(element).getPropertyValue(property);
            }
            element.removeAttribute("data-probe");
          }
        }
      }
    };
    for (const sheet of document.styleSheets) visit(sheet.cssRules, null);
    document.adoptedStyleSheets = pageSheets;
    const losing: string[] = [];
    for (const [element, properties] of declared) {
      for (const [property, { values, rules }] of properties) {
        const applied = getComputedStyle(element).getPropertyValue(property);
        if (!values.has(applied)) losing.push(`${rules.join(", ")}: ${applied}, not ${[...values].join(" or ")}`);
      }
    }
    return losing;
  });

// How many pixels of two screenshots of the same size differ by more than
// a rounding step in some channel, decoded by the page itself.
const pixelDifference = (page: Page, a: Buffer, b: Buffer) =>
  page.evaluate(
    async ([first, second]) => {
      const read = async (png: string) => {
        const image = new Image();
        image.src = `data:image/png;base64,${png}`;
        await image.decode();
        const canvas = document.createElement("canvas");
        [canvas.width, canvas.height] = [image.width, image.height];
        const context = canvas.getContext("2d")!;
        context.drawImage(image, 0, 0);
        return context.getImageData(0, 0, canvas.width, canvas.height).data;
      };
      const [p, q] = [await read(first), await read(second)];
      let differing = 0;
      for (let i = 0; i < p.length; i += 4) {
        if ([0, 1, 2, 3].some((c) => Math.abs(p[i + c] - q[i + c]) > 8)) differing++;
      }
      return { differing };
    },
    [a.toString("base64"), b.toString("base64")] as const,
  );

describe("layout", () => {
  const cases = [
    { width: 680, height: 520, columns: 1, compact: false },
    { width: 780, height: 760, columns: 1, compact: false },
    { width: 781, height: 760, columns: 2, compact: false },
    { width: 900, height: 640, columns: 2, compact: true },
  ];
  for (const scheme of ["dark", "light"] as const) {
    for (const c of cases) {
      it(`${c.width}x${c.height} ${scheme}: ${c.columns} column(s)${c.compact ? ", low-window spacing" : ""}`, async () => {
        const { page, context, problems } = await harness.open({
          ...answers(null),
          viewport: { width: c.width, height: c.height },
          colorScheme: scheme,
        });
        await page.locator(".setup-form").waitFor();
        expect(await columns(page)).toBe(c.columns);
        const top = await page.locator(".workspace").evaluate((w) => getComputedStyle(w).paddingTop);
        expect(top === "12px").toBe(c.compact);
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        expect(background).toBe(scheme === "dark" ? "rgb(8, 11, 21)" : "rgb(244, 245, 249)");
        // Nothing sticks out sideways: no horizontal scrolling.
        expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(c.width);
        await harness.shot(page, `design-setup-${c.width}x${c.height}-${scheme}`);

        await page.getByRole("button", { name: OPEN }).click();
        await page.getByRole("dialog").waitFor();
        const sheet = await page.locator(".sheet").boundingBox();
        expect(sheet!.x).toBeGreaterThanOrEqual(0);
        expect(sheet!.x + sheet!.width).toBeLessThanOrEqual(c.width);
        expect(sheet!.y + sheet!.height).toBeLessThanOrEqual(c.height);
        await harness.shot(page, `design-sheet-${c.width}x${c.height}-${scheme}`);
        expect(problems).toEqual([]);
        await context.close();
      });
    }
  }

  // The window's configured size is a low window: its compact spacing must
  // win over the base rules of the controls and the workspace, which come
  // earlier or later in the sheet with the same specificity.
  const spacing = (page: Page) =>
    page.evaluate(() => {
      const value = (selector: string, property: string) => {
        const element = document.querySelector(selector);
        return element ? getComputedStyle(element).getPropertyValue(property) : null;
      };
      return {
        settingRow: value(".setting-row", "min-height"),
        formHint: value(".form-hint", "margin-top"),
        scopeOption: value(".scope-grid .provider-option", "min-height"),
        formGap: value(".setup-form", "row-gap"),
        legend: value(".setup-form legend", "margin-bottom"),
        primaryPanel: value(".primary-panel", "min-height"),
        readyWorkspace: value(".ready-workspace", "padding-top"),
      };
    });
  const spacingCases = [
    {
      window: "900x640, low",
      viewport: { width: 900, height: 640 },
      setup: { settingRow: "48px", formHint: "-3px", scopeOption: "36px", formGap: "10px", legend: "8px", primaryPanel: "0px" },
      readyWorkspace: "22px",
    },
    {
      window: "900x760, not low",
      viewport: { width: 900, height: 760 },
      setup: { settingRow: "54px", formHint: "-8px", scopeOption: "40px", formGap: "18px", legend: "9px", primaryPanel: "420px" },
      readyWorkspace: "32px",
    },
  ];
  for (const c of spacingCases) {
    it(`${c.window}: the spacing of the form, the setting rows and the workspace`, async () => {
      const setup = await harness.open({ ...answers(null), viewport: c.viewport });
      await setup.page.locator(".setup-form").waitFor();
      expect(await spacing(setup.page)).toMatchObject(c.setup);
      await setup.context.close();

      const ready = await harness.open({ ...WORKSPACE, viewport: c.viewport });
      await ready.page.locator(".ready-workspace .setting-row").first().waitFor();
      expect(await spacing(ready.page)).toMatchObject({ settingRow: c.setup.settingRow, readyWorkspace: c.readyWorkspace });
      await ready.context.close();
    });
  }

  // Every declaration of every breakpoint that applies takes effect: the
  // same value set inline, where no rule outranks it, changes nothing.
  for (const viewport of [
    { width: 680, height: 520 },
    { width: 780, height: 760 },
    { width: 900, height: 640 },
  ]) {
    it(`${viewport.width}x${viewport.height}: every breakpoint rule that applies wins over the base rules`, async () => {
      for (const view of [answers(null), answers(AWAITING), WORKSPACE]) {
        const { page, context } = await harness.open({ ...view, viewport });
        await page.locator(".setup-form, .center-state, .ready-workspace .setting-row").first().waitFor();
        expect(await losingBreakpointRules(page)).toEqual([]);
        await context.close();
      }
    });
  }

  it("follows the light scheme in every token and the theme colour", async () => {
    const { page, context } = await harness.open({ ...answers(AWAITING), colorScheme: "light" });
    await page.locator(".confirmation-code").waitFor();
    const tokens = await page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      return ["--bg", "--surface", "--primary", "--mint", "--on-primary", "--mascot-shadow"].map((name) =>
        style.getPropertyValue(name).trim(),
      );
    });
    expect(tokens).toEqual(["#f4f5f9", "#fff", "#4f5fb8", "#137e5b", "#fff", "#3a43762e"]);
    const theme = await page.evaluate(() =>
      [...document.querySelectorAll('meta[name="theme-color"]')].find((meta) =>
        matchMedia((meta as HTMLMetaElement).media).matches,
      )?.getAttribute("content"),
    );
    expect(theme).toBe("#f4f5f9");
    await harness.shot(page, "design-awaiting-light");
    await context.close();
  });

  it("keeps loaders still under reduced motion", async () => {
    const { page, context } = await harness.open({
      mock: { answers: { get_companion_snapshot: { hold: true } } },
    });
    const loader = page.locator(".primary-panel .spin");
    await loader.waitFor();
    const animation = await loader.evaluate((icon) => {
      const style = getComputedStyle(icon);
      return [style.animationDuration, style.animationIterationCount];
    });
    expect(animation).toEqual(["1e-05s", "1"]);
    await context.close();
  });
});

describe("footprint disclosure", () => {
  it("the summary lists the chosen application's folders", async () => {
    const { page, context } = await harness.open(answers(null));
    const list = page.getByRole("list", { name: "Папки, в которые приложение добавит файлы" });
    await list.waitFor();
    expect(await list.innerText()).toBe("Codex\n~/.codex/");
    expect(await page.locator(".file-scope dt").innerText()).toBe("Папки проектов");
    await context.close();
  });

  it("the sheet takes the focus, keeps it, closes on Escape and gives it back", async () => {
    const { page, context, problems } = await harness.open(answers(null));
    const open = page.getByRole("button", { name: OPEN });
    await open.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Что изменится на компьютере" });
    await dialog.waitFor();
    expect(await dialog.getAttribute("aria-modal")).toBe("true");
    expect(await focused(page)).toEqual({ label: "Закрыть", inSheet: true });
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      expect((await focused(page)).inSheet).toBe(true);
    }
    await page.keyboard.press("Shift+Tab");
    expect((await focused(page)).inSheet).toBe(true);
    expect(await dialog.getByRole("heading", { level: 3, name: "Codex" }).count()).toBe(1);
    // Under all projects the activation places are not listed.
    expect(await dialog.innerText()).not.toContain("~/.corvane/activation/");
    // Debian's chromium names Linux in its agent, so the Linux places show.
    expect(await dialog.innerText()).toContain("~/.config/systemd/user/app.orlend.desktop.sync.<id>.timer");
    expect(await dialog.innerText()).not.toContain("~/Library/");

    await page.keyboard.press("Escape");
    await poll(() => dialog.count()).toBe(0);
    expect(await focused(page)).toEqual({ label: OPEN, inSheet: false });
    expect(problems).toEqual([]);
    await context.close();
  });

  it("closes on the backdrop and on «Понятно», not on a click inside", async () => {
    const { page, context } = await harness.open({ ...answers(null), viewport: { width: 900, height: 640 } });
    const open = page.getByRole("button", { name: OPEN });
    const dialog = page.getByRole("dialog");
    await open.click();
    await page.locator(".sheet-body").click();
    expect(await dialog.count()).toBe(1);
    await page.mouse.click(6, 6);
    await poll(() => dialog.count()).toBe(0);
    await open.click();
    await page.getByRole("button", { name: "Понятно" }).click();
    await poll(() => dialog.count()).toBe(0);
    await context.close();
  });

  it("speaks English with the English interface", async () => {
    const { page, context } = await harness.open({ ...answers(null), storage: { "orlend-locale": "en" } });
    await page.getByRole("button", { name: "In detail: what is added, what goes to the server, and how to remove it all" }).click();
    const dialog = page.getByRole("dialog", { name: "What changes on the computer" });
    await dialog.waitFor();
    const text = await dialog.innerText();
    expect(text).toContain("Rules · beside yours: the rest is untouched · only when Orlend works in every project");
    expect(text).toContain("~/Desktop, ~/Documents, ~/Developer");
    expect(text).toContain("Got it");
    await context.close();
  });
});

describe("the mascot", () => {
  it("is hidden from assistive technology and animates while shown", async () => {
    const { page, context, problems } = await harness.open({
      ...answers(AWAITING),
      reducedMotion: "no-preference",
      colorScheme: "dark",
    });
    const mascot = page.locator(".mascot");
    await mascot.waitFor();
    expect(await mascot.getAttribute("aria-hidden")).toBe("true");
    expect(await page.locator(".mascot img").getAttribute("alt")).toBe("");
    const first = await transform(page);
    await poll(() => transform(page)).not.toBe(first);
    await harness.shot(page, "design-awaiting-dark-motion");
    expect(problems).toEqual([]);
    await context.close();
  });

  // The glow as drawn must equal the glow under a region nothing can reach
  // out of: then it fades out fully inside its own region, with no hard
  // edge through the glow or the strokes.
  it("fades its glow out inside the glow's region in each still pose", async () => {
    for (const [state, view] of [
      ["working", answers(AWAITING)],
      ["error", answers(ERROR)],
      ["idle", WORKSPACE],
    ] as const) {
      const { page, context, problems } = await harness.open({ ...view, colorScheme: "dark", deviceScaleFactor: 3 });
      const mascot = page.locator(".mascot").first();
      await mascot.waitFor();
      expect(await mascot.getAttribute("data-state")).toBe(state);
      await page.locator(".mascot img").first().evaluate((image) => (image as HTMLImageElement).decode());
      const drawn = await mascot.screenshot();
      await mascot.locator("filter").evaluate((filter) => {
        for (const [name, value] of Object.entries({ x: "-1000", y: "-1000", width: "2640", height: "2640" })) {
          filter.setAttribute(name, value);
        }
        filter.setAttribute("filterUnits", "userSpaceOnUse");
      });
      const unbounded = await mascot.screenshot();
      expect({ state, ...(await pixelDifference(page, drawn, unbounded)) }).toEqual({ state, differing: 0 });
      expect(problems).toEqual([]);
      await context.close();
    }
  });

  it("holds the still pose under reduced motion and when scrolled out of view", async () => {
    const still = await harness.open(answers(ERROR));
    await still.page.locator(".mascot").waitFor();
    const eye = () => still.page.locator(".mascot path").first().getAttribute("d");
    expect(await eye()).toBe(restPose("error").eyes[0]);
    const pose = await transform(still.page);
    await still.page.waitForTimeout(300);
    expect(await transform(still.page)).toBe(pose);
    expect(await eye()).toBe(restPose("error").eyes[0]);
    await still.context.close();

    const moving = await harness.open({
      ...answers(AWAITING),
      reducedMotion: "no-preference",
      viewport: { width: 680, height: 240 },
    });
    await moving.page.locator(".mascot").waitFor();
    await moving.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await moving.page.waitForTimeout(200);
    const away = await transform(moving.page);
    await moving.page.waitForTimeout(300);
    expect(await transform(moving.page)).toBe(away);
    await moving.page.evaluate(() => window.scrollTo(0, 0));
    await poll(() => transform(moving.page)).not.toBe(away);
    await moving.context.close();
  });
});
