// The tools view: tunnels, snippets, keys and known hosts, one chosen tab at a time.
import { Cable, Key, ShieldCheck, Zap } from 'lucide-react';
import { useState } from 'react';
import { ChipTabs } from '../../../components/bits';
import { useTexts } from '../../../texts';
import { KeysTab } from './KeysTab';
import { KnownHostsTab } from './KnownHostsTab';
import { SnippetsTab } from './SnippetsTab';
import { TunnelsTab } from './TunnelsTab';

type ToolTab = 'tunnels' | 'snippets' | 'keys' | 'knownHosts';

export function ToolsScreen() {
  const { t } = useTexts();
  const [tab, setTab] = useState<ToolTab>('tunnels');
  // Choosing a chip again builds its tab anew.
  const [build, setBuild] = useState(0);
  return (
    <section className="screen tools-screen" data-view="tools">
      <h1 className="screen-title">{t.tools}</h1>
      <ChipTabs
        tabs={[
          { value: 'tunnels', label: t.tunnels, icon: <Cable size={15} /> },
          { value: 'snippets', label: t.snippets, icon: <Zap size={15} /> },
          { value: 'keys', label: t.keys, icon: <Key size={15} /> },
          { value: 'knownHosts', label: t.knownHosts, icon: <ShieldCheck size={15} /> },
        ]}
        value={tab}
        onChange={(next) => {
          setTab(next);
          setBuild((n) => n + 1);
        }}
      />
      <div className="tool-content" key={`${tab}-${build}`} data-tool={tab}>
        {tab === 'tunnels' && <TunnelsTab />}
        {tab === 'snippets' && <SnippetsTab />}
        {tab === 'keys' && <KeysTab />}
        {tab === 'knownHosts' && <KnownHostsTab />}
      </div>
    </section>
  );
}
