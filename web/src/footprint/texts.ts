// The footprint's own words, in both languages. They do not pass through
// the translation table: the views pick the text of the current language.
import type { AppId, ActivationScope, PlaceCondition } from "./manifest";

export interface Words {
  ru: string;
  en: string;
}

export interface FootprintTexts {
  names: Partial<Record<AppId, Words>>;
  purposes: Record<string, Words>;
  conditions: Record<PlaceCondition, Words>;
  scopes: Record<ActivationScope, Words>;
  reads: Words[];
  notRead: Words[];
  sends: Words[];
  neverSends: Words[];
  removal: Words[];
  dataInService: Words;
}

const same = (name: string): Words => ({ ru: name, en: name });

const PLATFORM_RULES: Words = {
  ru: "Правила платформы, вашего пространства и проектов — отдельными блоками с отметкой corvane. Ваш текст в файле не меняется.",
  en: "The rules of the platform, your space and its projects, as separate blocks marked corvane. Your own text in the file is not changed.",
};

const PLATFORM_SKILLS: Words = {
  ru: "Навыки платформы и пространства — по папке на навык. Ваш навык с тем же именем не заменяется.",
  en: "Skills of the platform and of your space, one folder each. A skill of yours with the same name is not replaced.",
};

const VERSION_AND_SKILLS_RECORD: Words = {
  ru: "Запись о том, какая версия и какие навыки установлены.",
  en: "A record of the installed version and skills.",
};

const CONNECTIONS_NO_KEYS: Words = {
  ru: "Подключения (MCP) к задачам, памяти и контексту проектов и инструменты, которые вы выбрали на сайте. Ключей в файле нет.",
  en: "Connections (MCP) to tasks, memory and project context, and the tools you chose on the website. The file holds no keys.",
};

const SKILLS_RECORD: Words = {
  ru: "Запись о том, какие навыки установлены.",
  en: "A record of the installed skills.",
};

const HOOK_SCRIPT_AND_VERSION: Words = {
  ru: "Скрипт хуков и запись о его версии.",
  en: "The hook script and a record of its version.",
};

