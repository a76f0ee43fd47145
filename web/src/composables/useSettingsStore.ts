// useSettingsStore(): the page's one copy of the settings (config.yml), shared by every component.
//   config: Reactive<AppConfig>     read it directly; write only through the operations below
//   loadConfig(): Promise<void>     load_config, merged over the defaults; failures keep config
//   saveConfig(): Promise<void>     save_config {configData: config} with lang = the UI language
//   updateClient(fields) / updateServer(fields) / updateApp(fields): Promise<void>
//       copy the fields into config.client / config.server / config, then saveConfig()
import { reactive } from "vue";
import { safeInvoke } from "./useBridge";
import { currentLocale } from "../i18n";

export interface ClientConfig {
  interval: number;
  method: string;
  select_origin: string;
  custom_url: string;
  auto_fetch: boolean;
}

export interface ServerConfig {
  interval: number;
  port: number;
  template_path: string;
}

export interface AppConfig {
  lang: string;
  close_to_tray: boolean;
  client: ClientConfig;
  server: ServerConfig;
}

export function defaultConfig(): AppConfig {
  return {
    lang: "zh-CN",
    close_to_tray: true,
    client: { interval: 60, method: "official", select_origin: "Tarnwick", custom_url: "", auto_fetch: false },
    server: { interval: 60, port: 9898, template_path: "" },
  };
}

type Loose<T> = { [K in keyof T]?: T[K] | null };

function pick<T extends object>(defaults: T, given: Loose<T> | null | undefined): T {
  const out = { ...defaults };
  if (given && typeof given === "object") {
    for (const key of Object.keys(defaults) as (keyof T)[]) {
      const value = given[key];
      if (value !== undefined && value !== null) out[key] = value as T[keyof T];
    }
  }
  return out;
}

// A loaded configuration over the defaults: lang unless empty or absent, every other field
// unless absent or null.
export function mergeConfig(loaded: unknown): AppConfig {
  const defaults = defaultConfig();
  const given = (loaded && typeof loaded === "object" ? loaded : {}) as Loose<{
    lang: string;
    close_to_tray: boolean;
    client: Loose<ClientConfig>;
    server: Loose<ServerConfig>;
  }>;
  return {
    lang: typeof given.lang === "string" && given.lang !== "" ? given.lang : defaults.lang,
    close_to_tray: given.close_to_tray ?? defaults.close_to_tray,
    client: pick(defaults.client, given.client),
    server: pick(defaults.server, given.server),
  };
}

const config = reactive<AppConfig>(defaultConfig());

async function loadConfig() {
  try {
    const loaded = await safeInvoke<unknown>("load_config");
    if (loaded === undefined) return;
    Object.assign(config, mergeConfig(loaded));
  } catch {
    // the store keeps what it had
  }
}

async function saveConfig() {
  config.lang = currentLocale();
  try {
    await safeInvoke("save_config", { configData: JSON.parse(JSON.stringify(config)) });
  } catch {
    // a failed save is lost
  }
}

async function updateClient(fields: Partial<ClientConfig>) {
  Object.assign(config.client, fields);
  await saveConfig();
}

async function updateServer(fields: Partial<ServerConfig>) {
  Object.assign(config.server, fields);
  await saveConfig();
}

async function updateApp(fields: Partial<Pick<AppConfig, "close_to_tray" | "lang">>) {
  Object.assign(config, fields);
  await saveConfig();
}

export function useSettingsStore() {
  return { config, loadConfig, saveConfig, updateClient, updateServer, updateApp };
}
