// The message catalogue: the sentences the window shows for the codes it
// receives. Every table is a function of `t` and answers its texts in the
// current language, built anew on every call. Lookups are by own key only
// (the tables are Maps), so a code such as "constructor" is simply absent.
import type { Translate } from "../i18n/translate";

export type UpdateStatus = "idle" | "checking" | "current" | "available" | "failed";

export interface TitledText {
  title: string;
  body: string;
}

// The footer's update check; "idle" shows nothing and has no entry.
export function updateStatusTexts(t: Translate): ReadonlyMap<string, string> {
  return new Map([
    ["checking", t("Проверяем обновления…")],
    ["current", t("Установлена последняя версия")],
    ["available", t("Есть обновление — нажмите «Установить» вверху окна")],
    ["failed", t("Не удалось проверить обновления. Проверьте сеть и нажмите ещё раз")],
  ]);
}

// Title and body for each reason of an enrolment that asks the user to act.
export function authorizationReasonTexts(t: Translate): ReadonlyMap<string, TitledText> {
  return new Map([
    ["authorization_canceled", { title: t("Подключение отменено"), body: t("Запустите подключение заново, когда будете готовы продолжить в браузере.") }],
    ["authorization_denied", { title: t("Доступ не подтверждён"), body: t("Компьютер не был добавлен. Повторите попытку и подтвердите компьютер в браузере.") }],
    ["authorization_expired", { title: t("Время подтверждения истекло"), body: t("Одноразовый запрос больше не действует. Создайте новый — старый использовать нельзя.") }],
    ["callback_invalid", { title: t("Ответ браузера не распознан"), body: t("Для безопасности этот запрос закрыт. Начните подключение заново.") }],
    ["callback_state_mismatch", { title: t("Проверка безопасности не пройдена"), body: t("Ответ относится не к этому запросу. Данные не сохранены; начните заново.") }],
    ["credential_access_required", { title: t("Разрешите доступ к подключению"), body: t("Система попросит пароль связки ключей, чтобы открыть сохранённую запись Orlend.") }],
    ["credential_access_denied", { title: t("Доступ к подключению не разрешён"), body: t("Ничего не изменено. Orlend не будет повторять запрос автоматически — откройте системное окно снова, когда будете готовы.") }],
    ["duplicate_callback", { title: t("Получен повторный ответ"), body: t("Чтобы не использовать результат дважды, подключение остановлено. Запустите новый запрос.") }],
    ["redemption_failed", { title: t("Не удалось завершить подключение"), body: t("Сервис отклонил одноразовый код. Создайте новый запрос и повторите подтверждение.") }],
    ["redemption_result_lost", { title: t("Результат подключения не сохранён"), body: t("Нельзя безопасно повторить последний шаг. Запустите новое подключение.") }],
  ]);
}

// The sync engine's own failures while preparing a run, in its order.
export function companionFailureTexts(t: Translate): ReadonlyMap<string, string> {
  return new Map([
    ["runtime_connection_unavailable", t("Не удалось связаться с сервером синхронизации. Проверьте интернет, VPN и фаервол: приложению нужен доступ в интернет")],
    ["runtime_server_error", t("Сервер синхронизации ответил ошибкой. Если ошибка не проходит больше часа, напишите в поддержку")],
    ["runtime_verification_failed", t("Проверка обновления синхронизации не пройдена. Установите свежую версию приложения с сайта")],
    ["runtime_installation_failed", t("Не удалось установить синхронизацию на этом компьютере. Если ошибка повторится, установите свежую версию приложения с сайта")],
    ["credential_unavailable", t("Не удалось прочитать сохранённое подключение компьютера")],
    ["trust_changed", t("Проверка безопасности обновления не пройдена: ключ подписи изменился. Установите свежую версию приложения с сайта")],
    ["trust_unknown", t("Проверка безопасности обновления не пройдена: приложение не знает новый ключ подписи. Установите свежую версию приложения с сайта")],
    ["install_failed", t("Первая установка синхронизации не завершилась. Если ошибка повторится, установите свежую версию приложения с сайта")],
    ["sync_start_failed", t("Не удалось запустить синхронизацию")],
    ["apps_need_update", t("Для выбранных приложений нужна новая версия синхронизации. Она придёт с обновлением; пока выберите Codex или Claude Code")],
  ]);
}

// The stages of a sync client run; each begins in lower case.
export function syncStageTexts(t: Translate): ReadonlyMap<string, string> {
  return new Map([
    ["mcp_preflight", t("не удалось получить подключения памяти и контекста")],
    ["signed_release", t("не удалось скачать или проверить обновление синхронизации")],
    ["client_runtime", t("не удалось обновить синхронизацию на этом компьютере")],
    ["command_claim", t("не удалось получить команду от Orlend")],
    ["provider_installation", t("установка приложений не завершилась")],
    ["mcp_configuration", t("не удалось настроить память и контекст для приложений")],
    ["managed_mcp_configuration", t("не удалось настроить внешние инструменты")],
    ["collaboration_channel", t("не удалось подключить канал задач к ИИ-приложениям")],
    ["app_agent_channels", t("не удалось подключить ИИ-приложения к задачам, памяти и контексту")],
    ["scheduled_task", t("не удалось настроить фоновую проверку")],
    ["project_activation", t("не удалось включить Orlend в выбранных проектах")],
    ["report", t("сервер не подтвердил результат синхронизации")],
  ]);
}

