// The stylesheet's breakpoints, chosen from the size of the window.
//
// A width media query would do in a browser, but WebKitGTK leaves a classic
// scrollbar out of the width it matches: a 781 px window whose page scrolls
// matched "max-width: 780px" and took the one-column layout, which is taller
// and so keeps the scrollbar. innerWidth and innerHeight count the scrollbar
// in every engine, so the layout is chosen from them and written on the
// document element as the tokens of "data-layout", on which the breakpoint
// rules select.

export type LayoutToken = "one-column" | "low" | "stacked-rows";

export function layoutTokens(width: number, height: number): LayoutToken[] {
  const tokens: LayoutToken[] = [];
  if (width <= 780) tokens.push("one-column");
  // A low window keeps two columns and tightens their vertical spacing.
  if (width >= 781 && height <= 700) tokens.push("low");
  if (width <= 620) tokens.push("stacked-rows");
  return tokens;
}

export interface LayoutHost {
  size(): { width: number; height: number };
  setLayout(value: string): void;
  // Calls `listener` when the window's size may have changed; answers the
  // function that stops it.
  onResize(listener: () => void): () => void;
}

export function windowHost(view: Window = window): LayoutHost {
  const root = view.document.documentElement;
  return {
    size: () => ({ width: view.innerWidth, height: view.innerHeight }),
    setLayout(value) {
      if (root.getAttribute("data-layout") !== value) root.setAttribute("data-layout", value);
    },
    onResize(listener) {
      view.addEventListener("resize", listener);
      return () => view.removeEventListener("resize", listener);
    },
  };
}

// Writes the layout now, before the first render, and again on every resize.
export function followWindowLayout(host: LayoutHost = windowHost()): () => void {
  const update = () => {
    const { width, height } = host.size();
    host.setLayout(layoutTokens(width, height).join(" "));
  };
  update();
  return host.onResize(update);
}
