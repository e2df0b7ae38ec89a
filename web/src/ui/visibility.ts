// The page's visibility as WebKitGTK reports it: hidden while the window is
// hidden or minimised. Shared by everything that pauses while nobody looks.

export interface PageVisibility {
  hidden(): boolean;
  // Calls `listener` whenever the page's visibility may have changed;
  // answers the function that stops it.
  onVisibilityChange(listener: () => void): () => void;
}

export function pageVisibility(): PageVisibility {
  return {
    hidden: () => document.hidden,
    onVisibilityChange(listener) {
      document.addEventListener("visibilitychange", listener);
      return () => document.removeEventListener("visibilitychange", listener);
    },
  };
}
