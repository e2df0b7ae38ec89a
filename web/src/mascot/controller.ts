// One mascot's behaviour: its springs, its schedule of looks, blinks and
// moods, and the drawing that writes the face straight into the elements
// each frame (the view is never rebuilt while it animates).

import {
  EYE_ANCHORS,
  MOUTH_ANCHOR,
  MOUTH_STROKE,
  SHAPES,
  STATES,
  eyePathScaled,
  mirror,
  mouthPath,
  type MascotState,
  type Point,
  type ShapeName,
} from "./geometry";
import { fixedText } from "./fixed";
import { Spring } from "./spring";

// What the controller writes to: the outer element (for its position), the
// body (for its transform) and the three paths.
export interface MascotElements {
  root: { getBoundingClientRect(): { left: number; top: number; width: number; height: number } };
  body: { style: { transform: string } };
  eyes: [PathElement, PathElement];
  mouth: PathElement;
}

export interface PathElement {
  setAttribute(name: string, value: string): void;
}

export interface Viewport {
  width: number;
  height: number;
}

interface Eye {
  // The outline's springs by coordinate (point k is xs[k], ys[k]), and the
  // path text's pieces, for drawing.
  xs: Spring[];
  ys: Spring[];
  parts: string[];
  width: Spring;
  hop: Spring;
  squish: Spring;
  wink: Spring;
}

interface Schedule {
  look: number;
  blink: number;
  quirk: number;
  revert: number;
  giggle: number;
  wink: number;
  beat: number;
}

interface PointerGaze {
  x: number;
  y: number;
  expires: number;
}

