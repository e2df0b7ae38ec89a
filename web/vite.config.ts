import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";

// One version for the whole product: the VERSION file at the top of the tree.
const version = readFileSync(new URL("../VERSION", import.meta.url), "utf8").trim();

// The output folder is the one the application configuration names; the
// native build compiles its files into the executable. Nothing is inlined as a
// data: URL (the page's policy would still allow images, but fonts and scripts
// must come from the asset table), and the page gets exactly one script and
// one stylesheet.
export default defineConfig({
  plugins: [react()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  clearScreen: false,
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
    // The page icon comes from the configuration folder beside this one.
    fs: { allow: [".", "../config"] },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
