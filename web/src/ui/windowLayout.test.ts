import { describe, expect, it } from "vitest";
import { followWindowLayout, layoutTokens, type LayoutHost } from "./windowLayout";

describe("layoutTokens", () => {
  it.each([
    [680, 520, "one-column"],
    [780, 640, "one-column"],
    [780, 1200, "one-column"],
    [781, 640, "low"],
    [781, 701, ""],
    [900, 640, "low"],
    [900, 700, "low"],
    [900, 760, ""],
    [621, 640, "one-column"],
    [620, 640, "one-column stacked-rows"],
    [320, 200, "one-column stacked-rows"],
  ])("%i x %i: %s", (width, height, tokens) => {
    expect(layoutTokens(width, height).join(" ")).toBe(tokens);
  });
});

describe("followWindowLayout", () => {
  it("writes the layout at once and after each resize until stopped", () => {
    let size = { width: 900, height: 640 };
    let resize: (() => void) | null = null;
    const written: string[] = [];
    const host: LayoutHost = {
      size: () => size,
      setLayout: (value) => written.push(value),
      onResize: (listener) => {
        resize = listener;
        return () => (resize = null);
      },
    };
    const stop = followWindowLayout(host);
    expect(written).toEqual(["low"]);
    size = { width: 780, height: 640 };
    resize!();
    expect(written).toEqual(["low", "one-column"]);
    stop();
    expect(resize).toBeNull();
  });
});
