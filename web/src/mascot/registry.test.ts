import { describe, expect, it } from "vitest";
import { restPose } from "./geometry";
import { createMascotRegistry } from "./registry";
import { FakePage, fakeElements } from "./testing";

function setup() {
  const page = new FakePage();
  const registry = createMascotRegistry(page.host);
  return { page, registry };
}

describe("the page-wide loop", () => {
  it("runs only while a mascot is visible, and stops when none is", () => {
    const { page, registry } = setup();
    const fake = fakeElements();
    const mascot = registry.register(fake.elements, "working");
    expect(registry.running()).toBe(false); // nothing is on screen yet
    page.show(fake.elements.root);
    expect(registry.running()).toBe(true);
    page.advance(16);
    expect(fake.body.style.transform).not.toBe("");
    page.show(fake.elements.root, false);
    page.advance(16); // the frame in flight finds nothing visible
    expect(registry.running()).toBe(false);
    expect(page.frames.size).toBe(0);
    mascot.dispose();
  });

  it("caps the frame step however long the pause was", () => {
    const { page, registry } = setup();
    const fake = fakeElements();
    const { controller } = registry.register(fake.elements, "error");
    page.show(fake.elements.root);
    page.advance(5000);
    expect(controller.elapsed).toBeCloseTo(0.033, 9);
  });

  it("stops while the window is hidden and starts again when it is shown", () => {
    const { page, registry } = setup();
    const fake = fakeElements();
    registry.register(fake.elements, "idle");
    page.show(fake.elements.root);
    page.setHidden(true);
    expect(registry.running()).toBe(false);
    expect(page.frames.size).toBe(0);
    page.show(fake.elements.root); // an observer report while hidden starts nothing
    expect(registry.running()).toBe(false);
    page.setHidden(false);
    expect(registry.running()).toBe(true);
  });

  it("two mascots share one loop; removing one keeps the other animating", () => {
    const { page, registry } = setup();
    const first = fakeElements();
    const second = fakeElements();
    const a = registry.register(first.elements, "working");
    const b = registry.register(second.elements, "working");
    page.show(first.elements.root);
    page.show(second.elements.root);
    expect(page.frames.size).toBe(1);
    a.dispose();
    page.advance(16);
    expect(second.body.style.transform).not.toBe("");
    expect(registry.running()).toBe(true);
    expect(page.pointerListeners.size).toBe(1);
    b.dispose();
    expect(registry.running()).toBe(false);
    expect(page.pointerListeners.size).toBe(0);
    expect(page.visibilityListeners.size).toBe(0);
    expect(page.motionListeners.size).toBe(0);
    expect(page.observed.size).toBe(0);
    b.dispose(); // a second dispose is harmless
    expect(registry.size()).toBe(0);
  });

  it("moves the pointer gaze of visible mascots only", () => {
    const { page, registry } = setup();
    const shown = fakeElements();
    const offscreen = fakeElements();
    const a = registry.register(shown.elements, "idle");
    const b = registry.register(offscreen.elements, "idle");
    page.show(shown.elements.root);
    for (const listener of page.pointerListeners) listener({ clientX: 900, clientY: 100 });
    expect(a.controller.pointer).not.toBeNull();
    expect(b.controller.pointer).toBeNull();
  });
});

describe("reduced motion", () => {
  it("runs no loop and shows the still pose of each state", () => {
    const { page, registry } = setup();
    page.reduce = true;
    const idle = fakeElements();
    const error = fakeElements();
    registry.register(idle.elements, "idle");
    const second = registry.register(error.elements, "error");
    page.show(idle.elements.root);
    page.show(error.elements.root);
    expect(registry.running()).toBe(false);
    expect(idle.eyes[0].get("d")).toBe(restPose("idle").eyes[0]);
    expect(error.eyes[0].get("d")).toBe(restPose("error").eyes[0]);
    second.setState("success");
    expect(error.eyes[0].get("d")).toBe(restPose("success").eyes[0]);
    expect(registry.running()).toBe(false);
  });

  it("turning it on stops the loop and poses every mascot; turning it off starts it", () => {
    const { page, registry } = setup();
    const fake = fakeElements();
    registry.register(fake.elements, "idle");
    page.show(fake.elements.root);
    page.advance(16);
    page.advance(16);
    page.setReducedMotion(true);
    expect(registry.running()).toBe(false);
    expect(page.frames.size).toBe(0);
    expect(fake.eyes[0].get("d")).toBe(restPose("idle").eyes[0]);
    page.setReducedMotion(false);
    expect(registry.running()).toBe(true);
  });
});
