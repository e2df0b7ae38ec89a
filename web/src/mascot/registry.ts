// The page-wide machinery behind every mascot: one animation-frame loop, one
// pointer listener, one visibility observer. The loop runs only while a
// mascot is on screen, the window is shown and motion is allowed; otherwise
// no frame is requested at all.

import { MascotController, type MascotElements, type Viewport } from "./controller";
import type { MascotState } from "./geometry";
import { pageVisibility, type PageVisibility } from "../ui/visibility";

export interface MotionQuery {
  readonly matches: boolean;
  addEventListener(type: "change", listener: () => void): void;
  removeEventListener(type: "change", listener: () => void): void;
}

export interface ObservedEntry {
  target: object;
  isIntersecting: boolean;
}

export interface VisibilityObserver {
  observe(target: object): void;
  unobserve(target: object): void;
  disconnect(): void;
}

export interface PointerPosition {
  clientX: number;
  clientY: number;
}

// What the machinery needs of the page, so that tests can drive it frame by
// frame without a browser.
export interface MascotHost extends PageVisibility {
  now(): number;
  requestFrame(callback: (time: number) => void): number;
  cancelFrame(handle: number): void;
  reducedMotion(): MotionQuery;
  onPointerMove(listener: (event: PointerPosition) => void): () => void;
  createObserver(callback: (entries: ObservedEntry[]) => void): VisibilityObserver;
  viewport(): Viewport;
  random(): number;
}

export interface MascotRegistration {
  controller: MascotController;
  setState(state: MascotState): void;
  dispose(): void;
}

export interface MascotRegistry {
  register(elements: MascotElements, state: MascotState): MascotRegistration;
  // Whether an animation frame is requested now.
  running(): boolean;
  size(): number;
}

const FRAME_CAP_SECONDS = 0.033;

export function createMascotRegistry(host: MascotHost): MascotRegistry {
  const controllers = new Set<MascotController>();
  const byRoot = new Map<object, MascotController>();
  let frame: number | null = null;
  let lastFrame = 0;
  let motion: MotionQuery | null = null;
  let observer: VisibilityObserver | null = null;
  let stopListening: (() => void)[] = [];

  const reduced = () => motion?.matches === true;

  function startLoop() {
    if (frame !== null || controllers.size === 0 || reduced() || host.hidden()) return;
    lastFrame = host.now();
    frame = host.requestFrame(tick);
  }

  function cancelLoop() {
    if (frame !== null) host.cancelFrame(frame);
    frame = null;
  }

  function tick(time: number) {
    frame = null;
    // A frame's time may lie a little before the moment it was requested.
    const dt = Math.max(0, Math.min(FRAME_CAP_SECONDS, (time - lastFrame) / 1000));
    lastFrame = time;
    let anyVisible = false;
    for (const controller of controllers) {
      if (!controller.visible) continue;
      anyVisible = true;
      controller.frame(dt, time);
    }
    if (anyVisible) frame = host.requestFrame(tick);
  }

  function onMotionChange() {
    if (reduced()) {
      cancelLoop();
      for (const controller of controllers) controller.rest();
    } else {
      startLoop();
    }
  }

  function onVisibilityChange() {
    if (host.hidden()) cancelLoop();
    else startLoop();
  }

  function onPointerMove(event: PointerPosition) {
    const now = host.now();
    for (const controller of controllers) {
      if (controller.visible) controller.lookAt(event.clientX, event.clientY, now);
    }
  }

  function start() {
    motion = host.reducedMotion();
    motion.addEventListener("change", onMotionChange);
    stopListening = [
      () => motion?.removeEventListener("change", onMotionChange),
      host.onPointerMove(onPointerMove),
      host.onVisibilityChange(onVisibilityChange),
    ];
    observer = host.createObserver((entries) => {
      for (const entry of entries) {
        const controller = byRoot.get(entry.target);
        if (controller) controller.visible = entry.isIntersecting;
      }
      startLoop();
    });
  }

  function stop() {
    cancelLoop();
    for (const stopOne of stopListening) stopOne();
    stopListening = [];
    observer?.disconnect();
    observer = null;
    motion = null;
  }

  return {
    register(elements, state) {
      if (controllers.size === 0) start();
      const controller = new MascotController(elements, state, {
        random: () => host.random(),
        viewport: () => host.viewport(),
      });
      controllers.add(controller);
      byRoot.set(elements.root, controller);
      observer?.observe(elements.root);
      if (reduced()) controller.rest();
      return {
        controller,
        setState: (next) => controller.setState(next, reduced()),
        dispose() {
          if (!controllers.delete(controller)) return;
          byRoot.delete(elements.root);
          observer?.unobserve(elements.root);
          if (controllers.size === 0) stop();
        },
      };
    },
    running: () => frame !== null,
    size: () => controllers.size,
  };
}

function browserHost(): MascotHost {
  return {
    now: () => performance.now(),
    requestFrame: (callback) => window.requestAnimationFrame(callback),
    cancelFrame: (handle) => window.cancelAnimationFrame(handle),
    reducedMotion: () => window.matchMedia("(prefers-reduced-motion: reduce)"),
    ...pageVisibility(),
    onPointerMove(listener) {
      window.addEventListener("pointermove", listener, { passive: true });
      return () => window.removeEventListener("pointermove", listener);
    },
    createObserver: (callback) =>
      new IntersectionObserver((entries) =>
        callback(entries.map((e) => ({ target: e.target, isIntersecting: e.isIntersecting }))),
      ),
    viewport: () => ({ width: window.innerWidth, height: window.innerHeight }),
    random: Math.random,
  };
}

let page: MascotRegistry | null = null;

// Registers a mascot with the page's one registry.
export function registerMascot(elements: MascotElements, state: MascotState): MascotRegistration {
  page ??= createMascotRegistry(browserHost());
  return page.register(elements, state);
}
