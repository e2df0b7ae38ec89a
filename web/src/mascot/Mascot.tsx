import { useEffect, useId, useRef, useState } from "react";
import brainUrl from "./orlend-brain.webp";
import { restPose, type MascotState } from "./geometry";
import { registerMascot, type MascotRegistration } from "./registry";

export type { MascotState } from "./geometry";

interface MascotProps {
  state: MascotState;
  size?: number;
}

// The animated character: a raster brain with a vector face over it.
// Decoration only, so hidden from assistive technology. The first paint is
// the still pose of the state it mounts with; from then on the page-wide
// registry writes the face directly.
export function Mascot({ state, size = 96 }: MascotProps) {
  const filterId = "mascot-glow-" + useId().replace(/[^A-Za-z0-9_-]/g, "");
  const [firstState] = useState(state);
  const pose = restPose(firstState);
  const root = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const leftEye = useRef<SVGPathElement>(null);
  const rightEye = useRef<SVGPathElement>(null);
  const mouth = useRef<SVGPathElement>(null);
  const registration = useRef<MascotRegistration | null>(null);

  useEffect(() => {
    if (!root.current || !body.current || !leftEye.current || !rightEye.current || !mouth.current) {
      return;
    }
    const registered = registerMascot(
      {
        root: root.current,
        body: body.current,
        eyes: [leftEye.current, rightEye.current],
        mouth: mouth.current,
      },
      firstState,
    );
    registration.current = registered;
    return () => {
      registration.current = null;
      registered.dispose();
    };
  }, [firstState]);

  useEffect(() => {
    registration.current?.setState(state);
  }, [state]);

  return (
    <div
      ref={root}
      className="mascot"
      aria-hidden="true"
      data-state={state}
      style={{ width: size, height: size }}
    >
      <div ref={body} className="mascot-body">
        <img src={brainUrl} alt="" width={640} height={640} draggable={false} />
        <svg viewBox="0 0 640 640" focusable="false">
          <defs>
            {/* The glow's region is the drawing's own box and a tenth more
                on every side, not the strokes' bounding box: that box leaves
                out the strokes' width and the blur around them, and would cut
                the glow, even the top of a pill or a dot, off in a hard-edged
                rectangle. The face never comes near the drawing's edges, so
                the blur fades out fully inside this region. */}
            <filter
              id={filterId}
              filterUnits="userSpaceOnUse"
              x="-10%"
              y="-10%"
              width="120%"
              height="120%"
            >
              <feGaussianBlur in="SourceGraphic" stdDeviation="5" result="glow" />
              <feMerge>
                <feMergeNode in="glow" />
                <feMergeNode in="SourceGraphic" />
              </feMerge>
            </filter>
          </defs>
          <g filter={`url(#${filterId})`}>
            <path ref={leftEye} d={pose.eyes[0]} strokeWidth={pose.eyeWidth} />
            <path ref={rightEye} d={pose.eyes[1]} strokeWidth={pose.eyeWidth} />
            <path ref={mouth} d={pose.mouth} strokeWidth="26" />
          </g>
        </svg>
      </div>
    </div>
  );
}
