import { describe, expect, it } from "vitest";
import { repeatWhileVisible, type RepeatHost } from "./repeat";

// A page whose visibility and clock the test moves by hand.
class FakePage {
  now = 0;
  isHidden = false;
  private listeners = new Set<() => void>();
  private timers = new Map<number, { tick: () => void; ms: number; next: number }>();
  private ids = 0;

  readonly host: RepeatHost = {
    hidden: () => this.isHidden,
    onVisibilityChange: (listener) => {
      this.listeners.add(listener);
      return () => this.listeners.delete(listener);
    },
    every: (tick, ms) => {
      const id = ++this.ids;
      this.timers.set(id, { tick, ms, next: this.now + ms });
      return () => this.timers.delete(id);
    },
  };

  get pending(): number {
    return this.timers.size;
  }

  get listening(): number {
    return this.listeners.size;
  }

  setHidden(hidden: boolean): void {
    this.isHidden = hidden;
    for (const listener of [...this.listeners]) listener();
  }

  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.timers.values()].filter((t) => t.next <= end).sort((a, b) => a.next - b.next)[0];
      if (due === undefined) break;
      this.now = due.next;
      due.next += due.ms;
      due.tick();
    }
    this.now = end;
  }
}

function setup(hidden = false) {
  const page = new FakePage();
  page.isHidden = hidden;
  const ticks: number[] = [];
  const stop = repeatWhileVisible(() => ticks.push(page.now), 60_000, page.host);
  return { page, ticks, stop };
}

describe("a refresh that runs while the page is visible", () => {
  it("runs at once and then on every interval while visible", () => {
    const { page, ticks } = setup();
    page.advance(180_000);
    expect(ticks).toEqual([0, 60_000, 120_000, 180_000]);
  });

  it("stops while hidden, however long, and runs at once when shown again", () => {
    const { page, ticks } = setup();
    page.advance(30_000);
    page.setHidden(true);
    expect(page.pending).toBe(0);
    page.advance(3_600_000);
    expect(ticks).toEqual([0]);
    page.setHidden(false);
    page.advance(60_000);
    // At once on showing, then a whole interval from there.
    expect(ticks).toEqual([0, 3_630_000, 3_690_000]);
  });

  it("started hidden: loads once and waits for the page to be shown", () => {
    const { page, ticks } = setup(true);
    page.advance(600_000);
    expect(ticks).toEqual([0]);
    page.setHidden(false);
    expect(ticks).toEqual([0, 600_000]);
  });

  it("repeated reports of the same visibility neither tick nor start a second interval", () => {
    const { page, ticks } = setup();
    page.setHidden(false);
    page.setHidden(false);
    expect(page.pending).toBe(1);
    page.setHidden(true);
    page.setHidden(true);
    expect(page.pending).toBe(0);
    page.setHidden(false);
    expect(page.pending).toBe(1);
    expect(ticks).toEqual([0, 0]);
  });

  it("once stopped, neither time nor visibility brings it back", () => {
    const { page, ticks, stop } = setup();
    stop();
    expect(page.pending).toBe(0);
    expect(page.listening).toBe(0);
    page.setHidden(true);
    page.setHidden(false);
    page.advance(600_000);
    expect(ticks).toEqual([0]);
  });
});
