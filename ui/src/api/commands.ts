// The one way from the screens to the logic: typed command calls, data channels, events and the framework's own commands.
import { Channel, invoke, listen } from '@framework';
import type {
  Answer,
  AppError,
  AppKey,
  BootState,
  BusyCounts,
  ChannelMessage,
  Conflict,
  Doomed,
  Entry,
  EventName,
  EventPayloads,
  ExecOutput,
  FileText,
  FsInfo,
  Host,
  KnownHost,
  MonitorSample,
  OfferedUpdate,
  Settings,
  Snippet,
  Target,
  TransferInfo,
  TransferRequest,
  TunnelDef,
  UpdateProgress,
  VncOpened,
} from './types';

type Json = null | boolean | number | string | Json[] | { [key: string]: Json } | object;
type NoArgs = Record<string, never>;
type ChannelRef = Channel<unknown>;

/** Every JSON command of the logic: its argument object and its answer. */
export interface Commands {
  boot: { args: NoArgs; answer: BootState };
  busy: { args: NoArgs; answer: BusyCounts };
  pick_file: { args: { directory: string | null }; answer: string | null };
  pick_files: { args: NoArgs; answer: string[] };
  pick_folder: { args: NoArgs; answer: string | null };
  pick_save: { args: { name: string }; answer: string | null };
  reveal: { args: { path: string }; answer: null };
  open_external: { args: { url: string }; answer: null };
  host_save: { args: { host: Host; secret: string | null }; answer: Host };
  host_remove: { args: { id: string }; answer: null };
  host_has_secret: { args: { id: string }; answer: boolean };
  settings_save: { args: { settings: Settings }; answer: null };
  snippets_save: { args: { snippets: Snippet[] }; answer: null };
  tunnels_save: { args: { tunnels: TunnelDef[] }; answer: null };
  session_state: { args: NoArgs; answer: boolean };
  login_open: { args: { language: 'de' | 'en' }; answer: null };
  login_cancel: { args: NoArgs; answer: null };
  sign_out: { args: NoArgs; answer: null };
  api_request: {
    args: { method: string; path: string; query: Record<string, string> | null; body: Json | null };
    answer: unknown;
  };
  api_download: { args: { path: string; target: string }; answer: number };
  console_open: { args: { instance: string; channel: ChannelRef }; answer: string };
  vnc_open: { args: { machine: string; channel: ChannelRef }; answer: VncOpened };
  socket_send: { args: { id: string; text: string }; answer: null };
  socket_close: { args: { id: string }; answer: null };
  ssh_exec: { args: { target: Target; command: string; timeout: number | null }; answer: ExecOutput };
  prompt_answer: { args: { id: string; answer: Answer }; answer: null };
  known_hosts: { args: NoArgs; answer: KnownHost[] };
  known_host_forget: { args: { host: string }; answer: null };
  key_create: { args: { name: string }; answer: AppKey };
  key_import: { args: { name: string; path: string; passphrase: string | null }; answer: AppKey };
  key_remove: { args: { id: string }; answer: null };
  key_app: { args: NoArgs; answer: AppKey };
  term_open: { args: { target: Target; cols: number; rows: number; channel: ChannelRef }; answer: string };
  term_write: { args: { id: string; data: string }; answer: null };
  term_resize: { args: { id: string; cols: number; rows: number }; answer: null };
  term_ack: { args: { id: string; bytes: number }; answer: null };
  term_close: { args: { id: string }; answer: null };
  monitor_sample: { args: { target: Target }; answer: MonitorSample };
  tunnel_start: { args: { id: string }; answer: number };
  tunnel_stop: { args: { id: string }; answer: null };
  fs_open: { args: { target: Target }; answer: FsInfo };
  fs_close: { args: { id: string }; answer: null };
  fs_list: { args: { id: string; path: string }; answer: Entry[] };
  fs_mkdir: { args: { id: string; dir: string; name: string }; answer: null };
  fs_create: { args: { id: string; dir: string; name: string }; answer: null };
  fs_rename: { args: { id: string; from: string; dir: string; name: string }; answer: null };
  fs_move: { args: { id: string; paths: string[]; dir: string }; answer: null };
  fs_remove: { args: { id: string; entries: Doomed[] }; answer: null };
  fs_chmod: { args: { id: string; paths: string[]; mode: number }; answer: null };
  fs_read: { args: { id: string; path: string }; answer: FileText };
  fs_write: {
    args: { id: string; path: string; text: string; expected: number | null; force: boolean };
    answer: number | null;
  };
  transfer_start: { args: { request: TransferRequest }; answer: string };
  transfer_start_many: { args: { requests: TransferRequest[] }; answer: string[] };
  transfer_list: { args: NoArgs; answer: TransferInfo[] };
  transfer_cancel: { args: { id: string }; answer: null };
  transfer_retry: { args: { id: string }; answer: string };
  transfer_clear: { args: NoArgs; answer: null };
}
export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandAnswer<K extends CommandName> = Commands[K]['answer'];

