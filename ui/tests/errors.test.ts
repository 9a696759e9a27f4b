import { describe, expect, it, vi } from 'vitest';
import { frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { errorSentence, errorTexts, messageCodes } = await import('../src/errors');

describe('errorSentence', () => {
  it.each([
    [{ code: 'timeout' }, 'de', 'Keine Antwort vom Server.'],
    [{ code: 'timeout' }, 'en', 'The server did not answer.'],
    [{ code: 'timeout' }, 'fr', 'The server did not answer.'],
    [{ code: 'io', message: 'X' }, 'de', 'Die Datei ist nicht zugänglich. X'],
    [{ code: 'ssh', message: 'kex failed' }, 'en', 'SSH error. kex failed'],
    [{ code: 'no_common_algo', message: 'no match' }, 'en', 'Server and app share no algorithm. The server is probably very old. no match'],
    [{ code: 'not_found', message: 'X' }, 'de', 'Nicht gefunden.'],
    [{ code: 'io', message: '' }, 'en', 'The file is not accessible.'],
    [{ code: 'host_key_rejected' }, 'en', 'The server key was not accepted.'],
    [{ code: 'too_large', details: { limit: 4194304 } }, 'en', 'The file is too large (at most 4 MB).'],
    [{ code: 'too_large', details: { limit: 4194304 } }, 'de', 'Die Datei ist zu groß (höchstens 4 MB).'],
    [{ code: 'too_large', details: { limit: 4194304 }, message: 'ignored' }, 'de', 'Die Datei ist zu groß (höchstens 4 MB).'],
    [{ code: 'too_large' }, 'en', 'The file is too large.'],
    [{ code: 'too_large', details: { limit: 0 } }, 'en', 'The file is too large.'],
    [{ code: 'too_large', details: { limit: '4' } }, 'de', 'Die Datei ist zu groß.'],
    [{ code: 'payload_too_large', details: { limit: 1536 } }, 'en', 'The file is too large (at most 1.5 KB).'],
    [{ code: 'invalid_id' }, 'en', 'That did not work (invalid_id).'],
    [{ code: 'invalid_data' }, 'en', 'That did not work (invalid_data).'],
    [{ code: 'request_failed' }, 'de', 'Das hat nicht geklappt (request_failed).'],
    [{ code: 'socks' }, 'de', 'Das hat nicht geklappt (socks).'],
    [{ code: 'app', message: 'no file manager' }, 'en', 'That did not work (app).'],
    [{ code: 'conflict' }, 'en', 'That did not work (conflict).'],
    [{ code: 'offline' }, 'de', 'Keine Verbindung zu Orbekhost.'],
    [{ code: 'server_error' }, 'de', 'Orbekhost ist gerade nicht erreichbar.'],
    [{ code: 'keychain' }, 'en', 'The system keyring does not respond.'],
    [{ code: 'toString' }, 'en', 'That did not work (toString).'],
    ['x', 'de', 'x'],
    ['invalid args `id` for command `fs_list`', 'en', 'invalid args `id` for command `fs_list`'],
    [new Error('script failed'), 'en', 'script failed'],
    [null, 'en', 'null'],
    [{ message: 'no code' }, 'de', '[object Object]'],
  ])('%j in %s', (error, lang, want) => {
    expect(errorSentence(error, lang)).toBe(want);
  });

  it('has a German and an English sentence for each of the 64 codes', () => {
    const codes = Object.keys(errorTexts);
    expect(codes).toHaveLength(64);
    expect(codes[0]).toBe('timeout');
    expect(codes[63]).toBe('email_not_verified');
    for (const [de, en] of Object.values(errorTexts)) {
      expect(de).toMatch(/[.?]$/);
      expect(en).toMatch(/[.?]$/);
    }
    expect([...messageCodes]).toEqual(['ssh', 'remote', 'tls', 'io', 'unreachable', 'permission_denied', 'no_common_algo']);
  });
});
