import { describe, expect, it } from "vitest";
import { Spring, springStep } from "./spring";

describe("springStep", () => {
  it.each([
    {
      name: "pulled towards the target",
      spring: { value: 0, velocity: 0, target: 1, stiffness: 260, damping: 20 },
      dt: 0.01,
      // a = 260; v = 2.6; x = 0.026
      value: 0.026,
      velocity: 2.6,
    },
    {
      name: "damping slows a moving spring at its target",
      spring: { value: 1, velocity: 2, target: 1, stiffness: 260, damping: 20 },
      dt: 0.01,
      // a = -40; v = 1.6; x = 1.016
      value: 1.016,
      velocity: 1.6,
    },
    {
      name: "the value moves with the new velocity, not the old",
      spring: { value: 0, velocity: 1, target: 0, stiffness: 100, damping: 0 },
      dt: 0.1,
      // a = 0; v = 1; x = 0.1
      value: 0.1,
      velocity: 1,
    },
    {
      name: "a spring at rest on its target stays",
      spring: { value: 0.5, velocity: 0, target: 0.5, stiffness: 900, damping: 40 },
      dt: 0.033,
      value: 0.5,
      velocity: 0,
    },
    {
      name: "a zero step changes nothing",
      spring: { value: 3, velocity: -4, target: 0, stiffness: 260, damping: 20 },
      dt: 0,
      value: 3,
      velocity: -4,
    },
  ])("$name", ({ spring, dt, value, velocity }) => {
    const next = springStep(spring, dt);
    expect(next.value).toBeCloseTo(value, 9);
    expect(next.velocity).toBeCloseTo(velocity, 9);
    // The in-place step of a Spring lands on exactly the same numbers.
    const moving = new Spring(spring.value, spring.stiffness, spring.damping);
    moving.velocity = spring.velocity;
    moving.target = spring.target;
    moving.step(dt);
    expect([moving.value, moving.velocity]).toEqual([next.value, next.velocity]);
  });

  it("settles on its target with capped frame steps", () => {
    const spring = new Spring(0, 320, 22);
    spring.target = 40;
    for (let i = 0; i < 120; i++) spring.step(0.033);
    expect(spring.value).toBeCloseTo(40, 2);
    expect(Math.abs(spring.velocity)).toBeLessThan(0.01);
  });
});

describe("Spring", () => {
  it("snap holds the value with no motion, by default at the target", () => {
    const spring = new Spring(0);
    spring.target = 5;
    spring.velocity = 9;
    spring.snap();
    expect([spring.value, spring.target, spring.velocity]).toEqual([5, 5, 0]);
    spring.snap(2);
    expect([spring.value, spring.target, spring.velocity]).toEqual([2, 2, 0]);
  });

  it("a blink closes at once and springs open again", () => {
    const spring = new Spring(1, 900, 40);
    spring.velocity = 3;
    spring.blink();
    expect([spring.value, spring.velocity, spring.target]).toEqual([0.06, 0, 1]);
    for (let i = 0; i < 30; i++) spring.step(0.016);
    expect(spring.value).toBeCloseTo(1, 2);
  });
});