/** Calls a command with its argument object unchanged; the framework's promise is returned as it is. */
export function invokeCommand<K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandAnswer<K>> {
  return invoke<CommandAnswer<K>>(name, args as Record<string, unknown>);
}

/** True for an AppError record: a non-null object with a member "code". */
export function isAppError(value: unknown): value is AppError {
  return typeof value === 'object' && value !== null && 'code' in value;
}

/** Brings a channel message into one of the two forms the screens handle. */
export function channelMessage(message: unknown): ChannelMessage {
  if (message instanceof ArrayBuffer) return { bytes: new Uint8Array(message) };
  if (message instanceof Uint8Array) return { bytes: message };
  if (Array.isArray(message)) return { bytes: Uint8Array.from(message as number[]) };
  return { json: message };
}

/** A data channel whose messages reach the handler in order, one at a time, as {bytes} or {json}. */
export function makeChannel(handler: (message: ChannelMessage) => void): ChannelRef {
  return new Channel<unknown>((message) => handler(channelMessage(message)));
}

/** Subscribes to an event of the logic; the handler gets the payload alone. Never reports a failed subscription. */
export function listenEvent<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): () => void {
  let unlisten: (() => void) | null = null;
  let dropped = false;
  listen<EventPayloads[E]>(event, (e) => handler(e.payload)).then(
    (fn) => {
      if (dropped) fn();
      else unlisten = fn;
    },
    () => {},
  );
  return () => {
    dropped = true;
    if (unlisten) {
      unlisten();
      unlisten = null;
    }
  };
}

// Only one save of a whole record or list per kind is on its way at a time; a newer value waits and
// replaces any value that waited before it, so the last value on screen is the one that ends up stored.
interface SaveSlot {
  running: boolean;
  next: { send: () => Promise<null>; settle: Array<[(v: null) => void, (e: unknown) => void]> } | null;
}
const saveSlots = new Map<string, SaveSlot>();

export function latestSave(kind: string, send: () => Promise<null>): Promise<null> {
  let slot = saveSlots.get(kind);
  if (!slot) saveSlots.set(kind, (slot = { running: false, next: null }));
  const s = slot;
  return new Promise<null>((resolve, reject) => {
    if (s.running) {
      // A waiting older value is replaced; its caller learns the outcome of the newer save.
      const settle = s.next ? s.next.settle : [];
      settle.push([resolve, reject]);
      s.next = { send, settle };
      return;
    }
    const run = (job: { send: () => Promise<null>; settle: Array<[(v: null) => void, (e: unknown) => void]> }) => {
      s.running = true;
      job.send().then(
        (v) => job.settle.forEach(([ok]) => ok(v)),
        (e) => job.settle.forEach(([, bad]) => bad(e)),
      ).finally(() => {
        s.running = false;
        const next = s.next;
        s.next = null;
        if (next) run(next);
      });
    };
    run({ send, settle: [[resolve, reject]] });
  });
}

export const APP_KEY_ID = 'orbekhost';

