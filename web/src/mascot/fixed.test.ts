import { describe, expect, it } from "vitest";
import { fixedText } from "./fixed";

describe("fixedText", () => {
  it.each([
    // Halves that are not exact in binary fall on either side, as toFixed finds.
    [0.05, 1],
    [0.15, 1],
    [0.25, 1],
    [0.35, 1],
    [2.675, 2],
    [1.005, 2],
    [1.0005, 3],
    [0.00005, 4],
    [1.00005, 4],
    // Signs: a negative number that rounds to zero keeps its minus; -0 does not.
    [-0.04, 1],
    [-0.05, 1],
    [-0, 1],
    [0, 4],
    [-3.45, 1],
    [-18.005, 2],
    // Whole numbers, carries into the next digit, and the far ends.
    [26, 1],
    [9.96, 1],
    [-9.96, 1],
    [0.99995, 4],
    [123456.789, 1],
    [5e8, 2],
    [1e21, 1],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 2],
  ])("%d to %d digits as toFixed", (x, digits) => {
    expect(fixedText(x, digits)).toBe(x.toFixed(digits));
  });

  it("agrees with toFixed over the mascot's ranges, texts kept or not", () => {
    // A fixed sequence (no Math.random) so a failure repeats.
    let seed = 12345;
    const next = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const mismatches: string[] = [];
    for (let i = 0; i < 40000; i++) {
      const digits = 1 + (i % 4);
      const span = [700, 40, 20, 2][i % 4];
      // Plain values, and values on a grid of halves where ties hide.
      const x = i % 3 === 0 ? Math.round((next() * 2 - 1) * span * 2 * 10 ** digits) / (2 * 10 ** digits)
                            : (next() * 2 - 1) * span;
      if (fixedText(x, digits) !== x.toFixed(digits)) mismatches.push(`${x} ${digits}`);
    }
    expect(mismatches).toEqual([]);
  });
});
