// One sentence in the user's language for every failure: the code's own sentence, sometimes with the logic's message.
import { isAppError } from './api/commands';
import { formatBytes } from './texts/format';

/** German and English sentence per error code. */
export const errorTexts: Record<string, [string, string]> = {
  timeout: ['Keine Antwort vom Server.', 'The server did not answer.'],
  refused: ['Der Server lehnt die Verbindung ab. Stimmt der Port?', 'The server refused the connection. Is the port right?'],
  unreachable: ['Der Server ist nicht erreichbar.', 'The server cannot be reached.'],
  connection_lost: ['Die Verbindung ist abgerissen.', 'The connection was lost.'],
  auth_failed: ['Benutzer oder Passwort stimmt nicht.', 'User or password is wrong.'],
  key_rejected: ['Der Server nimmt diesen Schlüssel nicht an.', 'The server does not accept this key.'],
  key_missing: ['Der Schlüssel liegt nicht mehr im Schlüsselspeicher.', 'The key is no longer in the credential store.'],
  key_invalid: ['Das ist kein lesbarer SSH-Schlüssel.', 'This is not a readable SSH key.'],
  key_too_large: ['Dieser Schlüssel ist zu groß für den Schlüsselspeicher. Nutze ihn als Schlüsseldatei.', 'This key is too large for the credential store. Use it as a key file.'],
  passphrase_required: ['Der Schlüssel braucht eine Passphrase.', 'The key needs a passphrase.'],
  passphrase_wrong: ['Die Passphrase stimmt nicht.', 'The passphrase is wrong.'],
  agent_missing: ['Kein SSH-Agent gefunden. Läuft der SSH-Agent („ssh-agent“)?', 'No SSH agent found. Is the SSH agent (“ssh-agent”) running?'],
  host_key_rejected: ['Der Schlüssel des Servers wurde nicht akzeptiert.', 'The server key was not accepted.'],
  no_common_algo: ['Server und App haben kein gemeinsames Verfahren. Der Server ist vermutlich sehr alt.', 'Server and app share no algorithm. The server is probably very old.'],
  channel_refused: ['Der Server hat die Anfrage abgelehnt.', 'The server refused the request.'],
  jump_loop: ['Die Zwischenstationen führen im Kreis.', 'The jump servers form a loop.'],
  tls: ['Die verschlüsselte Verbindung kam nicht zustande.', 'The encrypted connection failed.'],
  ssh: ['SSH-Fehler.', 'SSH error.'],
  remote: ['Der Server meldet einen Fehler.', 'The server reports an error.'],
  host_missing: ['Diese Verbindung gibt es nicht mehr.', 'This connection no longer exists.'],
  host_empty: ['Trage eine Adresse ein.', 'Enter an address.'],
  no_address: ['Der Server hat noch keine IP-Adresse.', 'The server has no IP address yet.'],
  not_ssh: ['Diese Verbindung kann keine Konsole.', 'This connection has no console.'],
  not_linux: ['Die Auslastung gibt es nur für Linux-Server.', 'Usage is only available for Linux servers.'],
  sftp_unavailable: ['SFTP ist hier nicht verfügbar.', 'SFTP is not available here.'],
  closed: ['Die Verbindung ist nicht mehr offen.', 'The connection is no longer open.'],
  cancelled: ['Abgebrochen.', 'Cancelled.'],
  port_in_use: ['Der Port ist auf diesem PC schon belegt.', 'The port is already in use on this PC.'],
  already_running: ['Das läuft schon.', 'This is already running.'],
  keychain: ['Der System-Schlüsselbund antwortet nicht.', 'The system keyring does not respond.'],
  socket_rejected: ['Die Konsole ist gerade nicht verfügbar.', 'The console is not available right now.'],
  socket_failed: ['Die Konsole ist gerade nicht erreichbar.', 'The console cannot be reached right now.'],
  command_too_long: ['Der Befehl ist zu lang (höchstens 2048 Zeichen).', 'The command is too long (2048 characters at most).'],
  not_found: ['Nicht gefunden.', 'Not found.'],
  permission_denied: ['Dafür fehlen die Rechte.', 'Permission denied.'],
  already_exists: ['Das gibt es schon.', 'This already exists.'],
  not_empty: ['Der Ordner ist nicht leer.', 'The folder is not empty.'],
  disk_full: ['Kein Speicherplatz mehr.', 'No disk space left.'],
  io: ['Die Datei ist nicht zugänglich.', 'The file is not accessible.'],
  unsupported: ['Das kann dieser Server nicht.', 'This server cannot do that.'],
  invalid_name: ['Dieser Name geht nicht.', 'This name is not allowed.'],
  into_itself: ['Ein Ordner lässt sich nicht in sich selbst kopieren.', 'A folder cannot be copied into itself.'],
  binary_file: ['Das ist keine Textdatei.', 'This is not a text file.'],
  not_utf8: ['Die Datei ist kein UTF-8-Text und würde beim Speichern beschädigt.', 'The file is not UTF-8 text and saving would damage it.'],
  changed: ['Die Datei wurde inzwischen geändert.', 'The file has changed in the meantime.'],
  signed_out: ['Du bist nicht mehr angemeldet.', 'You are no longer signed in.'],
  offline: ['Keine Verbindung zu Orbekhost.', 'No connection to Orbekhost.'],
  server_error: ['Orbekhost ist gerade nicht erreichbar.', 'Orbekhost is not reachable right now.'],
  rate_limited: ['Zu viele Anfragen. Warte einen Moment.', 'Too many requests. Wait a moment.'],
  ip_blocked: ['Deine IP-Adresse steht auf einer Sperrliste.', 'Your IP address is on a block list.'],
  forbidden: ['Das ist nicht erlaubt.', 'This is not allowed.'],
  instance_busy: ['Der Server ist gerade beschäftigt.', 'The server is busy right now.'],
  instance_not_running: ['Der Server läuft nicht.', 'The server is not running.'],
  instance_suspended: ['Der Server ist gesperrt.', 'The server is suspended.'],
  node_unavailable: ['Der Standort ist gerade nicht erreichbar.', 'The location is not reachable right now.'],
  kvm_unmanaged: ['Für diesen Server gibt es das nicht.', 'Not available for this server.'],
  kvm_not_supported: ['Für diesen Server gibt es das nicht.', 'Not available for this server.'],
  kvm_expired: ['Der Server ist abgelaufen. Verlängere ihn im Browser.', 'The server has expired. Renew it in the browser.'],
  kvm_action_failed: ['Der Server hat den Befehl nicht angenommen.', 'The server did not accept the command.'],
  kvm_console_unavailable: ['Die grafische Konsole ist gerade nicht verfügbar. Läuft der Server?', 'The graphical console is not available. Is the server running?'],
  limit_backups_reached: ['Alle Backup-Plätze deines Pakets sind belegt.', 'All backup slots of your plan are used.'],
  limit_ssh_keys_reached: ['Dieser Server hat schon zehn Schlüssel.', 'This server already has ten keys.'],
  limit_file_size_exceeded: ['Die Datei ist zu groß.', 'The file is too large.'],
  email_not_verified: ['Bestätige zuerst deine E-Mail-Adresse.', 'Confirm your email address first.'],
};