/** One method per command of the logic, plus the clipboard's two text commands. */
export const commandApi = {
  boot: () => invokeCommand('boot', {}),
  sessionState: () => invokeCommand('session_state', {}),
  login: (language: 'de' | 'en') => invokeCommand('login_open', { language }),
  loginCancel: () => invokeCommand('login_cancel', {}),
  signOut: () => invokeCommand('sign_out', {}),
  api: (method: string, path: string, body?: Json | null, query?: Record<string, string> | null) =>
    invokeCommand('api_request', { method, path, query: query ?? null, body: body ?? null }),
  apiDownload: (path: string, target: string) => invokeCommand('api_download', { path, target }),
  promptAnswer: (id: string, answer: Answer) => invokeCommand('prompt_answer', { id, answer }),
  saveSettings: (settings: Settings) => latestSave('settings', () => invokeCommand('settings_save', { settings })),
  saveHost: (host: Host, secret: string | null) => invokeCommand('host_save', { host, secret }),
  hostHasSecret: (id: string) => invokeCommand('host_has_secret', { id }),
  removeHost: (id: string) => invokeCommand('host_remove', { id }),
  saveSnippets: (snippets: Snippet[]) => latestSave('snippets', () => invokeCommand('snippets_save', { snippets })),
  saveTunnels: (tunnels: TunnelDef[]) => latestSave('tunnels', () => invokeCommand('tunnels_save', { tunnels })),
  startTunnel: (id: string) => invokeCommand('tunnel_start', { id }),
  stopTunnel: (id: string) => invokeCommand('tunnel_stop', { id }),
  knownHosts: () => invokeCommand('known_hosts', {}),
  forgetKnownHost: (host: string) => invokeCommand('known_host_forget', { host }),
  createKey: (name: string) => invokeCommand('key_create', { name }),
  importKey: (name: string, path: string, passphrase: string | null) =>
    invokeCommand('key_import', { name, path, passphrase }),
  removeKey: (id: string) => invokeCommand('key_remove', { id }),
  appKey: () => invokeCommand('key_app', {}),
  termOpen: (target: Target, cols: number, rows: number, handler: (m: ChannelMessage) => void) =>
    invokeCommand('term_open', { target, cols, rows, channel: makeChannel(handler) }),
  termWrite: (id: string, data: string) => invokeCommand('term_write', { id, data }),
  termResize: (id: string, cols: number, rows: number) => invokeCommand('term_resize', { id, cols, rows }),
  termAck: (id: string, bytes: number) => invokeCommand('term_ack', { id, bytes }),
  termClose: (id: string) => invokeCommand('term_close', { id }),
  exec: (target: Target, command: string, timeout?: number | null) =>
    invokeCommand('ssh_exec', { target, command, timeout: timeout ?? 30 }),
  sample: (target: Target) => invokeCommand('monitor_sample', { target }),
  consoleOpen: (instance: string, handler: (m: ChannelMessage) => void) =>
    invokeCommand('console_open', { instance, channel: makeChannel(handler) }),
  socketSend: (id: string, text: string) => invokeCommand('socket_send', { id, text }),
  vncOpen: (machine: string, handler: (m: ChannelMessage) => void) =>
    invokeCommand('vnc_open', { machine, channel: makeChannel(handler) }),
  socketSendBinary: (id: string, bytes: Uint8Array | ArrayBuffer) =>
    invoke<null>('socket_send_binary', bytes, { headers: { 'x-socket': id } }),
  socketClose: (id: string) => invokeCommand('socket_close', { id }),
  fsOpen: (target: Target) => invokeCommand('fs_open', { target }),
  fsClose: (id: string) => invokeCommand('fs_close', { id }),
  fsList: (id: string, path: string) => invokeCommand('fs_list', { id, path }),
  fsMkdir: (id: string, dir: string, name: string) => invokeCommand('fs_mkdir', { id, dir, name }),
  fsCreate: (id: string, dir: string, name: string) => invokeCommand('fs_create', { id, dir, name }),
  fsRename: (id: string, from: string, dir: string, name: string) => invokeCommand('fs_rename', { id, from, dir, name }),
  fsMove: (id: string, paths: string[], dir: string) => invokeCommand('fs_move', { id, paths, dir }),
  fsRemove: (id: string, entries: Doomed[]) => invokeCommand('fs_remove', { id, entries }),
  fsChmod: (id: string, paths: string[], mode: number) => invokeCommand('fs_chmod', { id, paths, mode }),
  fsRead: (id: string, path: string) => invokeCommand('fs_read', { id, path }),
  fsWrite: (id: string, path: string, text: string, expected: number | null, force: boolean) =>
    invokeCommand('fs_write', { id, path, text, expected, force }),
  transfer: (fromFs: string, path: string, toFs: string, toDir: string, conflict: Conflict) =>
    invokeCommand('transfer_start', { request: { fromFs, path, toFs, toDir, conflict } }),
  /** Starts the requests in order in one call; the first refused one ends it, the jobs before it run on. */
  transferMany: (requests: TransferRequest[]) => invokeCommand('transfer_start_many', { requests }),
  transfers: () => invokeCommand('transfer_list', {}),
  transferCancel: (id: string) => invokeCommand('transfer_cancel', { id }),
  transferRetry: (id: string) => invokeCommand('transfer_retry', { id }),
  transferClear: () => invokeCommand('transfer_clear', {}),
  openExternal: (url: string) => invokeCommand('open_external', { url }),
  reveal: (path: string) => invokeCommand('reveal', { path }),
  pickFiles: () => invokeCommand('pick_files', {}),
  pickFile: (directory?: string | null) => invokeCommand('pick_file', { directory: directory ?? null }),
  pickFolder: () => invokeCommand('pick_folder', {}),
  pickSave: (name: string) => invokeCommand('pick_save', { name }),
  busy: () => invokeCommand('busy', {}),
  clipboardRead: (): Promise<string> =>
    invoke<unknown>('plugin:clipboard-manager|read_text').then(
      (text) => (typeof text === 'string' ? text : ''),
      () => '',
    ),
  clipboardWrite: (text: string): Promise<void> =>
    invoke('plugin:clipboard-manager|write_text', { label: null, text }).then(() => undefined),
};

/** The framework's updater, process and version commands, used by the update check and the settings view. */
export const frameworkApi = {
  checkUpdate: () => invoke<OfferedUpdate | null>('plugin:updater|check', { timeout: 15000 }),
  downloadAndInstall: (update: OfferedUpdate, onEvent: (event: UpdateProgress) => void) =>
    invoke<null>('plugin:updater|download_and_install', {
      rid: update.rid,
      onEvent: new Channel<UpdateProgress>(onEvent),
    }),
  restart: () => invoke<null>('plugin:process|restart'),
  appVersion: () => invoke<string>('plugin:app|version'),
};
