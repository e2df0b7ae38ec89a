import { afterEach, describe, expect, it, vi } from "vitest";
import { subscribe } from "./events";
import { installMockBridge } from "./mock";
import type { NativeBridge } from "./shell";

afterEach(() => {
  vi.unstubAllGlobals();
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("subscribe", () => {
  it("is a no-op outside the shell", () => {
    vi.stubGlobal("window", {});
    const stop = subscribe("sync-overview", () => {});
    expect(() => stop()).not.toThrow();
  });

  it("delivers payloads until it is ended, and unlistens once", async () => {
    const target = {};
    vi.stubGlobal("window", target);
    const mock = installMockBridge(target, {});
    const seen: unknown[] = [];
    const stop = subscribe("authorization-status", (status) => seen.push(status.phase));
    await flush();
    mock.emit("authorization-status", { phase: "redeeming" });
    mock.emit("sync-overview", { state: "running" });
    stop();
    stop();
    await flush();
    mock.emit("authorization-status", { phase: "ready" });
    expect(seen).toEqual(["redeeming"]);
    expect(mock.listeners("authorization-status")).toBe(0);
    expect(mock.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("ends a registration that completes after the end, and drops what it delivers", async () => {
    let register = () => {};
    let handler: (payload: unknown) => void = () => {};
    const unlisten = vi.fn(async () => {});
    const bridge: NativeBridge = {
      invoke: async () => null,
      listen: (_event, h) =>
        new Promise((resolve) => {
          handler = h;
          register = () => resolve(unlisten);
        }),
    };
    vi.stubGlobal("window", { __CORVANE_BRIDGE__: bridge });
    const seen: unknown[] = [];
    const stop = subscribe("sync-overview", (p) => seen.push(p));
    stop();
    handler({ state: "running" });
    register();
    await flush();
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(seen).toEqual([]);
  });

  it("survives a refused registration", async () => {
    const bridge: NativeBridge = {
      invoke: async () => null,
      listen: () => Promise.reject("plugin:event|listen not allowed"),
    };
    vi.stubGlobal("window", { __CORVANE_BRIDGE__: bridge });
    const stop = subscribe("notification-settings", () => {});
    await flush();
    expect(() => stop()).not.toThrow();
  });
});
