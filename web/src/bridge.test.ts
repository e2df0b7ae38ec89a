import { afterEach, describe, expect, it, vi } from "vitest";
import { applicationVersion, insideShell, invoke, listen, type NativeBridge } from "./bridge";

function installBridge(bridge: NativeBridge) {
  vi.stubGlobal("window", { __CORVANE_BRIDGE__: bridge });
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("bridge outside the shell", () => {
  it("answers the built-in version without a call", async () => {
    vi.stubGlobal("window", {});
    expect(insideShell()).toBe(false);
    await expect(applicationVersion()).resolves.toBe("0.7.1");
  });

  it("rejects a direct invocation and makes listening a no-op", async () => {
    vi.stubGlobal("window", {});
    await expect(invoke("sync_now")).rejects.toThrow(/sync_now/);
    const stop = await listen("sync-overview", () => {});
    await expect(stop()).resolves.toBeUndefined();
  });
});

describe("bridge inside the shell", () => {
  it("asks the shell for the version", async () => {
    const calls: Array<[string, unknown]> = [];
    installBridge({
      invoke: async (command, args) => {
        calls.push([command, args]);
        return "9.9.9";
      },
      listen: async () => async () => {},
    });
    await expect(applicationVersion()).resolves.toBe("9.9.9");
    expect(calls).toEqual([["plugin:app|version", {}]]);
  });

  it("passes a command failure through unchanged", async () => {
    const failure = { code: "page_unknown", message: "Страница не найдена." };
    installBridge({
      invoke: async () => {
        throw failure;
      },
      listen: async () => async () => {},
    });
    await expect(invoke("open_console_page", { page: "/x" })).rejects.toBe(failure);
  });

  it("refuses a version answer that is not a text", async () => {
    installBridge({ invoke: async () => 7, listen: async () => async () => {} });
    await expect(applicationVersion()).rejects.toThrow();
  });
});
