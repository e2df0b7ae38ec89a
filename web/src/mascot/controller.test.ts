import { describe, expect, it } from "vitest";
import { MascotController } from "./controller";
import { restPose, type MascotState } from "./geometry";
import { fakeElements } from "./testing";

const viewport = () => ({ width: 1000, height: 800 });

function controller(state: MascotState, random = () => 0.5) {
  const fake = fakeElements();
  return { ...fake, mascot: new MascotController(fake.elements, state, { random, viewport }) };
}

// Runs frames of `dt` seconds for `seconds`, starting at `start` ms.
function run(mascot: MascotController, seconds: number, start = 0, dt = 1 / 60) {
  let now = start;
  for (let t = 0; t < seconds; t += dt) {
    now += dt * 1000;
    mascot.frame(dt, now);
  }
  return now;
}

describe("rest pose", () => {
  it.each<MascotState>(["idle", "working", "success", "error"])(
    "%s at rest draws the still pose of its state, without breathing",
    (state) => {
      const { mascot, eyes, mouth, body } = controller(state);
      run(mascot, 0.5);
      mascot.rest();
      const pose = restPose(state);
      expect(eyes[0].get("d")).toBe(pose.eyes[0]);
      expect(eyes[1].get("d")).toBe(pose.eyes[1]);
      expect(eyes[0].get("stroke-width")).toBe(pose.eyeWidth);
      expect(mouth.get("d")).toBe(pose.mouth);
      expect(mouth.get("opacity")).toBe("1");
      expect(body.style.transform).toBe(
        "translateX(0.000%) rotateY(0.00deg) rotateX(0.00deg) rotateZ(0.00deg) scale(1.0000, 1.0000)",
      );
    },
  );

  it("a state change under reduced motion shows the new still pose at once", () => {
    const { mascot, eyes } = controller("idle");
    mascot.rest();
    mascot.setState("error", true);
    expect(eyes[0].get("d")).toBe(restPose("error").eyes[0]);
    mascot.setState("error", true); // the same state again changes nothing
    expect(mascot.elapsed).toBe(0);
  });
});

describe("behaviour", () => {
  it("an idle mascot follows the pointer for 1.5 s, then looks around on its own", () => {
    const { mascot } = controller("idle", () => 0.9);
    mascot.visible = true;
    // The pointer far to the right and above: clamped to the edge.
    mascot.lookAt(1000, 0, 0);
    mascot.behave(0.016, 16);
    // From the root's centre (148, 148): x 852 / 500 × 1.6 clamps to 1;
    // y −148 / 400 × 1.6 = −0.592.
    expect(mascot.gazeX.target).toBe(1);
    expect(mascot.gazeY.target).toBeCloseTo(-0.592, 9);
    mascot.behave(0.016, 1400);
    expect(mascot.pointer).not.toBeNull();
    mascot.behave(0.016, 1500);
    expect(mascot.pointer).toBeNull();
    // With the pointer gone the next look is a random one (r = 0.9).
    mascot.behave(0.6, 1600);
    expect(mascot.gazeX.target).toBeCloseTo(-0.9 + 1.8 * 0.9, 9);
  });

  it.each<MascotState>(["working", "success", "error"])("a %s mascot ignores the pointer", (state) => {
    const { mascot } = controller(state);
    const before = [mascot.gazeX.target, mascot.gazeY.target];
    mascot.lookAt(1000, 800, 0);
    mascot.behave(0.016, 16);
    expect([mascot.gazeX.target, mascot.gazeY.target]).toEqual(before);
  });

  it("a working mascot's mouth blinks like a cursor in 0.53 s stretches", () => {
    const { mascot, mouth } = controller("working");
    const seen: string[] = [];
    for (const t of [0.2, 0.6, 1.1, 1.7]) {
      mascot.frame(t - mascot.elapsed, t * 1000);
      seen.push(mouth.get("opacity") ?? "");
    }
    expect(seen).toEqual(["1", "0.15", "1", "0.15"]);
  });

  it("entering error shakes the mascot sideways", () => {
    const { mascot, body } = controller("idle");
    mascot.setState("error");
    expect(mascot.shake.velocity).toBe(160);
    mascot.frame(0.016, 16);
    expect(body.style.transform).toMatch(/^translateX\(0\.1\d\d%\)/);
  });

  it("entering success bounces and giggles for 2.4 s only", () => {
    const { mascot } = controller("idle", () => 0.99);
    mascot.setState("success");
    expect(mascot.scale.velocity).toBe(3.2);
    run(mascot, 2.4);
    const beats = mascot.schedule.beat;
    // Beats every 0.19 s from 0.3 s, with a pause after every sixth.
    expect(beats).toBeGreaterThanOrEqual(6);
    run(mascot, 3, 2400);
    expect(mascot.schedule.beat).toBe(beats);
  });

  it("an idle mascot blinks and its quirk reverts to dots", () => {
    const { mascot } = controller("idle", () => 0.1);
    // r = 0.1: first blink at 2.0 s, quirk at 6.4 s is the chevron (r < 0.6).
    run(mascot, 2.05);
    expect(mascot.blink.value).toBeLessThan(1);
    run(mascot, 4.4, 2050);
    expect(mascot.eyes[0].width.target).toBe(26);
    run(mascot, 0.7, 6450);
    expect(mascot.eyes[0].width.target).toBe(46);
  });
});
