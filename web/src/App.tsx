import { useEffect, useState } from "react";
import { applicationVersion, insideShell, invoke } from "./bridge";

export function App() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let active = true;
    applicationVersion().then(
      (answer) => {
        if (active) setVersion(answer);
      },
      () => {
        // The version stays unknown.
      },
    );
    return () => {
      active = false;
    };
  }, []);

  // Asking for the snapshot once at start is what lets the native side
  // discover a stored credential, which the schedule and the command poll
  // wait for. Its answer is not shown yet.
  useEffect(() => {
    if (insideShell()) invoke("get_companion_snapshot").catch(() => undefined);
  }, []);

  return (
    <div className="app-shell">
      <footer className="app-footer">
        <span className="version-text">Версия {version ?? "…"}</span>
      </footer>
    </div>
  );
}
