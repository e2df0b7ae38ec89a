import "./styles/index.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppView } from "./app/AppView";
import { LocaleProvider } from "./i18n/LocaleProvider";
import { followWindowLayout } from "./ui/windowLayout";

// The breakpoints are on the document element before the first render.
followWindowLayout();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <LocaleProvider>
        <AppView />
      </LocaleProvider>
    </StrictMode>,
  );
}