/** Codes whose underlying message is appended to the sentence. */
export const messageCodes = new Set(['ssh', 'remote', 'tls', 'io', 'unreachable', 'permission_denied', 'no_common_algo']);

const SIZE_SENTENCE: [string, string] = ['Die Datei ist zu groß', 'The file is too large'];
const LIMIT_WORD: [string, string] = ['höchstens', 'at most'];
const FALLBACK: [string, string] = ['Das hat nicht geklappt', 'That did not work'];

export function errorSentence(error: unknown, language: string): string {
  if (!isAppError(error)) return error instanceof Error ? error.message : String(error);
  const i = language === 'de' ? 0 : 1;
  const code = String(error.code);
  if (code === 'too_large' || code === 'payload_too_large') {
    const details = error.details as { limit?: unknown } | null | undefined;
    const limit = details && typeof details === 'object' ? details.limit : undefined;
    if (typeof limit === 'number' && limit > 0) {
      return `${SIZE_SENTENCE[i]} (${LIMIT_WORD[i]} ${formatBytes(limit, i === 0 ? 'de' : 'en')}).`;
    }
    return `${SIZE_SENTENCE[i]}.`;
  }
  const pair = Object.prototype.hasOwnProperty.call(errorTexts, code) ? errorTexts[code] : undefined;
  if (pair) {
    const message = error.message;
    if (messageCodes.has(code) && typeof message === 'string' && message !== '') return `${pair[i]} ${message}`;
    return pair[i];
  }
  return `${FALLBACK[i]} (${code}).`;
}
