import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { englishTexts } from "./english";

const SOURCE = join(import.meta.dirname, "..");

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    const isSource = /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name);
    return isSource && path !== join(SOURCE, "i18n", "english.ts") ? [path] : [];
  });
}

// The sentences the source hands to `t` or marks with `phrase`, as string
// literals. A call with anything but a literal is reported, since its text
// could not be checked, unless it passes on a sentence marked with `phrase`
// and says so: `t(name /* marked */)`.
function extract(text: string, file: string) {
  const sentences: string[] = [];
  const unreadable: string[] = [];
  const call = /(?<!function )\b(?:t|phrase)\(\s*/g;
  for (let match = call.exec(text); match; match = call.exec(text)) {
    const rest = text.slice(call.lastIndex);
    const literal = /^"((?:[^"\\\n]|\\.)*)"/.exec(rest);
    if (literal) {
      sentences.push(JSON.parse(`"${literal[1]}"`) as string);
    } else if (!/^\w+ \/\* marked \*\/\)/.test(rest)) {
      unreadable.push(`${file}: ${rest.slice(0, 40)}`);
    }
  }
  return { sentences, unreadable };
}

describe("the English table and the source", () => {
  const found = sourceFiles(SOURCE).map((path) =>
    extract(readFileSync(path, "utf8"), relative(SOURCE, path)),
  );
  const used = new Set(found.flatMap((f) => f.sentences));

  it("reads every call of t as a literal sentence", () => {
    expect(found.flatMap((f) => f.unreadable)).toEqual([]);
    expect(used.size).toBeGreaterThan(0);
  });

  it("translates every sentence the source uses", () => {
    expect([...used].filter((s) => !englishTexts.has(s))).toEqual([]);
  });

  it("holds no sentence the source does not use", () => {
    expect([...englishTexts.keys()].filter((s) => !used.has(s))).toEqual([]);
  });
});
