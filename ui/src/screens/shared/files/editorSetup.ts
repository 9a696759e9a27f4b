// The code editor's configuration: highlighting, theme, key bindings and the language choice by file name.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching, HighlightStyle, indentOnInput, LanguageDescription, syntaxHighlighting } from '@codemirror/language';
import { languages } from '@codemirror/language-data';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { Compartment, type Extension, type Text } from '@codemirror/state';
import {
  drawSelection,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  keymap,
  lineNumbers,
} from '@codemirror/view';
import { tags } from '@lezer/highlight';

const highlightStyle = HighlightStyle.define([
  { tag: [tags.keyword, tags.modifier, tags.operatorKeyword], color: 'var(--cherry)' },
  { tag: [tags.string, tags.special(tags.string), tags.attributeValue], color: 'var(--ok)' },
  { tag: [tags.comment, tags.meta], color: 'var(--muted)', fontStyle: 'italic' },
  { tag: [tags.number, tags.bool, tags.null, tags.atom], color: 'var(--warn)' },
  { tag: [tags.propertyName, tags.attributeName, tags.definition(tags.propertyName)], color: 'var(--cherry-deep)' },
  { tag: [tags.tagName, tags.typeName, tags.className, tags.heading], color: 'var(--ink)', fontWeight: '600' },
  { tag: tags.invalid, color: 'var(--bad)' },
]);

const activeLine = 'color-mix(in srgb, var(--sand) 55%, transparent)';
const panelControl = { color: 'var(--ink)', background: 'var(--tile)', borderRadius: '6px', border: '1px solid var(--line)' };

const theme = EditorView.theme({
  '&': { color: 'var(--ink-soft)', backgroundColor: 'var(--tile)', height: '100%', fontSize: '13px' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { fontFamily: 'var(--font-mono)' },
  '.cm-content': { caretColor: 'var(--cherry)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--cherry)' },
  '.cm-selectionBackground, &.cm-focused .cm-selectionBackground, &.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground':
    { backgroundColor: 'var(--cherry-tint)' },
  '.cm-gutters': { backgroundColor: 'var(--tile)', color: 'var(--stone)', border: 'none' },
  '.cm-activeLine': { backgroundColor: activeLine },
  '.cm-activeLineGutter': { backgroundColor: activeLine },
  '.cm-panels': { backgroundColor: 'var(--sand)', color: 'var(--ink)' },
  '.cm-panels input, .cm-panels button, .cm-textfield, .cm-button': { ...panelControl, backgroundImage: 'none' },
  '.cm-searchMatch': { backgroundColor: 'var(--warn-tint)', outline: '1px solid var(--warn)' },
});

/** The editor's extensions, in their order; `languageSlot` receives the language once it has loaded. */
export function editorExtensions(languageSlot: Compartment, onDocChange: (doc: Text) => void): Extension[] {
  return [
    lineNumbers(),
    highlightActiveLine(),
    highlightActiveLineGutter(),
    history(),
    drawSelection(),
    indentOnInput(),
    bracketMatching(),
    highlightSelectionMatches(),
    syntaxHighlighting(highlightStyle),
    theme,
    languageSlot.of([]),
    keymap.of([indentWithTab, ...searchKeymap, ...historyKeymap, ...defaultKeymap]),
    EditorView.updateListener.of((update) => {
      if (update.docChanged) onDocChange(update.state.doc);
    }),
  ];
}

/** The language for a file name: a few configuration endings first, then the list's own patterns. */
export function editorLanguageFor(name: string): LanguageDescription | null {
  const lower = name.toLowerCase();
  const byName = (wanted: string) => languages.find((l) => l.name === wanted) ?? null;
  if (/\.(properties|conf|cfg|env)$/.test(lower) || lower.startsWith('.env')) return byName('Properties files');
  if (lower.endsWith('.mcmeta')) return byName('JSON');
  return LanguageDescription.matchFilename(languages, name);
}

/** Line endings to save with: CRLF when the text held one anywhere. */
export const lineEndingOf = (text: string): string => (text.includes('\r\n') ? '\r\n' : '\n');