// The services whose failures arrive as a structured reason.
export function serviceSubjectTexts(t: Translate): ReadonlyMap<string, string> {
  return new Map([
    ["agentMemory", t("Сервис памяти")],
    ["projectContext", t("Сервис контекста проектов")],
  ]);
}

// The phases of a structured service reason.
export function servicePhaseTexts(t: Translate): ReadonlyMap<string, string> {
  return new Map([
    ["credential", t("при получении ключа доступа")],
    ["initialize", t("при подключении")],
  ]);
}

// The names of the services in the connection check's list.
export function serviceLabels(t: Translate): ReadonlyMap<string, string> {
  return new Map([
    ["collaboration", t("Задачи")],
    ["agentMemory", t("Память")],
    ["projectContext", t("Контекст проектов")],
  ]);
}

// Reasons of the connection check for an application or one of its services.
export function checkReasonTexts(t: Translate): ReadonlyMap<string, string> {
  return new Map([
    ["entry_missing", t("Подключение не записано в настройки приложения. Нажмите «Синхронизировать сейчас».")],
    ["entry_not_bridge", t("Подключено по старой схеме. Нажмите «Синхронизировать сейчас» — подключение обновится.")],
    ["config_missing", t("Настройки приложения не найдены: похоже, оно ещё ни разу не запускалось на этом компьютере. Откройте его и нажмите «Синхронизировать сейчас».")],
    ["config_unreadable", t("Не удалось прочитать настройки приложения. Проверьте, что файл настроек не повреждён, и нажмите «Синхронизировать сейчас».")],
    ["timeout", t("Сервис не ответил вовремя. Проверьте интернет и нажмите «Синхронизировать сейчас».")],
    ["bridge_not_started", t("Программа подключения не запустилась. Нажмите «Синхронизировать сейчас» — она установится заново.")],
    ["bridge_stopped", t("Программа подключения остановилась без ответа. Нажмите «Синхронизировать сейчас».")],
    ["mcp_endpoint_unreachable", t("Нет связи с Orlend. Проверьте интернет и нажмите «Синхронизировать сейчас».")],
    ["control_plane_unreachable", t("Нет связи с Orlend. Проверьте интернет и нажмите «Синхронизировать сейчас».")],
    ["app_agent_paused", t("Владелец пространства приостановил доступ для этого приложения. Возобновить его можно в карточке компьютера на сайте.")],
    ["app_agent_revoked", t("Владелец пространства отозвал доступ для этого приложения.")],
    ["app_agent_other_connection", t("Приложение подключено под другой учётной записью. Нажмите «Синхронизировать сейчас».")],
    ["app_agent_not_registered", t("Приложение ещё не подключено к пространству. Нажмите «Синхронизировать сейчас».")],
    ["app_agent_key_changed", t("Ключ приложения на этом компьютере изменился. Нажмите «Синхронизировать сейчас» — он зарегистрируется заново.")],
    ["selected_projects_only", t("У чата нет папок проектов, а Orlend на этом компьютере работает только в выбранных проектах. Чтобы подключить чат, выберите «Во всех проектах» в карточке компьютера на сайте.")],
    ["no_project_folder", t("Orlend пока не работает ни в одной папке проекта. Отметьте проекты в карточке компьютера на сайте и нажмите «Синхронизировать сейчас».")],
    ["work_sessions_not_sent", t("Последнюю попытку передать сведения о чате не удалось завершить. Нажмите «Синхронизировать сейчас»; если ошибка повторится, напишите в поддержку.")],
  ]);
}

// Reasons for one project folder; each begins in lower case.
export function folderReasonTexts(t: Translate): ReadonlyMap<string, string> {
  return new Map([
    ["config_missing", t("в папке проекта нет подключений Orlend. Нажмите «Синхронизировать сейчас».")],
    ["entry_missing", t("в папке проекта нет подключений Orlend. Нажмите «Синхронизировать сейчас».")],
    ["config_unreadable", t("не удалось прочитать настройки приложения в папке проекта. Проверьте, что файл не повреждён.")],
    ["untrusted", t("Codex читает подключения проекта, только когда вы доверяете проекту: откройте папку в Codex и подтвердите доверие.")],
  ]);
}

// How memory and tasks are divided by project, and the link behind it.
export function projectScopeTexts(t: Translate): { sentence: string; more: string } {
  return {
    sentence: t("Память и задачи разделены по проектам: агент узнаёт проект по git-репозиторию папки, в которой вы работаете."),
    more: t("Подробнее на сайте"),
  };
}
