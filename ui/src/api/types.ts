// Shapes of the records, answers and event payloads that travel between the front end and the logic.

export interface AppError {
  code: string;
  message?: string;
  details?: unknown;
}

export type Theme = 'system' | 'light' | 'dark';
export type LanguageSetting = 'system' | 'de' | 'en';
export type Lang = 'de' | 'en';

export interface Settings {
  theme: string;
  language: string;
  parallel: number;
  fontSize: number;
  copyOnSelect: boolean;
  showHidden: boolean;
  localDir: string;
}

export type Auth =
  | { type: 'password' }
  | { type: 'keyFile'; path: string }
  | { type: 'appKey'; id: string }
  | { type: 'agent' };

export interface Host {
  id: string;
  name: string;
  protocol: 'ssh' | 'ftp';
  host: string;
  port: number;
  user: string;
  auth: Auth;
  tls: 'explicit' | 'implicit' | 'none';
  group: string;
  note: string;
  jump: string | null;
  startDir: string;
  startup: string;
}

export type Target =
  | { type: 'local' }
  | { type: 'host' | 'kvm' | 'instance' | 'instanceSftp'; id: string };

export interface Snippet {
  id: string;
  name: string;
  command: string;
}

export interface TunnelDef {
  id: string;
  name: string;
  target: Target | null;
  kind: 'local' | 'socks';
  localPort: number;
  remoteHost: string;
  remotePort: number;
}

export interface AppKey {
  id: string;
  name: string;
  algorithm: string;
  fingerprint: string;
  publicKey: string;
  createdAt: number;
}

/** Running tunnels: definition id → local port. */
export type RunningTunnels = Record<string, number>;

export interface BootState {
  settings: Settings;
  hosts: Host[];
  snippets: Snippet[];
  tunnels: TunnelDef[];
  running: RunningTunnels;
  keys: AppKey[];
}

export interface BusyCounts {
  transfers: number;
  terminals: number;
  tunnels: number;
}

export interface KnownHost {
  host: string;
  fingerprints: string[];
}

export interface ExecOutput {
  code: number | null;
  stdout: string;
  stderr: string;
}

export interface DiskSample {
  mount: string;
  device: string;
  total: number;
  used: number;
}

export interface ProcessSample {
  pid: number;
  user: string;
  cpu: number;
  mem: number;
  rss: number;
  name: string;
}

export interface MonitorSample {
  hostname: string;
  os: string;
  kernel: string;
  cores: number;
  uptime: number;
  load: [number | null, number | null, number | null];
  cpuTotal: number;
  cpuIdle: number;
  memTotal: number;
  memAvailable: number;
  swapTotal: number;
  swapFree: number;
  netRx: number;
  netTx: number;
  disks: DiskSample[];
  processes: ProcessSample[];
}

export interface FsInfo {
  id: string;
  home: string;
  kind: 'local' | 'sftp' | 'ftp' | 'orbek';
  label: string;
  chmod: boolean;
}

export interface Entry {
  name: string;
  path: string;
  dir: boolean;
  link: boolean;
  size: number;
  modified: number | null;
  mode: number | null;
  owner: string | null;
}

export interface FileText {
  text: string;
  modified: number | null;
  size: number;
}

export interface Doomed {
  path: string;
  dir: boolean;
  link: boolean;
}

export type Conflict = 'overwrite' | 'skip' | 'newer' | 'rename';

export interface TransferRequest {
  fromFs: string;
  path: string;
  toFs: string;
  toDir: string;
  conflict: Conflict;
}

export interface TransferFailure {
  path: string;
  error: AppError;
}

export interface TransferInfo {
  id: string;
  name: string;
  dir: boolean;
  from: string;
  to: string;
  direction: 'upload' | 'download' | 'copy';
  status: 'waiting' | 'running' | 'done' | 'failed' | 'cancelled';
  files: number;
  filesDone: number;
  skipped: number;
  bytes: number;
  bytesDone: number;
  failures: TransferFailure[];
  targetFs: string;
  targetDir: string;
}

export interface VncOpened {
  id: string;
  password: string | null;
}

interface PromptBase {
  id: string;
}
export interface HostKeyPrompt extends PromptBase {
  kind: 'hostKey';
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  previous: string | null;
}
export interface CertificatePrompt extends PromptBase {
  kind: 'certificate';
  host: string;
  port: number;
  fingerprint: string;
  previous: string | null;
  reason: string;
}
export interface SecretPrompt extends PromptBase {
  kind: 'secret';
  what: 'password' | 'passphrase';
  host: string;
  user: string;
  retry: boolean;
  canRemember: boolean;
}
export interface InteractivePrompt extends PromptBase {
  kind: 'interactive';
  host: string;
  user: string;
  title: string;
  text: string;
  fields: { label: string; echo: boolean }[];
}
export type PromptRequest = HostKeyPrompt | CertificatePrompt | SecretPrompt | InteractivePrompt;

export interface Answer {
  accept: boolean;
  values: string[];
  remember: boolean;
}

/** Payloads of the five events of the logic, by event name. */
export interface EventPayloads {
  session: boolean;
  prompt: PromptRequest;
  'prompt-gone': string;
  tunnels: RunningTunnels;
  transfer: TransferInfo;
}
export type EventName = keyof EventPayloads;

/** A data-channel message as the screens receive it. */
export type ChannelMessage = { bytes: Uint8Array } | { json: unknown };

/** What the updater's check offers; the front end reads "version" and hands the rest back to install. */
export interface OfferedUpdate {
  /** The updater's id of the offer, a UUID. */
  rid: string;
  version: string;
  [key: string]: unknown;
}

/** Progress events of the updater's download. */
export type UpdateProgress =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };
