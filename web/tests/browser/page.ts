// Opens the built page in Debian's chromium, with or without the scriptable
// stand-in for the shell's bridge (installed before the page's script runs).
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";
import { installMockBridge, type MockAnswer, type MockControl, type MockScript } from "../../src/bridge/mock";
import { servePage, type PageServer } from "./server";

export type { MockAnswer };

export interface Opened {
  page: Page;
  context: BrowserContext;
  // Problems the page reported: policy violations, errors, failed loads.
  problems: string[];
}

export interface OpenOptions {
  mock?: MockScript | null;
  locale?: string;
  viewport?: { width: number; height: number };
  storage?: Record<string, string>;
  clock?: boolean;
  colorScheme?: "light" | "dark";
  reducedMotion?: "reduce" | "no-preference";
  deviceScaleFactor?: number;
}

export class Harness {
  private browser!: Browser;
  private server!: PageServer;

  private shortTmp: string | null = null;

  async start() {
    this.server = await servePage(inject("dist"));
    // Chromium keeps its instance socket in a new folder in TMPDIR and stops
    // when that socket's path passes 107 bytes, as it does in a private
    // session nested in another: it then gets a short private folder.
    const env: Record<string, string> = {};
    for (const [key, value] of Object.entries(process.env)) if (value !== undefined) env[key] = value;
    if (tmpdir().length + "/org.chromium.Chromium.XXXXXX/SingletonSocket".length > 107) {
      this.shortTmp = mkdtempSync("/tmp/chromium-");
      env.TMPDIR = this.shortTmp;
    }
    this.browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, env });
  }

  async stop() {
    await this.browser?.close();
    await this.server?.close();
    if (this.shortTmp) rmSync(this.shortTmp, { recursive: true, force: true });
  }

  async open(options: OpenOptions = {}): Promise<Opened> {
    const context = await this.browser.newContext({
      viewport: options.viewport ?? { width: 900, height: 640 },
      colorScheme: options.colorScheme ?? "light",
      reducedMotion: options.reducedMotion ?? "reduce",
      locale: options.locale ?? "ru-RU",
      deviceScaleFactor: options.deviceScaleFactor ?? 1,
    });
    const page = await context.newPage();
    const problems: string[] = [];
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(message.text());
    });
    page.on("pageerror", (error) => problems.push(String(error)));
    if (options.clock) await page.clock.install();
    if (options.storage) {
      await page.addInitScript((entries) => {
        if (sessionStorage.getItem("seeded")) return;
        sessionStorage.setItem("seeded", "1");
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, options.storage);
    }
    if (options.mock !== null) {
      const script = JSON.stringify(options.mock ?? {});
      const version = JSON.stringify(__APP_VERSION__);
      await page.addInitScript({ content: `(${installMockBridge.toString()})(window, ${script}, ${version});` });
    }
    await page.goto(`${this.server.origin}/index.html`);
    return { page, context, problems };
  }

  // The whole page, or (with `fullPage` false) what the window shows.
  async shot(page: Page, name: string, fullPage = true) {
    const folder = inject("artifacts");
    mkdirSync(folder, { recursive: true });
    await page.screenshot({ path: join(folder, `${name}.png`), fullPage });
  }
}

// The page's mock, from the test. Functions run through the browser's
// debugging channel, which the page's policy does not govern.
type Control = { __CORVANE_MOCK__: MockControl };

export const bridge = {
  calls: (page: Page, command: string) =>
    page.evaluate((c) => (window as unknown as Control).__CORVANE_MOCK__.callsOf(c).map((x) => x.args), command),
  answer: (page: Page, command: string, answer: MockAnswer) =>
    page.evaluate(([c, a]) => (window as unknown as Control).__CORVANE_MOCK__.answer(c, a), [command, answer] as const),
  release: (page: Page, command: string, answer: MockAnswer) =>
    page.evaluate(([c, a]) => (window as unknown as Control).__CORVANE_MOCK__.release(c, a), [command, answer] as const),
  emit: (page: Page, event: string, payload: unknown) =>
    page.evaluate(([e, p]) => (window as unknown as Control).__CORVANE_MOCK__.emit(e, p), [event, payload] as const),
  listeners: (page: Page, event: string) =>
    page.evaluate((e) => (window as unknown as Control).__CORVANE_MOCK__.listeners(e), event),
};
