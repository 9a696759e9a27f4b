import { describe, expect, it } from 'vitest';
import { Text } from '@codemirror/state';

const { editorLanguageFor, lineEndingOf } = await import('../src/screens/shared/files/editorSetup');
const { fileTitle } = await import('../src/screens/shared/files/TextEditor');

describe('the editor', () => {
  it.each([
    ['nginx.conf', 'Properties files'],
    ['server.cfg', 'Properties files'],
    ['.env.local', 'Properties files'],
    ['app.properties', 'Properties files'],
    ['pack.mcmeta', 'JSON'],
    ['Dockerfile', 'Dockerfile'],
    ['main.ts', 'TypeScript'],
    ['script.SH', null],
    ['notes', null],
  ])('%s is highlighted as %s', (name, language) => {
    expect(editorLanguageFor(name)?.name ?? null).toBe(language);
  });

  it.each([
    ['a\r\nb', '\r\n'],
    ['a\nb\r\nc', '\r\n'],
    ['a\rb\r', '\n'],
    ['a\nb', '\n'],
    ['', '\n'],
  ])('%j is saved with %j', (text, ending) => expect(lineEndingOf(text)).toBe(ending));

  it('mixed endings all become the chosen one, also in new lines', () => {
    const doc = Text.of('a\r\nb\nc\rd'.split(/\r\n?|\n/));
    expect(doc.sliceString(0, doc.length, lineEndingOf('a\r\nb\nc\rd'))).toBe('a\r\nb\r\nc\r\nd');
  });

  it('the title is the last name of the path', () => {
    expect(fileTitle('/etc/nginx/nginx.conf')).toBe('nginx.conf');
    expect(fileTitle('C:\\x\\y.txt')).toBe('y.txt');
    expect(fileTitle('plain')).toBe('plain');
  });
});
