// The footprint catalogue: the manifest joined with its words once at start,
// and the queries the summary and the sheet share (scope filter, selection
// of the chosen applications, the platform).

import {
  clientFootprintManifest,
  type ActivationScope,
  type AppId,
  type FootprintManifest,
  type ManifestPlace,
  type Platform,
  type PlatformTexts,
} from "./manifest";
import { footprintTexts, type FootprintTexts, type Words } from "./texts";

export interface CataloguePlace extends ManifestPlace {
  what: Words;
  when?: Words;
  inScope?: Words;
}

export interface CatalogueApp {
  id: AppId;
  name: Words;
  folders: PlatformTexts<string[]>;
  places: CataloguePlace[];
}

export interface FootprintCatalogue {
  version: number;
  apps: CatalogueApp[];
  computer: CataloguePlace[];
  projects: CataloguePlace[];
  reads: Words[];
  notRead: Words[];
  sends: Words[];
  neverSends: Words[];
  removal: Words[];
  dataInService: Words;
}

function own<T>(table: Partial<Record<string, T>>, key: string): T | undefined {
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

// Every place must have its purpose text; a catalogue without one must not
// start, rather than show an empty line.
export function buildCatalogue(
  manifest: FootprintManifest,
  texts: FootprintTexts,
): FootprintCatalogue {
  const join = (place: ManifestPlace): CataloguePlace => {
    const what = own(texts.purposes, place.id);
    if (!what) throw new Error("client-footprint: no words for the place " + place.id);
    return {
      ...place,
      what,
      ...(place.condition ? { when: texts.conditions[place.condition] } : {}),
      ...(place.scope ? { inScope: texts.scopes[place.scope] } : {}),
    };
  };
  const codeFolders = manifest.codeFolders.join(", ");
  const fill = (words: Words): Words => ({
    ru: words.ru.split("{codeFolders}").join(codeFolders),
    en: words.en.split("{codeFolders}").join(codeFolders),
  });
  return {
    version: manifest.version,
    apps: manifest.apps.map((app) => ({
      id: app.id,
      name: own(texts.names, app.id) ?? { ru: app.id, en: app.id },
      folders: app.folders,
      places: app.places.map(join),
    })),
    computer: manifest.computer.map(join),
    projects: manifest.projects.map(join),
    reads: texts.reads.map(fill),
    notRead: texts.notRead,
    sends: texts.sends,
    neverSends: texts.neverSends,
    removal: texts.removal,
    dataInService: texts.dataInService,
  };
}

const keptIn = (scope: ActivationScope) => (place: ManifestPlace) =>
  place.scope === undefined || place.scope === scope;

// A folder ending in a separator holds every path below it and names the
// path without that separator; any other folder matches only itself.
function folderMatches(folder: string, path: string): boolean {
  if (folder.endsWith("/") || folder.endsWith("\\")) {
    return path.startsWith(folder) || path === folder.slice(0, -1);
  }
  return path === folder;
}

// The catalogue as it is under one activation scope: places of the other
// scope go, applications left without places go, and each application keeps
// only the folders that hold one of its kept places. Conditions only show.
export function filterByScope(
  catalogue: FootprintCatalogue,
  scope: ActivationScope,
): FootprintCatalogue {
  const apps: CatalogueApp[] = [];
  for (const app of catalogue.apps) {
    const places = app.places.filter(keptIn(scope));
    if (places.length === 0) continue;
    const folders = (platform: Platform) =>
      app.folders[platform].filter((folder) =>
        places.some((place) => folderMatches(folder, place.path[platform])),
      );
    apps.push({
      ...app,
      places,
      folders: { macos: folders("macos"), windows: folders("windows"), linux: folders("linux") },
    });
  }
  return {
    ...catalogue,
    apps,
    computer: catalogue.computer.filter(keptIn(scope)),
    projects: catalogue.projects.filter(keptIn(scope)),
  };
}

// The chosen applications in catalogue order, whatever order they were
// chosen in; ids the catalogue does not know are ignored.
export function selectApps(
  catalogue: FootprintCatalogue,
  chosen: readonly string[],
): CatalogueApp[] {
  return catalogue.apps.filter((app) => chosen.includes(app.id));
}

// Android agents also say "Linux", but they are not a desktop this client
// runs on; anything unrecognised keeps the macOS paths.
export function platformOf(userAgent: string): Platform {
  const agent = userAgent.toLowerCase();
  if (agent.includes("windows")) return "windows";
  if (agent.includes("linux") && !agent.includes("android")) return "linux";
  return "macos";
}

export const clientFootprint = buildCatalogue(clientFootprintManifest, footprintTexts);

export const platform: Platform = platformOf(
  typeof navigator === "undefined" ? "" : navigator.userAgent,
);
