// Saved commands that every console offers in its menu.
import { Pencil, Trash2, Zap } from 'lucide-react';
import { useId, useState } from 'react';
import type { Snippet } from '../../../api/types';
import { Dialog } from '../../../components/Dialog';
import { EmptyState, Field } from '../../../components/bits';
import { useAppState } from '../../../state/store';
import { useTexts } from '../../../texts';
import { storeSnippets } from './lists';
import { EntryCard, ToolIntro } from './ToolIntro';
import { snippetName, withEntry } from './toolsRules';

function SnippetDialog({ initial, onClose }: { initial: Snippet; onClose: () => void }) {
  const { t } = useTexts();
  const snippets = useAppState((s) => s.snippets);
  const [snippet, setSnippet] = useState(initial);
  const formId = useId();
  return (
    <Dialog
      title={initial.id === '' ? t.snippetNew : t.edit}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={onClose}>
            {t.cancel}
          </button>
          <button type="submit" form={formId} className="btn btn-primary">
            {t.save}
          </button>
        </>
      }
    >
      <form
        id={formId}
        onSubmit={(e) => {
          e.preventDefault();
          onClose();
          storeSnippets(withEntry(snippets, { ...snippet, name: snippetName(snippet.name, snippet.command) }));
        }}
      >
        <Field label={t.name}>
          <input
            className="input"
            data-autofocus=""
            placeholder="Updates"
            value={snippet.name}
            onChange={(e) => setSnippet((s) => ({ ...s, name: e.target.value }))}
          />
        </Field>
        <Field label={t.command}>
          <textarea
            className="input mono"
            required
            spellCheck={false}
            placeholder="apt update && apt upgrade"
            value={snippet.command}
            onChange={(e) => setSnippet((s) => ({ ...s, command: e.target.value }))}
          />
        </Field>
      </form>
    </Dialog>
  );
}

export function SnippetsTab() {
  const { t } = useTexts();
  const snippets = useAppState((s) => s.snippets);
  const [editing, setEditing] = useState<Snippet | null>(null);
  return (
    <>
      <ToolIntro lead={t.snippetsLead}>
        <button type="button" className="btn btn-primary" onClick={() => setEditing({ id: '', name: '', command: '' })}>
          {t.snippetNew}
        </button>
      </ToolIntro>
      {snippets.length === 0 && <EmptyState icon={<Zap size={28} />}>{t.noSnippets}</EmptyState>}
      {snippets.map((s) => (
        <EntryCard
          key={s.id}
          buttons={
            <>
              <button type="button" className="btn-icon" title={t.edit} aria-label={`${t.edit}: ${s.name}`} onClick={() => setEditing(s)}>
                <Pencil size={16} />
              </button>
              <button
                type="button"
                className="btn-icon"
                title={t.remove}
                aria-label={`${t.remove}: ${s.name}`}
                onClick={() => storeSnippets(snippets.filter((x) => x.id !== s.id))}
              >
                <Trash2 size={16} />
              </button>
            </>
          }
        >
          <span className="entry-title">{s.name}</span>
          <code className="entry-code selectable">{s.command}</code>
        </EntryCard>
      ))}
      {editing && <SnippetDialog initial={editing} onClose={() => setEditing(null)} />}
    </>
  );
}
