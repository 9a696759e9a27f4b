// Servers whose host keys or certificates the user trusted; forgetting one makes the next connection ask again.
import { ShieldCheck, Trash2 } from 'lucide-react';
import { commandApi } from '../../../api/commands';
import { EmptyState } from '../../../components/bits';
import { showError } from '../../../state/actions';
import { usePolling } from '../../../state/polling';
import { useTexts } from '../../../texts';
import { EntryCard, ToolIntro } from './ToolIntro';
import { knownHostTitle } from './toolsRules';

export function KnownHostsTab() {
  const { t } = useTexts();
  const list = usePolling(() => commandApi.knownHosts(), []);
  const forget = (host: string) => commandApi.forgetKnownHost(host).then(list.reload, showError);
  const entries = list.error ? undefined : list.data;
  return (
    <>
      <ToolIntro lead={t.knownHostsLead} />
      {entries && entries.length === 0 && <EmptyState icon={<ShieldCheck size={28} />}>{t.noKnownHosts}</EmptyState>}
      {entries?.map((entry) => (
        <EntryCard
          key={entry.host}
          buttons={
            <button
              type="button"
              className="btn-icon"
              title={t.remove}
              aria-label={`${t.remove}: ${entry.host}`}
              onClick={() => void forget(entry.host)}
            >
              <Trash2 size={16} />
            </button>
          }
        >
          <span className="entry-title">{knownHostTitle(entry.host)}</span>
          <code className="entry-code selectable">{entry.fingerprints.join(', ')}</code>
        </EntryCard>
      ))}
    </>
  );
}
