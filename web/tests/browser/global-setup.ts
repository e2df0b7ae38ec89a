// The page under test: the build named by WEB_DIST (the native build passes
// its own), or a fresh build of the sources into a temporary folder.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
    artifacts: string;
  }
}

export default async function setup(project: TestProject) {
  const web = new URL("../..", import.meta.url).pathname;
  let dist = process.env.WEB_DIST;
  let temporary: string | null = null;
  if (!dist) {
    temporary = mkdtempSync(join(tmpdir(), "page-build-"));
    dist = join(temporary, "dist");
    // The test runner sets NODE_ENV to "test", which would build React's
    // development variant; the page is tested as it ships.
    const previous = process.env.NODE_ENV;
    process.env.NODE_ENV = "production";
    try {
      await build({ root: web, mode: "production", logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });
    } finally {
      process.env.NODE_ENV = previous;
    }
  }
  project.provide("dist", dist);
  project.provide("artifacts", process.env.WEB_ARTIFACTS ?? join(web, "..", "build", "test-artifacts", "web"));
  return () => {
    if (temporary) rmSync(temporary, { recursive: true, force: true });
  };
}
