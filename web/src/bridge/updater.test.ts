import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockBridge, type MockControl } from "./mock";
import { applicationVersion, BUILT_IN_VERSION, checkForUpdate, forgetPendingUpdate, installPendingUpdate } from "./updater";

// The page's version is the one the VERSION file at the top of the tree holds.
const VERSION_FILE = readFileSync(new URL("../../../VERSION", import.meta.url), "utf8").trim();
const HANDLE = { rid: 7, currentVersion: "0.7.1", version: "0.8.0", date: null, body: "Исправления" };

afterEach(() => {
  vi.unstubAllGlobals();
  forgetPendingUpdate();
});

describe("outside the shell", () => {
  beforeEach(() => vi.stubGlobal("window", {}));

  it("answers the built-in version, no update, and cannot install", async () => {
    expect(BUILT_IN_VERSION).toBe(VERSION_FILE);
    await expect(applicationVersion()).resolves.toBe(VERSION_FILE);
    await expect(checkForUpdate()).resolves.toBeNull();
    await expect(installPendingUpdate()).rejects.toThrow("update_not_available");
  });
});

describe("inside the shell", () => {
  let mock: MockControl;
  beforeEach(() => {
    const target = {};
    vi.stubGlobal("window", target);
    mock = installMockBridge(target, {});
  });

  it("asks the shell for the version and refuses an answer that is not a text", async () => {
    // The stand-in answers the build's own version unless told otherwise.
    await expect(applicationVersion()).resolves.toBe(VERSION_FILE);
    mock.answer("plugin:app|version", { value: "0.7.2" });
    await expect(applicationVersion()).resolves.toBe("0.7.2");
    mock.answer("plugin:app|version", { value: 7 });
    await expect(applicationVersion()).rejects.toThrow();
  });

  it("installs the update of the last check that answered, then restarts", async () => {
    mock.answer("plugin:updater|check", { value: HANDLE });
    await expect(checkForUpdate()).resolves.toEqual({ version: "0.8.0", notes: "Исправления" });
    // A failed check keeps the handle.
    mock.answer("plugin:updater|check", { failure: "network down" });
    await expect(checkForUpdate()).rejects.toBe("network down");
    mock.answer("plugin:updater|download_and_install", { value: null });
    mock.answer("plugin:process|restart", { value: null });
    await installPendingUpdate();
    expect(mock.calls.map((c) => [c.command, c.args])).toEqual([
      ["plugin:updater|check", {}],
      ["plugin:updater|check", {}],
      // No "onEvent" channel: the page shows no download progress.
      ["plugin:updater|download_and_install", { rid: 7 }],
      ["plugin:process|restart", {}],
    ]);
  });

  it("forgets the handle when a later check finds nothing", async () => {
    mock.answer("plugin:updater|check", { value: HANDLE });
    await checkForUpdate();
    mock.answer("plugin:updater|check", { value: null });
    await expect(checkForUpdate()).resolves.toBeNull();
    await expect(installPendingUpdate()).rejects.toThrow("update_not_available");
    expect(mock.callsOf("plugin:updater|download_and_install")).toEqual([]);
  });

  it("does not restart after a failed install", async () => {
    mock.answer("plugin:updater|check", { value: { ...HANDLE, body: null } });
    await expect(checkForUpdate()).resolves.toEqual({ version: "0.8.0", notes: null });
    mock.answer("plugin:updater|download_and_install", { failure: "signature" });
    await expect(installPendingUpdate()).rejects.toBe("signature");
    expect(mock.callsOf("plugin:process|restart")).toEqual([]);
  });

  it("treats a check answer without a version as a failed check", async () => {
    mock.answer("plugin:updater|check", { value: HANDLE });
    await checkForUpdate();
    mock.answer("plugin:updater|check", { value: { rid: 8 } });
    await expect(checkForUpdate()).rejects.toThrow();
    mock.answer("plugin:updater|download_and_install", { value: null });
    mock.answer("plugin:process|restart", { value: null });
    await installPendingUpdate();
    expect(mock.callsOf("plugin:updater|download_and_install")[0].args).toEqual({ rid: 7 });
  });
});
