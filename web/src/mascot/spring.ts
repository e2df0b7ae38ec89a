// A damped spring, integrated with semi-implicit Euler steps: the velocity
// first, then the value with the new velocity.

export interface SpringMotion {
  value: number;
  velocity: number;
}

export interface SpringParameters extends SpringMotion {
  target: number;
  stiffness: number;
  damping: number;
}

// One step in place: it runs for every spring of every mascot each frame,
// and a new object per call is garbage the page's heap would otherwise pile
// up while the mascot moves.
function advance(spring: SpringParameters, dt: number): void {
  const acceleration =
    spring.stiffness * (spring.target - spring.value) - spring.damping * spring.velocity;
  spring.velocity = spring.velocity + acceleration * dt;
  spring.value = spring.value + spring.velocity * dt;
}

export function springStep(spring: SpringParameters, dt: number): SpringMotion {
  const next = { ...spring };
  advance(next, dt);
  return { value: next.value, velocity: next.velocity };
}

export class Spring implements SpringParameters {
  value: number;
  velocity = 0;
  target: number;
  stiffness: number;
  damping: number;

  constructor(value: number, stiffness = 260, damping = 20) {
    this.value = value;
    this.target = value;
    this.stiffness = stiffness;
    this.damping = damping;
  }

  step(dt: number): void {
    advance(this, dt);
  }

  snap(value = this.target): void {
    this.value = value;
    this.target = value;
    this.velocity = 0;
  }

  // A blink closes at once; the target stays, so it springs open again.
  blink(): void {
    this.value = 0.06;
    this.velocity = 0;
  }
}
