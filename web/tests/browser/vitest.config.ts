import { defineConfig } from "vitest/config";
import page from "../../vite.config";

// The browser harness: the built page in Debian's chromium, one file at a
// time (each starts its own browser).
export default defineConfig({
  // The same constants as the page, so that the mock bridge answers its version.
  define: page.define,
  test: {
    root: new URL("../..", import.meta.url).pathname,
    environment: "node",
    include: ["tests/browser/**/*.spec.ts"],
    globalSetup: ["tests/browser/global-setup.ts"],
    testTimeout: 30_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
