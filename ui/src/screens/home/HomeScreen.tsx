// The home view: the welcome screen with sign-in while signed out, the account overview while signed in.
import { ExternalLink, RefreshCw, Server, SquareTerminal } from 'lucide-react';
import { useState } from 'react';
import { commandApi } from '../../api/commands';
import type { Host } from '../../api/types';
import { EmptyState, ErrorBanner, Spinner } from '../../components/bits';
import { BrandMark } from '../../components/Brand';
import { HomeSection } from '../../components/sections';
import { InstanceCard, MachineCard, SITE_URL, VoiceCard } from '../../components/serviceCards';
import { showError } from '../../state/actions';
import { newHostDefaults, refreshAccount, startSignIn } from '../../state/startup';
import { setState, useAppState, type Account } from '../../state/store';
import { openTab } from '../../state/tabs';
import { useTexts } from '../../texts';
import { formatMoney } from '../../texts/format';
import './home.css';

function Welcome() {
  const { t } = useTexts();
  const [waiting, setWaiting] = useState(false);
  const signIn = async () => {
    setWaiting(true);
    try {
      await startSignIn();
    } catch (error) {
      showError(error);
    } finally {
      setWaiting(false);
    }
  };
  return (
    <div className="welcome">
      <div className="card welcome-card">
        <BrandMark size={84} />
        <h1 className="welcome-title">{t.welcome}</h1>
        <p className="welcome-lead muted">{t.welcomeLead}</p>
        <div className="welcome-actions">
          <button type="button" className="btn btn-primary" disabled={waiting} onClick={() => void signIn()}>
            {waiting && <Spinner size={16} />}
            {waiting ? t.loginWaiting : t.signIn}
          </button>
          {waiting ? (
            <button type="button" className="btn btn-secondary" onClick={() => void commandApi.loginCancel().catch(showError)}>
              {t.cancel}
            </button>
          ) : (
            <button type="button" className="btn btn-secondary" onClick={() => setState({ editing: newHostDefaults() })}>
              {t.newConnection}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

/** The greeting's name: the display name, else the e-mail address, else nothing. */
export function greetingName(me: Account['me']): string {
  const pick = (value: unknown) => (typeof value === 'string' ? value : '');
  return pick(me?.display_name) || pick(me?.email);
}

function ConnectionCard({ host }: { host: Host }) {
  return (
    <button
      type="button"
      className="card connection-card"
      onClick={() => openTab({ kind: 'host', id: host.id, title: host.name })}
    >
      <span className="service-icon">
        <SquareTerminal size={19} />
      </span>
      <span className="service-names">
        <span className="service-title">{host.name}</span>
        <span className="service-line text-label muted">{`${host.protocol === 'ftp' ? 'FTP' : 'SSH'} · ${host.host}`}</span>
      </span>
    </button>
  );
}

function Overview() {
  const { t, lang } = useTexts();
  const account = useAppState((s) => s.account);
  const hosts = useAppState((s) => s.hosts);
  const count = account.instances.length + account.machines.length + account.voice.length;
  const ownHosts = hosts.filter((h) => !h.id.startsWith('kvm:'));
  const summary =
    account.balance === null ? t.servicesCount(count) : `${t.servicesCount(count)} · ${t.balance} ${formatMoney(account.balance, lang)}`;
  return (
    <div className="overview">
      <header className="overview-head">
        <div className="overview-names">
          <h1 className="screen-title">{t.hello(greetingName(account.me))}</h1>
          <span className="muted">{summary}</span>
        </div>
        <button type="button" className="btn btn-secondary" onClick={() => void refreshAccount()}>
          <RefreshCw size={15} />
          {t.refresh}
        </button>
      </header>
      {account.error !== null && account.error !== undefined && (
        <ErrorBanner error={account.error} onRetry={() => void refreshAccount()} />
      )}
      {!account.loaded && (
        <div className="overview-loading muted">
          <Spinner />
          {t.loading}
        </div>
      )}
      {account.loaded && !account.error && count === 0 && (
        <EmptyState
          icon={<Server size={32} />}
          action={
            <button
              type="button"
              className="btn btn-primary"
              onClick={() => void commandApi.openExternal(SITE_URL).catch(showError)}
            >
              {t.orderNow}
              <ExternalLink size={15} />
            </button>
          }
        >
          {t.noServices}
        </EmptyState>
      )}
      <HomeSection title={t.gameservers}>
        {account.instances.map((instance) => (
          <InstanceCard key={String(instance.id)} instance={instance} />
        ))}
      </HomeSection>
      <HomeSection title={t.vservers}>
        {account.machines.map((machine) => (
          <MachineCard key={String(machine.id)} machine={machine} />
        ))}
      </HomeSection>
      <HomeSection title={t.teamspeak}>
        {account.voice.map((server) => (
          <VoiceCard key={String(server.id)} server={server} />
        ))}
      </HomeSection>
      <HomeSection title={t.connections}>
        {ownHosts.map((host) => (
          <ConnectionCard key={host.id} host={host} />
        ))}
      </HomeSection>
    </div>
  );
}

export function HomeScreen() {
  const { t } = useTexts();
  const signedIn = useAppState((s) => s.signedIn);
  return (
    <section className="screen home-screen" data-view="home" aria-label={t.overview}>
      {signedIn ? <Overview /> : <Welcome />}
    </section>
  );
}