const NEVER = Number.POSITIVE_INFINITY;
const POINTER_HOLD_MS = 1500;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export class MascotController {
  readonly elements: MascotElements;
  state: MascotState;
  readonly gazeX = new Spring(0, 140, 16);
  readonly gazeY = new Spring(0, 140, 16);
  readonly blink = new Spring(1, 900, 40);
  readonly scale = new Spring(1, 380, 14);
  readonly shake = new Spring(0, 900, 10);
  readonly tilt = new Spring(0, 240, 11);
  readonly mouthLength: Spring;
  readonly eyes: [Eye, Eye];
  elapsed = 0;
  schedule: Schedule = { look: 0, blink: 0, quirk: 0, revert: NEVER, giggle: 0, wink: 0, beat: 0 };
  cursorOn = true;
  pointer: PointerGaze | null = null;
  visible = false;
  private readonly allSprings: Spring[] = [];
  private readonly transformParts: string[] = [
    "translateX(",
    "",
    "%) rotateY(",
    "",
    "deg) rotateX(",
    "",
    "deg) rotateZ(",
    "",
    "deg) scale(",
    "",
    ", ",
    "",
    ")",
  ];
  private readonly random: () => number;
  private readonly viewport: () => Viewport;

  constructor(
    elements: MascotElements,
    state: MascotState,
    options: { random?: () => number; viewport?: () => Viewport } = {},
  ) {
    this.elements = elements;
    this.state = state;
    this.random = options.random ?? Math.random;
    this.viewport =
      options.viewport ?? (() => ({ width: window.innerWidth, height: window.innerHeight }));
    const look = STATES[state];
    const rest = SHAPES[look.rest];
    this.mouthLength = new Spring(look.mouth, 300, 22);
    const makeEye = (points: readonly Point[]): Eye => {
      return {
        xs: points.map(([x]) => new Spring(x, 320, 22)),
        ys: points.map(([, y]) => new Spring(y, 320, 22)),
        parts: [],
        width: new Spring(rest.width, 320, 24),
        hop: new Spring(0, 520, 13),
        squish: new Spring(1, 600, 15),
        wink: new Spring(1, 220, 26),
      };
    };
    this.eyes = [makeEye(rest.points), makeEye(mirror(rest.points))];
    // Created in the rest pose of its first state, then it enters that state,
    // so an idle mascot morphs from its chevrons to dots.
    this.enter(state);
  }

  setState(state: MascotState, reducedMotion = false): void {
    if (state === this.state) return;
    this.state = state;
    this.enter(state);
    if (reducedMotion) this.rest();
  }

  // The pointer's offset from the mascot's centre, relative to half the
  // window, steers an idle mascot's gaze for a while.
  lookAt(x: number, y: number, now: number): void {
    const box = this.elements.root.getBoundingClientRect();
    const { width, height } = this.viewport();
    const dx = (x - (box.left + box.width / 2)) / Math.max(1, width / 2);
    const dy = (y - (box.top + box.height / 2)) / Math.max(1, height / 2);
    this.pointer = {
      x: clamp(dx * 1.6, -1, 1),
      y: clamp(dy * 1.6, -1, 1),
      expires: now + POINTER_HOLD_MS,
    };
  }

  // The still pose of the state, for reduced motion.
  rest(): void {
    this.setShape(STATES[this.state].rest);
    for (const eye of this.eyes) {
      eye.xs.forEach((x, k) => {
        x.snap();
        eye.ys[k].snap();
      });
      eye.width.snap();
      eye.hop.snap(0);
      eye.squish.snap(1);
      eye.wink.snap(1);
    }
    this.gazeX.snap(0);
    this.gazeY.snap(0);
    this.shake.snap(0);
    this.tilt.snap(0);
    this.blink.snap(1);
    this.scale.snap(1);
    this.mouthLength.snap(STATES[this.state].mouth);
    this.cursorOn = true;
    this.draw();
  }

  frame(dt: number, now: number): void {
    this.behave(dt, now);
    for (const spring of this.springs()) spring.step(dt);
    this.draw(now);
  }

  enter(state: MascotState): void {
    const r = this.random;
    this.elapsed = 0;
    this.schedule = {
      look: 0.6,
      blink: 1.8 + 2 * r(),
      quirk: 6 + 4 * r(),
      revert: NEVER,
      giggle: 0.3,
      beat: 0,
      wink: 1.4 + r(),
    };
    this.gazeX.target = 0;
    this.gazeY.target = 0;
    this.tilt.target = 0;
    this.cursorOn = true;
    this.mouthLength.target = STATES[state].mouth;
    this.setShape(STATES[state].animated);
    if (state === "working") {
      this.gazeX.target = 0.5;
      this.gazeY.target = -0.5;
    } else if (state === "success") {
      this.scale.velocity = 3.2;
      this.gazeY.target = -0.3;
    } else if (state === "error") {
      this.shake.velocity = 160;
    }
  }

  setShape(name: ShapeName): void {
    const shape = SHAPES[name];
    const targets = [shape.points, mirror(shape.points)];
    this.eyes.forEach((eye, i) => {
      eye.xs.forEach((x, k) => {
        x.target = targets[i][k][0];
        eye.ys[k].target = targets[i][k][1];
      });
      eye.width.target = shape.width;
    });
  }

  behave(dt: number, now: number): void {
    const r = this.random;
    const s = this.schedule;
    this.elapsed += dt;
    const t = this.elapsed;
    this.blink.target = 1;
    if (this.pointer && now >= this.pointer.expires) this.pointer = null;

    switch (this.state) {
      case "idle": {
        if (this.pointer) {
          this.gazeX.target = this.pointer.x;
          this.gazeY.target = this.pointer.y;
        } else if (t >= s.look) {
          if (r() < 0.3) {
            this.gazeX.target = 0;
            this.gazeY.target = 0;
          } else {
            this.gazeX.target = -0.9 + 1.8 * r();
            this.gazeY.target = -0.6 + 1.2 * r();
          }
          s.look = t + 0.9 + 2.2 * r();
        }
        if (t >= s.blink) {
          this.blink.blink();
          s.blink = r() < 0.2 ? t + 0.22 : t + 2 + 3.5 * r();
        }
        if (t >= s.revert) {
          this.setShape("dot");
          s.revert = NEVER;
        }
        if (t >= s.quirk && !this.pointer) {
          if (r() < 0.6) {
            this.setShape("chevron");
            this.scale.velocity = -1.6;
            s.revert = t + 0.65;
          } else {
            this.setShape("happy");
            this.scale.velocity = 2.2;
            s.revert = t + 0.9;
          }
          this.gazeX.target = 0;
          this.gazeY.target = 0;
          s.quirk = t + 7 + 6 * r();
          s.look = t + 1.2;
        }
        break;
      }
      case "working": {
        if (t >= s.look) {
          const jump = this.gazeX.target > 0.55;
          this.gazeX.target = jump ? -0.6 : this.gazeX.target + 0.3;
          this.gazeY.target = -0.45 + (r() - 0.5) * 0.15;
          s.look = t + (jump ? 0.5 : 0.28 + 0.25 * r());
        }
        this.cursorOn = Math.floor(t / 0.53) % 2 === 0;
        if (t >= s.blink) {
          this.blink.blink();
          s.blink = t + 3 + 3 * r();
        }
        break;
      }
      case "success": {
        if (t < 2.4 && t >= s.giggle) {
          const eye = this.eyes[s.beat % 2];
          eye.hop.velocity = -460;
          eye.squish.velocity = 7;
          this.tilt.velocity = s.beat % 2 === 0 ? -95 : 95;
          this.mouthLength.velocity = 140;
          this.scale.velocity = 0.9;
          s.beat += 1;
          s.giggle = s.beat % 6 === 0 ? t + 0.8 + 0.6 * r() : t + 0.19;
        }
        if (t >= s.wink) {
          this.eyes[r() < 0.5 ? 0 : 1].wink.blink();
          s.wink = t + 2 + 1.6 * r();
        }
        break;
      }
      case "error": {
        if (t >= s.blink) {
          this.blink.blink();
          s.blink = t + 3 + 2 * r();
        }
        break;
      }
    }
  }

  // Writes the face: eye paths and widths, the mouth and the body's
  // transform. Without a frame time (at rest) the body does not breathe.
  draw(now?: number): void {
    const gx = this.gazeX.value;
    const gy = this.gazeY.value;
    const vx = this.gazeX.velocity;
    const vy = this.gazeY.velocity;
    const c = clamp(this.blink.value, 0.08, 1.1);
    const speed = Math.hypot(vx, vy);
    const divisor = speed === 0 ? 1 : speed;
    const u = Math.min(1, speed / 8);
    const sx = 1 + (u * 0.35 * Math.abs(vx)) / divisor;
    const sy = 1 + (u * 0.35 * Math.abs(vy)) / divisor;

    // A plain loop and no point list: this runs every frame, and what it
    // allocates piles up in the page's heap until a full collection.
    for (let i = 0; i < 2; i++) {
      const eye = this.eyes[i];
      const w = clamp(eye.wink.value, 0.08, 1.1);
      const away = i === 0 ? Math.max(0, gx) : Math.max(0, -gx);
      const scaleX = (1 - 0.32 * away) * sx;
      const scaleY = c * w * eye.squish.value * sy;
      const closer = Math.abs(gx) * 8;
      const cx = EYE_ANCHORS[i][0] + gx * 72 + (i === 0 ? closer : -closer);
      const cy = EYE_ANCHORS[i][1] + gy * 58 + eye.hop.value;
      const path = this.elements.eyes[i];
      path.setAttribute("d", eyePathScaled(eye.parts, eye.xs, eye.ys, cx, cy, scaleX, scaleY));
      path.setAttribute("stroke-width", fixedText(eye.width.value * Math.max(0.55, Math.min(c, w)), 1));
    }

    const mouth = this.elements.mouth;
    mouth.setAttribute(
      "d",
      mouthPath(MOUTH_ANCHOR[0] + gx * 56, MOUTH_ANCHOR[1] + gy * 46, this.mouthLength.value),
    );
    mouth.setAttribute("stroke-width", String(MOUTH_STROKE));
    mouth.setAttribute("opacity", this.cursorOn ? "1" : "0.15");

    const breath = now === undefined ? 0 : Math.sin(now / 900) * 0.012;
    const scale = this.scale.value;
    // The fixed pieces stay in place; only the six numbers change.
    const parts = this.transformParts;
    parts[1] = fixedText(this.shake.value * 0.06, 3);
    parts[3] = fixedText(gx * 18, 2);
    parts[5] = fixedText(-gy * 12, 2);
    parts[7] = fixedText(this.tilt.value, 2);
    parts[9] = fixedText(scale + breath, 4);
    parts[11] = fixedText(scale - breath, 4);
    this.elements.body.style.transform = parts.join("");
  }

  private springs(): Spring[] {
    if (this.allSprings.length === 0) {
      this.allSprings.push(this.gazeX, this.gazeY, this.blink, this.scale, this.shake, this.tilt);
      this.allSprings.push(this.mouthLength);
      for (const eye of this.eyes) {
        eye.xs.forEach((x, k) => this.allSprings.push(x, eye.ys[k]));
        this.allSprings.push(eye.width, eye.hop, eye.squish, eye.wink);
      }
    }
    return this.allSprings;
  }
}
