import { describe, expect, it } from "vitest";
import {
  POINT_COUNT,
  SHAPES,
  ellipse,
  eyePath,
  eyePathScaled,
  mouthPath,
  resample,
  restPose,
  type Point,
} from "./geometry";

const close = (a: Point, b: Point) => {
  expect(a[0]).toBeCloseTo(b[0], 9);
  expect(a[1]).toBeCloseTo(b[1], 9);
};

describe("resample", () => {
  it.each<{ name: string; points: Point[]; closed: boolean; first: Point; middle: Point; last: Point }>([
    {
      name: "a straight stroke keeps both ends and spaces evenly",
      points: [[0, -24], [0, 24]],
      closed: false,
      first: [0, -24],
      middle: [0, 0],
      last: [0, 24],
    },
    {
      name: "unequal segments are walked by length, not by index",
      points: [[0, 0], [30, 0], [30, 10]],
      closed: false,
      first: [0, 0],
      middle: [20, 0],
      last: [30, 10],
    },
    {
      name: "a closed square returns to its start",
      points: [[0, 0], [10, 0], [10, 10], [0, 10]],
      closed: true,
      first: [0, 0],
      middle: [10, 10],
      last: [0, 0],
    },
    {
      name: "a zero-length segment inside the list is skipped",
      points: [[0, 0], [0, 0], [24, 0]],
      closed: false,
      first: [0, 0],
      middle: [12, 0],
      last: [24, 0],
    },
    {
      name: "points that all coincide give equal points",
      points: [[5, 7], [5, 7], [5, 7]],
      closed: false,
      first: [5, 7],
      middle: [5, 7],
      last: [5, 7],
    },
    {
      name: "a single point gives that point",
      points: [[3, 4]],
      closed: true,
      first: [3, 4],
      middle: [3, 4],
      last: [3, 4],
    },
  ])("$name", ({ points, closed, first, middle, last }) => {
    const result = resample(points, closed);
    expect(result).toHaveLength(POINT_COUNT);
    close(result[0], first);
    close(result[12], middle);
    close(result[24], last);
  });

  it("places every point at an equal distance along the line", () => {
    const result = resample([[0, 0], [48, 0]]);
    result.forEach(([x, y], k) => {
      expect(x).toBeCloseTo(2 * k, 9);
      expect(y).toBe(0);
    });
  });
});

describe("shapes", () => {
  it("every shape has 25 points", () => {
    for (const shape of Object.values(SHAPES)) expect(shape.points).toHaveLength(POINT_COUNT);
  });

  it("the ring is an ellipse that starts and ends at its top", () => {
    const ring = ellipse(30, 42);
    close(ring[0], [0, -42]);
    close(ring[24], [0, -42]);
    for (const [x, y] of ring) expect((x / 30) ** 2 + (y / 42) ** 2).toBeLessThanOrEqual(1 + 1e-9);
    // Halfway round the closed line is the bottom.
    close(ring[12], [0, 42]);
  });
});

describe("path texts", () => {
  it.each([
    { points: [[1, 2], [3.25, -4.04]] as Point[], text: "M1.0 2.0L3.3 -4.0" },
    { points: [[206, 342]] as Point[], text: "M206.0 342.0" },
  ])("an eye path of $points is $text", ({ points, text }) => {
    expect(eyePath(points)).toBe(text);
  });

  it.each([
    { name: "a resampled shape, scaled and placed", points: SHAPES.happy.points, cx: 206.04, cy: 342.95, sx: 0.73, sy: 1.37 },
    { name: "values on the rounding edge", points: [[0.05, -0.05], [0.15, 0.25], [1.45, -2.35]] as Point[], cx: 0, cy: 0, sx: 1, sy: 1 },
    { name: "a squashed blink", points: SHAPES.ring.points, cx: 433.5, cy: 300.25, sx: 1.2, sy: 0.08 },
  ])("the scaled eye path is the eye path of the scaled points: $name", ({ points, cx, cy, sx, sy }) => {
    const xs = points.map(([x]) => ({ value: x }));
    const ys = points.map(([, y]) => ({ value: y }));
    // Pieces left from a longer path before must not leak into this one.
    const parts = Array.from({ length: 200 }, () => "stale");
    const expected = eyePath(points.map(([x, y]) => [cx + x * sx, cy + y * sy]));
    expect(eyePathScaled(parts, xs, ys, cx, cy, sx, sy)).toBe(expected);
    expect(eyePathScaled(parts, xs, ys, cx, cy, sx, sy)).toBe(expected);
  });

  it("the mouth is a straight line around its centre", () => {
    expect(mouthPath(319, 395, 44)).toBe("M275.0 395.0L363.0 395.0");
  });

  it.each([
    { state: "idle", first: "M174.0 302.0", width: "26.0", mouth: "M275.0 395.0L363.0 395.0" },
    { state: "working", first: "M206.0 318.0", width: "34.0", mouth: "M289.0 395.0L349.0 395.0" },
    { state: "error", first: "M206.0 300.0", width: "26.0", mouth: "M285.0 395.0L353.0 395.0" },
  ] as const)("the still pose of $state", ({ state, first, width, mouth }) => {
    const pose = restPose(state);
    expect(pose.eyes[0].startsWith(first)).toBe(true);
    expect(pose.eyeWidth).toBe(width);
    expect(pose.mouth).toBe(mouth);
    // The right eye mirrors the left one around its own anchor.
    expect(pose.eyes[1].split("L")).toHaveLength(POINT_COUNT);
  });
});
