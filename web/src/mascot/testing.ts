// Stand-ins for the elements and the page, so the controller and the
// registry run frame by frame in tests.
import type { MascotElements } from "./controller";
import type { MascotHost, ObservedEntry } from "./registry";

export class FakePath {
  readonly attributes = new Map<string, string>();
  setAttribute(name: string, value: string) {
    this.attributes.set(name, value);
  }
  get(name: string) {
    return this.attributes.get(name);
  }
}

export function fakeElements(box = { left: 100, top: 100, width: 96, height: 96 }) {
  const eyes: [FakePath, FakePath] = [new FakePath(), new FakePath()];
  const mouth = new FakePath();
  const body = { style: { transform: "" } };
  const elements: MascotElements = { root: { getBoundingClientRect: () => box }, body, eyes, mouth };
  return { elements, eyes, mouth, body };
}

// A page whose frames, pointer, visibility and motion preference the test
// moves by hand.
export class FakePage {
  time = 0;
  reduce = false;
  isHidden = false;
  frames = new Map<number, (time: number) => void>();
  private nextHandle = 1;
  pointerListeners = new Set<(event: { clientX: number; clientY: number }) => void>();
  visibilityListeners = new Set<() => void>();
  motionListeners = new Set<() => void>();
  observed = new Set<object>();
  observerCallback: ((entries: ObservedEntry[]) => void) | null = null;
  randomValue = 0.5;

  host: MascotHost = {
    now: () => this.time,
    requestFrame: (callback) => {
      const handle = this.nextHandle++;
      this.frames.set(handle, callback);
      return handle;
    },
    cancelFrame: (handle) => {
      this.frames.delete(handle);
    },
    reducedMotion: () => {
      const motionListeners = this.motionListeners;
      const reduced = () => this.reduce;
      return {
        get matches() {
          return reduced();
        },
        addEventListener: (_type: "change", listener: () => void) => motionListeners.add(listener),
        removeEventListener: (_type: "change", listener: () => void) => motionListeners.delete(listener),
      };
    },
    hidden: () => this.isHidden,
    onPointerMove: (listener) => {
      this.pointerListeners.add(listener);
      return () => this.pointerListeners.delete(listener);
    },
    onVisibilityChange: (listener) => {
      this.visibilityListeners.add(listener);
      return () => this.visibilityListeners.delete(listener);
    },
    createObserver: (callback) => {
      this.observerCallback = callback;
      return {
        observe: (target) => this.observed.add(target),
        unobserve: (target) => this.observed.delete(target),
        disconnect: () => {
          this.observed.clear();
          this.observerCallback = null;
        },
      };
    },
    viewport: () => ({ width: 1000, height: 800 }),
    random: () => this.randomValue,
  };

  // Runs the pending frames once, at `ms` after the last one.
  advance(ms: number) {
    this.time += ms;
    const pending = [...this.frames.values()];
    this.frames.clear();
    for (const callback of pending) callback(this.time);
  }

  show(target: object, isIntersecting = true) {
    this.observerCallback?.([{ target, isIntersecting }]);
  }

  setReducedMotion(reduce: boolean) {
    this.reduce = reduce;
    for (const listener of [...this.motionListeners]) listener();
  }

  setHidden(hidden: boolean) {
    this.isHidden = hidden;
    for (const listener of [...this.visibilityListeners]) listener();
  }
}
