// Serves a built page the way the native shell serves the asset table: the
// same fallbacks to the page document, and on every page the same content
// security policy — the configured one, read from the native configuration,
// with the script's hash and a fresh nonce added to the script sources.
import { createHash, randomBytes } from "node:crypto";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, normalize } from "node:path";

const ROOT = new URL("../../..", import.meta.url).pathname;

export function configuredPolicy(): string {
  const header = readFileSync(join(ROOT, "src/app_config/app_config.h"), "utf8");
  const start = header.indexOf("kContentSecurityPolicy");
  const literals = header.slice(start, header.indexOf(";\n", header.indexOf('"', start))).match(/"([^"]*)"/g);
  if (start < 0 || !literals) throw new Error("no content security policy in app_config.h");
  return literals.map((l) => l.slice(1, -1)).join("");
}

// The shell's rule: hashes and the nonce go to script-src, made from
// default-src when absent, unless the sources allow inline code already.
export function pagePolicy(configured: string, scriptHashes: string[], nonce: string): string {
  const directives = configured
    .split(";")
    .map((d) => d.trim().split(/\s+/).filter(Boolean))
    .filter((parts) => parts.length > 0)
    .map(([name, ...sources]) => ({ name: name.toLowerCase(), sources }));
  const takes = (sources: string[]) =>
    !sources.some((s) => s.toLowerCase() === "'unsafe-inline'") &&
    !(sources.length === 1 && sources[0].toLowerCase() === "'none'");
  let script = directives.find((d) => d.name === "script-src");
  if (!script) {
    const fallback = directives.find((d) => d.name === "default-src");
    if (fallback && takes(fallback.sources)) {
      script = { name: "script-src", sources: [...fallback.sources] };
      directives.push(script);
    }
  }
  if (script && takes(script.sources)) {
    for (const source of [...scriptHashes, `'nonce-${nonce}'`]) {
      if (!script.sources.includes(source)) script.sources.push(source);
    }
  }
  return directives.map((d) => [d.name, ...d.sources].join(" ")).join("; ");
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".svg": "image/svg+xml",
};

function files(folder: string, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) {
      for (const [key, value] of files(path, `${prefix}/${name}`)) out.set(key, value);
    } else {
      out.set(`${prefix}/${name}`, path);
    }
  }
  return out;
}

export interface PageServer {
  origin: string;
  close(): Promise<void>;
}

export async function servePage(dist: string): Promise<PageServer> {
  const table = files(dist);
  const hashes = [...table]
    .filter(([key]) => key.startsWith("/assets/") && key.endsWith(".js"))
    .map(([, path]) => `'sha256-${createHash("sha256").update(readFileSync(path)).digest("base64")}'`);
  const policy = configuredPolicy();
  const server: Server = createServer((request, response) => {
    const raw = decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname);
    const path = normalize(raw).replace(/^\/+/, "");
    const key = (text: string) => (text.startsWith("/") ? text : `/${text}`);
    const candidates = [key(path), key(`${path}.html`), key(`${path}/index.html`), "/index.html"];
    const found = candidates.find((c) => table.has(c));
    if (!found) {
      response.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = {
      "Content-Type": TYPES[extname(found)] ?? "application/octet-stream",
      "Cache-Control": "no-store",
    };
    if (found.endsWith(".html")) {
      headers["Content-Security-Policy"] = pagePolicy(policy, hashes, randomBytes(16).toString("base64"));
    }
    response.writeHead(200, headers).end(readFileSync(table.get(found) as string));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("no address");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
