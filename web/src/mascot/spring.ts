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

export function springStep(spring: SpringParameters, dt: number): SpringMotion {
  const acceleration =
    spring.stiffness * (spring.target - spring.value) - spring.damping * spring.velocity;
  const velocity = spring.velocity + acceleration * dt;
  return { value: spring.value + velocity * dt, velocity };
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
    const next = springStep(this, dt);
    this.value = next.value;
    this.velocity = next.velocity;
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