export const footprintTexts: FootprintTexts = {
  names: {
    claude: same("Claude Code"),
    codex: same("Codex"),
    kimi: same("Kimi Code"),
    opencode: same("OpenCode"),
    cursor: same("Cursor"),
    zcode: same("ZCode"),
    antigravity: same("Antigravity"),
    "claude-desktop": { ru: "Claude (приложение для чата)", en: "Claude (the chat app)" },
  },
  purposes: {
    "claude-rules": PLATFORM_RULES,
    "claude-skills": PLATFORM_SKILLS,
    "claude-hooks": {
      ru: "Хуки: в начале и в конце сеанса и при каждом запросе запускают скрипт платформы, который отмечает работу над задачей и напоминает сохранить решения. И две настройки: где навыки и где состояние этой проверки.",
      en: "Hooks that run a platform script when a session starts and ends and on every prompt: it records work on a task and reminds the agent to keep decisions. Plus two settings: where the skills are and where that check keeps its state.",
    },
    "claude-connections": {
      ru: "Подключения (MCP) к задачам, памяти и контексту проектов и инструменты, которые вы выбрали на сайте. Ключей в файле нет: подключение идёт через программу на этом компьютере. Если Orlend работает только в выбранных проектах, подключения записываются только для их папок.",
      en: "Connections (MCP) to tasks, memory and project context, and the tools you chose on the website. The file holds no keys: the connection goes through a program on this computer. When Orlend works only in the selected projects, the connections are written for their folders only.",
    },
    "claude-program": {
      ru: "Скрипты хуков, режимы работы и каталог агентов платформы.",
      en: "Hook scripts, work modes and the platform's catalog of agents.",
    },
    "claude-record": VERSION_AND_SKILLS_RECORD,
    "claude-mode": {
      ru: "Команда claude-mode: запускает Claude Code в выбранном режиме работы.",
      en: "The claude-mode command: starts Claude Code in a chosen work mode.",
    },
    "codex-rules": PLATFORM_RULES,
    "codex-skills": PLATFORM_SKILLS,
    "codex-hooks": {
      ru: "Хуки: при каждом запросе и в конце ответа запускают скрипты платформы — отметить работу над задачей и напомнить сохранить решения.",
      en: "Hooks that run platform scripts on every prompt and when an answer ends: to record work on a task and to remind the agent to keep decisions.",
    },
    "codex-connections": {
      ru: "Подключения (MCP) к задачам, памяти и контексту проектов и инструменты, которые вы выбрали на сайте. Ключей задач, памяти и контекста в файле нет. Остальные настройки Codex не меняются.",
      en: "Connections (MCP) to tasks, memory and project context, and the tools you chose on the website. The file holds no keys to tasks, memory or context. Codex's other settings are not changed.",
    },
    "codex-profiles": {
      ru: "Профили трёх режимов работы: экономного, сбалансированного и полного.",
      en: "Profiles of the three work modes: economy, balanced and full.",
    },
    "codex-program": {
      ru: "Скрипты хуков и каталог агентов платформы.",
      en: "Hook scripts and the platform's catalog of agents.",
    },
    "codex-record": VERSION_AND_SKILLS_RECORD,
    "kimi-rules": PLATFORM_RULES,
    "kimi-skills": PLATFORM_SKILLS,
    "kimi-hooks": {
      ru: "Хуки — один блок с отметкой corvane: в начале сеанса, при каждом запросе и в конце ответа запускают проверку платформы. Остальные настройки Kimi не меняются.",
      en: "Hooks in one block marked corvane: they run a platform check when a session starts, on every prompt and when an answer ends. Kimi's other settings are not changed.",
    },
    "kimi-connections": CONNECTIONS_NO_KEYS,
    "kimi-program": {
      ru: "Скрипты, режимы работы и каталог агентов платформы.",
      en: "Scripts, work modes and the platform's catalog of agents.",
    },
    "kimi-record": SKILLS_RECORD,
    "kimi-mode": {
      ru: "Команда kimi-mode: запускает Kimi Code в выбранном режиме работы.",
      en: "The kimi-mode command: starts Kimi Code in a chosen work mode.",
    },
    "opencode-program": {
      ru: "Правила платформы и пространства, скрипты, режимы работы и каталог агентов.",
      en: "The rules of the platform and your space, scripts, work modes and the platform's catalog of agents.",
    },
    "opencode-skills": PLATFORM_SKILLS,
    "opencode-plugin": {
      ru: "Модуль платформы: отмечает работу над задачей и напоминает сохранить решения.",
      en: "The platform's plugin: it records work on a task and reminds the agent to keep decisions.",
    },
    "opencode-connections": {
      ru: "Подключения (MCP) к задачам, памяти и контексту проектов, инструменты, которые вы выбрали на сайте, и ссылка на правила платформы. Ключей в файле нет.",
      en: "Connections (MCP) to tasks, memory and project context, the tools you chose on the website, and a link to the platform's rules. The file holds no keys.",
    },
    "opencode-record": SKILLS_RECORD,
    "opencode-mode": {
      ru: "Команда opencode-mode: запускает OpenCode в выбранном режиме работы.",
      en: "The opencode-mode command: starts OpenCode in a chosen work mode.",
    },
    "cursor-hooks": {
      ru: "Хуки: в начале и в конце сеанса и перед каждым запросом запускают скрипт платформы, который отмечает работу над задачей.",
      en: "Hooks that run a platform script when a session starts and ends and before every prompt: it records work on a task.",
    },
    "cursor-connections": CONNECTIONS_NO_KEYS,
    "cursor-program": HOOK_SCRIPT_AND_VERSION,
    "zcode-rules": {
      ru: "Правила платформы, вашего пространства и проектов — отдельными блоками с отметкой corvane в вашем файле AGENTS.md. Ваш текст в файле не меняется.",
      en: "The rules of the platform, your space and its projects, as separate blocks marked corvane in your own AGENTS.md. Your own text in the file is not changed.",
    },
    "zcode-skills": {
      ru: "Навыки платформы и вашего пространства — по папке на навык. Ваш навык с тем же именем не заменяется.",
      en: "The skills of the platform and your space, one folder each. A skill of yours with the same name is not replaced.",
    },
    "zcode-skills-record": {
      ru: "Запись о том, какие папки навыков записала платформа.",
      en: "A record of the skill folders the platform wrote.",
    },
    "zcode-connections": {
      ru: "Подключения (MCP) к задачам, памяти и контексту проектов и инструменты, которые вы выбрали на сайте, в вашем config.json. Ключей в файле нет: подключение идёт через программу на этом компьютере. Остальные настройки ZCode не меняются.",
      en: "Connections (MCP) to tasks, memory and project context, and the tools you chose on the website, in your config.json. The file holds no keys: the connection goes through a program on this computer. ZCode's other settings are not changed.",
    },
    "zcode-hooks": {
      ru: "Хуки: в начале сеанса, при каждом запросе и в конце ответа запускают скрипт платформы, который отмечает работу над задачей. Ваши записи в том же файле не меняются.",
      en: "Hooks that run a platform script when a session starts, on every prompt and when an answer ends: it records work on a task. Your own entries in the same file are not changed.",
    },
    "zcode-program": HOOK_SCRIPT_AND_VERSION,
    "antigravity-rules": {
      ru: "Правила платформы, вашего пространства и проектов — в отдельном модуле Orlend, который Antigravity и Antigravity IDE включают всегда. Ваши правила не меняются.",
      en: "The rules of the platform, your space and its projects, in a separate Orlend plugin that Antigravity and Antigravity IDE always apply. Your own rules are not changed.",
    },
    "antigravity-skills": {
      ru: "Навыки платформы и вашего пространства — внутри модуля. Ваши навыки в ~/.gemini не меняются.",
      en: "The skills of the platform and your space, inside the plugin. Your own skills in ~/.gemini are not changed.",
    },
    "antigravity-connections": {
      ru: "Подключения (MCP) модуля к задачам, памяти и контексту проектов. Ключей в файле нет; ваш ~/.gemini/config/mcp_config.json не меняется.",
      en: "The plugin's connections (MCP) to tasks, memory and project context. The file holds no keys; your ~/.gemini/config/mcp_config.json is not changed.",
    },
    "antigravity-program": {
      ru: "Модуль Orlend целиком: его описание и записи о версии и навыках. Выключить его можно в настройках Antigravity.",
      en: "The Orlend plugin as a whole: its manifest and records of its version and skills. It can be switched off in Antigravity's settings.",
    },
    "claude-desktop-connections": {
      ru: "Подключения (MCP) к задачам, памяти и контексту проектов. Ключей в файле нет. Остальные настройки Claude не меняются.",
      en: "Connections (MCP) to tasks, memory and project context. The file holds no keys. Claude's other settings are not changed.",
    },
    "computer-client": {
      ru: "Программа синхронизации и её записи: когда прошла последняя синхронизация и к какому пространству подключён компьютер.",
      en: "The synchronization program and its records: when the last synchronization ran and which space the computer is connected to.",
    },
    "computer-keys": {
      ru: "Ключ каждого ИИ-приложения. Закрытая часть ключа не покидает компьютер, на сервер уходит только открытая.",
      en: "A key for each AI app. The private part never leaves the computer; only the public part goes to the server.",
    },
    "computer-releases": {
      ru: "Проверенные выпуски платформы, из которых ставятся навыки и правила.",
      en: "Verified platform releases the skills and rules are installed from.",
    },
    "computer-space": {
      ru: "Записи о навыках пространства и сведения о проектах для ИИ-приложений.",
      en: "Records of your space's skills and project details for the AI apps.",
    },
    "computer-schedule": {
      ru: "Фоновая синхронизация раз в час. Если компьютер подключало приложение Orlend, её запускает само приложение и этого задания нет.",
      en: "Background synchronization once an hour. When the Orlend app connected the computer, the app runs it itself and there is no such job.",
    },
    "computer-agent-work": {
      ru: "Диспетчер, который передаёт готовые задачи агенту ИИ-приложения, его фоновое задание и рабочие копии (git worktree) для задач. Ваша папка проекта не меняется.",
      en: "The dispatcher that hands ready tasks to an AI app's agent, its background job and the worktrees (git worktree) for tasks. Your project folder itself is not changed.",
    },
    "computer-activation": {
      ru: "Копия правил, навыков, хуков и подключений платформы, из которой их получают выбранные проекты (ИИ-приложения эту папку не читают), и записи о том, что получила каждая папка проекта.",
      en: "A copy of the platform's rules, skills, hooks and connections the selected projects get theirs from (the AI apps do not read this folder), and records of what each project folder got.",
    },
    "project-skills": {
      ru: "Навыки, назначенные проекту в пространстве. Их папки добавляются в .git/info/exclude, поэтому в коммиты они не попадают.",
      en: "Skills assigned to the project in your space. Their folders are added to .git/info/exclude, so they never get into commits.",
    },
    "project-grants": {
      ru: "Разрешения профилей проекта, тоже исключены из git.",
      en: "Permissions of the project's profiles, also excluded from git.",
    },
    "project-activation": {
      ru: "Правила, навыки, хуки и подключения платформы в том виде, в каком их читает в папке проекта каждое ИИ-приложение. Всё добавляется в .git/info/exclude и в коммиты не попадает; файлы, которые хранятся в git, не меняются, а подключения с токеном в папку не записываются.",
      en: "The platform's rules, skills, hooks and connections in the form each AI app reads in a project folder. Everything is added to .git/info/exclude and never gets into commits; files tracked by git are not changed, and connections with a token are never written into the folder.",
    },
  },
  conditions: {
    terminal_connection: {
      ru: "только при подключении из терминала",
      en: "only when the computer was connected from the terminal",
    },
    agent_work: {
      ru: "только если на сайте вы разрешили агенту брать готовые задачи",
      en: "only when you let an agent take ready tasks on the website",
    },
    project_folder: {
      ru: "только в папках, которые вы связали с проектом",
      en: "only in folders you matched to a project",
    },
    project_profiles: {
      ru: "только если у проекта есть профили",
      en: "only when the project has profiles",
    },
  },
  scopes: {
    all_projects: {
      ru: "только если Orlend работает во всех проектах",
      en: "only when Orlend works in every project",
    },
    selected_projects: {
      ru: "только в выбранных проектах",
      en: "only in the selected projects",
    },
  },
  reads: [
    {
      ru: "Файлы настроек ИИ-приложений из списка выше — чтобы добавить свои записи и не тронуть ваши.",
      en: "The AI apps' settings files listed above, to add its entries and leave yours alone.",
    },
    {
      ru: "Названия ваших навыков, подключений и хуков в этих приложениях, чтобы показать их на сайте. Содержимое не читается.",
      en: "The names of your skills, connections and hooks in those apps, to show them on the website. Their content is not read.",
    },
    {
      ru: "Адрес git-репозитория (remote) в папках с кодом ({codeFolders} и папки из настроек Codex и Claude Code) — только если вы разрешили агенту брать задачи или Orlend работает только в выбранных проектах: так находится папка проекта.",
      en: "The git remote of code folders ({codeFolders} and the folders in the Codex and Claude Code settings), only when you let an agent take tasks or Orlend works only in the selected projects: that is how the project's folder is found.",
    },
  ],
  notRead: [
    {
      ru: "Код, документы и другие файлы проектов — программа синхронизации их не открывает.",
      en: "Code, documents and other project files: the synchronization program does not open them.",
    },
  ],
  sends: [
    {
      ru: "Имя компьютера, систему и выбранные ИИ-приложения.",
      en: "The computer's name, its system and the chosen AI apps.",
    },
    {
      ru: "Что установлено: версии, число навыков, названия ваших навыков и подключений, события хуков — без содержимого.",
      en: "What is installed: versions, the number of skills, the names of your skills and connections and the hook events, with no content.",
    },
    {
      ru: "Итог каждой синхронизации: получилось или код ошибки.",
      en: "The outcome of each synchronization: done, or an error code.",
    },
    {
      ru: "Когда агент работает над задачей: адрес репозитория, ветку и коммит.",
      en: "While an agent works on a task: the repository address, the branch and the commit.",
    },
    {
      ru: "То, что ИИ-приложение само записывает в задачи и память, когда вы или агент так решили.",
      en: "What an AI app itself writes to tasks and memory when you or the agent decide to.",
    },
    {
      ru: "Только по вашему запросу на сайте: навык, который вы решили перенести в пространство.",
      en: "Only when you ask on the website: a skill you chose to move into your space.",
    },
  ],
  neverSends: [
    {
      ru: "Код и файлы проектов, пути к папкам.",
      en: "Code, project files and folder paths.",
    },
    {
      ru: "Закрытые ключи и пароли: ключ каждого приложения остаётся на компьютере.",
      en: "Private keys and passwords: each app's key stays on the computer.",
    },
    {
      ru: "Команды хуков и тексты запросов, которые проходят через хуки.",
      en: "Hook commands and the prompts that pass through hooks.",
    },
  ],
  removal: [
    {
      ru: "В приложении Orlend: «Отключить этот компьютер». Без приложения — в терминале: npx orlend disconnect.",
      en: "In the Orlend app: “Disconnect this computer”. Without the app, in a terminal: npx orlend disconnect.",
    },
    {
      ru: "Убирается всё перечисленное: правила, навыки, хуки, подключения, программы и команды режимов, ключи приложений, фоновые задания и диспетчер. Ваш текст и ваши настройки в тех же файлах остаются.",
      en: "Everything listed goes: rules, skills, hooks, connections, programs and mode commands, the apps' keys, background jobs and the dispatcher. Your own text and settings in the same files stay.",
    },
    {
      ru: "Навык платформы, который вы меняли, не удаляется, а переносится в ~/.corvane/backups/.",
      en: "A platform skill you edited is not deleted but moved to ~/.corvane/backups/.",
    },
    {
      ru: "Остаются программа синхронизации и проверенные выпуски в ~/.corvane/ — без ключей и данных пространства — и рабочие копии задач с несохранёнными изменениями. Чтобы убрать и их, удалите приложение и папку ~/.corvane/.",
      en: "What stays: the synchronization program and the verified releases in ~/.corvane/, with no keys or data of your space, and task worktrees with unsaved changes. To remove those too, delete the app and the ~/.corvane/ folder.",
    },
  ],
  dataInService: {
    ru: "Память, задачи и проекты хранятся в вашем пространстве на сервере и при отключении компьютера не удаляются.",
    en: "Memory, tasks and projects are kept in your space on the server and are not deleted when a computer is disconnected.",
  },
};
