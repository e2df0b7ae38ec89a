import { useLocale } from "../i18n/LocaleProvider";
import { Sheet } from "../ui/Sheet";
import {
  clientFootprint,
  filterByScope,
  platform,
  selectApps,
  type CataloguePlace,
} from "./catalogue";
import type { ActivationScope, PlaceKind } from "./manifest";
import type { Words } from "./texts";

interface FootprintProps {
  apps: readonly string[];
  scope: ActivationScope;
}

type Translate = (text: string) => string;

function kindLabel(t: Translate, kind: PlaceKind | string): string {
  switch (kind) {
    case "rules":
      return t("Правила");
    case "skills":
      return t("Навыки");
    case "hooks":
      return t("Хуки");
    case "connections":
      return t("Подключения");
    case "settings":
      return t("Настройки");
    case "program":
      return t("Программа");
    case "record":
      return t("Запись");
    case "schedule":
      return t("Фоновое задание");
    case "keys":
      return t("Ключи");
    default:
      return kind;
  }
}

function useFootprint({ apps, scope }: FootprintProps) {
  const { t, locale } = useLocale();
  const filtered = filterByScope(clientFootprint, scope);
  const say = (words: Words) => words[locale];
  return { t, say, filtered, selected: selectApps(filtered, apps) };
}

// The side rail's short answer: which folders get files, and what happens
// in project folders. The sheet holds the rest.
export function FootprintSummary(props: FootprintProps & { onOpen: () => void }) {
  const { t, say, selected } = useFootprint(props);
  const nothingChosen = props.apps.length === 0;
  return (
    <div className="footprint-summary">
      {props.scope === "selected_projects" && !nothingChosen ? (
        <p className="sync-note">
          {t(
            "В папки ИИ-приложений добавляются только подключения Claude Code к выбранным проектам и команды режимов.",
          )}
        </p>
      ) : null}
      {selected.length > 0 ? (
        <ul className="footprint-apps" aria-label={t("Папки, в которые приложение добавит файлы")}>
          {selected.map((app) => (
            <li key={app.id}>
              <strong>{say(app.name)}</strong>
              {app.folders[platform].map((folder) => (
                <code key={folder}>{folder}</code>
              ))}
            </li>
          ))}
        </ul>
      ) : nothingChosen ? (
        <p className="footprint-empty">
          {t("Выберите ИИ-приложения — здесь появится, куда приложение добавит файлы.")}
        </p>
      ) : null}
      <dl className="file-scope">
        <dt>{t("Папки проектов")}</dt>
        <dd>
          {props.scope === "selected_projects"
            ? t(
                "Код и документы приложение не открывает. В выбранные проекты добавляются навыки, правила и подключения; в git они не попадают.",
              )
            : t(
                "Код и документы приложение не открывает. В папку проекта попадают только навыки проекта — если вы свяжете её с проектом на сайте.",
              )}
        </dd>
      </dl>
      <button type="button" className="link-button footprint-open" onClick={props.onOpen}>
        {t("Подробно: что добавится, что уходит на сервер и как всё убрать")}
      </button>
    </div>
  );
}

function PlaceList({ places, t, say }: { places: CataloguePlace[]; t: Translate; say: (w: Words) => string }) {
  return (
    <ul className="footprint-places">
      {places.map((place) => {
        let kind = kindLabel(t, place.kind);
        if (place.ownership === "part") kind += " · " + t("рядом с вашим: остальное не меняется");
        if (place.when) kind += " · " + say(place.when);
        if (place.inScope) kind += " · " + say(place.inScope);
        return (
          <li key={place.id}>
            <code>{place.path[platform]}</code>
            <span className="footprint-kind">{kind}</span>
            <p>{say(place.what)}</p>
          </li>
        );
      })}
    </ul>
  );
}

function FactGroup({ title, facts, say }: { title: string; facts: Words[]; say: (w: Words) => string }) {
  return (
    <div className="footprint-group">
      <h4>{title}</h4>
      <ul className="footprint-facts">
        {facts.map((fact) => (
          <li key={fact.ru}>{say(fact)}</li>
        ))}
      </ul>
    </div>
  );
}

// Everything the connection does on this computer, for the chosen
// applications and scope, in a modal sheet.
export function FootprintSheet(props: FootprintProps & { onClose: () => void }) {
  const { t, say, filtered, selected } = useFootprint(props);
  return (
    <Sheet
      titleId="footprint-title"
      title={t("Что изменится на компьютере")}
      closeLabel={t("Закрыть")}
      onClose={props.onClose}
      footer={
        <button type="button" className="primary-button" onClick={props.onClose}>
          {t("Понятно")}
        </button>
      }
    >
      {props.apps.length === 0 ? (
        <p className="footprint-empty">
          {t("Выберите ИИ-приложения на прошлом шаге — здесь будет, что добавится в каждое из них.")}
        </p>
      ) : null}
      {selected.map((app) => (
        <section key={app.id} className="footprint-section">
          <h3>{say(app.name)}</h3>
          <PlaceList places={app.places} t={t} say={say} />
        </section>
      ))}
      <section className="footprint-section">
        <h3>{t("На этом компьютере")}</h3>
        <PlaceList places={filtered.computer} t={t} say={say} />
      </section>
      <section className="footprint-section">
        <h3>{t("В папках проектов")}</h3>
        <PlaceList places={filtered.projects} t={t} say={say} />
      </section>
      <section className="footprint-section footprint-columns">
        <div>
          <FactGroup title={t("Что приложение читает")} facts={filtered.reads} say={say} />
          <FactGroup title={t("Что не читает")} facts={filtered.notRead} say={say} />
        </div>
        <div>
          <FactGroup title={t("Что уходит на сервер")} facts={filtered.sends} say={say} />
          <FactGroup title={t("Что не уходит")} facts={filtered.neverSends} say={say} />
        </div>
      </section>
      <section className="footprint-section">
        <h3>{t("Как всё убрать")}</h3>
        <ul className="footprint-facts">
          {filtered.removal.map((fact) => (
            <li key={fact.ru}>{say(fact)}</li>
          ))}
        </ul>
        <p className="footprint-note">{say(filtered.dataInService)}</p>
      </section>
    </Sheet>
  );
}
