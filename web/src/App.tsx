import { useEffect, useState } from "react";
import { applicationVersion } from "./bridge";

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

  return (
    <div className="app-shell">
      <footer className="app-footer">
        <span className="version-text">Версия {version ?? "…"}</span>
      </footer>
    </div>
  );
}
