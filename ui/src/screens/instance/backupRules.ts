// Backup names, file names and states.
import { localeFor } from '../../texts/format';

const READY = new Set(['completed', 'ready', 'done', 'available']);

export interface Backup {
  id: string;
  name?: string | null;
  created_at?: string | null;
  size_bytes?: number | null;
  status?: string | null;
  error?: string | null;
}

export function backupReady(status: unknown): boolean {
  return typeof status === 'string' && READY.has(status);
}

/** The file name offered for a download: unsafe characters become "_", then ".tar.gz". */
export function backupFileName(name: string): string {
  return `${name.replace(/[^\p{L}\p{N} _.-]/gu, '_')}.tar.gz`;
}

/** The create dialog's first text: "Backup " and today's date in the short numeric form of the language. */
export function defaultBackupName(lang: string, today: Date = new Date()): string {
  const date = new Intl.DateTimeFormat(localeFor(lang), { day: '2-digit', month: '2-digit', year: 'numeric' });
  return `Backup ${date.format(today)}`;
}
