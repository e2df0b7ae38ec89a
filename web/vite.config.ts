import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The output folder is the one the application configuration names; the
// native build compiles its files into the executable. Nothing is inlined as a
// data: URL (the page's policy would still allow images, but fonts and scripts
// must come from the asset table), and the page gets exactly one script and
// one stylesheet.
export default defineConfig({
  plugins: [react()],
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
