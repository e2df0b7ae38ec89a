// The mascot's face as numbers: anchors, eye shapes and the path texts the
// drawing writes. Pure functions only; the controller animates between them.

import { fixedText } from "./fixed";

export type Point = readonly [number, number];

export type MascotState = "idle" | "working" | "success" | "error";
export type ShapeName = "chevron" | "dot" | "pill" | "happy" | "ring";

// Every eye shape has this many points, so any shape morphs into any other
// point by point.
export const POINT_COUNT = 25;

// In the image's own 640 x 640 space.
export const EYE_ANCHORS: readonly Point[] = [
  [206, 342],
  [433, 342],
];
export const MOUTH_ANCHOR: Point = [319, 395];
export const MOUTH_STROKE = 26;

// Walks the polyline and takes POINT_COUNT points at equal distances along
// it, both ends included. A closed list returns to its first point.
export function resample(points: readonly Point[], closed = false): Point[] {
  if (points.length === 0) return [];
  const line = closed ? [...points, points[0]] : [...points];
  const lengths: number[] = [];
  let total = 0;
  for (let i = 0; i + 1 < line.length; i++) {
    const length = Math.hypot(line[i + 1][0] - line[i][0], line[i + 1][1] - line[i][1]);
    lengths.push(length);
    total += length;
  }
  if (total === 0) return Array.from({ length: POINT_COUNT }, () => line[0]);
  const result: Point[] = [];
  for (let k = 0; k < POINT_COUNT; k++) {
    let remaining = (k / (POINT_COUNT - 1)) * total;
    let segment = 0;
    while (remaining > lengths[segment] && segment + 1 < lengths.length) {
      remaining -= lengths[segment];
      segment++;
    }
    const fraction = lengths[segment] === 0 ? 0 : Math.min(1, remaining / lengths[segment]);
    const [ax, ay] = line[segment];
    const [bx, by] = line[segment + 1];
    result.push([ax + (bx - ax) * fraction, ay + (by - ay) * fraction]);
  }
  return result;
}

// A closed ellipse of 48 points starting at the top, resampled.
export function ellipse(rx: number, ry: number): Point[] {
  const points: Point[] = [];
  for (let k = 0; k < 48; k++) {
    const angle = -Math.PI / 2 + (k * 2 * Math.PI) / 48;
    points.push([Math.cos(angle) * rx, Math.sin(angle) * ry]);
  }
  return resample(points, true);
}

export interface EyeShape {
  // The left eye's points; the right eye uses their mirror image.
  points: readonly Point[];
  width: number;
}

export const SHAPES: Record<ShapeName, EyeShape> = {
  chevron: {
    points: resample([
      [-32, -40],
      [37, 0],
      [-32, 40],
    ]),
    width: 26,
  },
  dot: {
    points: resample([
      [0, -5],
      [0, 5],
    ]),
    width: 46,
  },
  pill: {
    points: resample([
      [0, -24],
      [0, 18],
    ]),
    width: 34,
  },
  happy: {
    points: resample([
      [-36, 16],
      [0, -20],
      [36, 16],
    ]),
    width: 26,
  },
  ring: { points: ellipse(30, 42), width: 26 },
};

export function mirror(points: readonly Point[]): Point[] {
  return points.map(([x, y]) => [-x, y]);
}

export interface StateLook {
  // The shape the eyes take while the state animates.
  animated: ShapeName;
  // The still pose: first paint and reduced motion.
  rest: ShapeName;
  mouth: number;
}

export const STATES: Record<MascotState, StateLook> = {
  idle: { animated: "dot", rest: "chevron", mouth: 44 },
  working: { animated: "pill", rest: "pill", mouth: 30 },
  success: { animated: "happy", rest: "happy", mouth: 44 },
  error: { animated: "ring", rest: "ring", mouth: 34 },
};

const fixed = (n: number) => fixedText(n, 1);

export function eyePath(points: readonly Point[]): string {
  return points.map(([x, y], i) => `${i === 0 ? "M" : "L"}${fixed(x)} ${fixed(y)}`).join("");
}

// The text eyePath gives for the points (cx + xs[k] * scaleX, cy + ys[k] *
// scaleY), built without a point list: the animation writes it every frame,
// and `parts` (kept by the caller between frames) is the only list it uses.
export function eyePathScaled(
  parts: string[],
  xs: readonly { value: number }[],
  ys: readonly { value: number }[],
  cx: number,
  cy: number,
  scaleX: number,
  scaleY: number,
): string {
  // Written in place: emptying the list and pushing again would give it new
  // storage every frame.
  const count = xs.length * 4;
  if (parts.length !== count) {
    parts.length = 0;
    for (let j = 0; j < count; j++) parts.push("");
  }
  for (let k = 0; k < xs.length; k++) {
    parts[4 * k] = k === 0 ? "M" : "L";
    parts[4 * k + 1] = fixed(cx + xs[k].value * scaleX);
    parts[4 * k + 2] = " ";
    parts[4 * k + 3] = fixed(cy + ys[k].value * scaleY);
  }
  return parts.join("");
}

export function mouthPath(x: number, y: number, halfLength: number): string {
  return `M${fixed(x - halfLength)} ${fixed(y)}L${fixed(x + halfLength)} ${fixed(y)}`;
}

export interface Pose {
  eyes: [string, string];
  eyeWidth: string;
  mouth: string;
}

// The still pose of a state, as the first paint shows it before the
// controller takes over.
export function restPose(state: MascotState): Pose {
  const shape = SHAPES[STATES[state].rest];
  const place = (points: readonly Point[], [ax, ay]: Point): Point[] =>
    points.map(([x, y]) => [ax + x, ay + y]);
  return {
    eyes: [
      eyePath(place(shape.points, EYE_ANCHORS[0])),
      eyePath(place(mirror(shape.points), EYE_ANCHORS[1])),
    ],
    eyeWidth: fixed(shape.width),
    mouth: mouthPath(MOUTH_ANCHOR[0], MOUTH_ANCHOR[1], STATES[state].mouth),
  };
}
