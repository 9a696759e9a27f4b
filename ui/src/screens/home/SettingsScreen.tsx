// The settings view: the account, every setting (each stored at once), and the installed version with the update check.
import { LogOut } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { commandApi, frameworkApi } from '../../api/commands';
import type { Settings } from '../../api/types';
import { Field, Spinner, ToggleRow } from '../../components/bits';
import { SettingsCard } from '../../components/sections';
import { confirmAction, showError } from '../../state/actions';
import { startSignIn, updateSettings } from '../../state/startup';
import { useAppState } from '../../state/store';
import { activate } from '../../state/tabs';
import { currentTexts, useTexts } from '../../texts';
import { manualCheck } from './updates';
import './home.css';

async function signOut(): Promise<void> {
  const t = currentTexts();
  if (!(await confirmAction(t.signOut, t.signOut, { text: t.signOutConfirm }))) return;
  await commandApi.signOut().catch(showError);
}

function AccountCard() {
  const { t } = useTexts();
  const signedIn = useAppState((s) => s.signedIn);
  const me = useAppState((s) => s.account.me);
  return (
    <SettingsCard title={t.account}>
      {signedIn ? (
        <div className="account-row">
          <div className="account-row-names">
            <span className="account-row-name">{String(me?.display_name ?? '')}</span>
            <span className="selectable muted">{String(me?.email ?? '')}</span>
          </div>
          <button type="button" className="btn btn-secondary" onClick={() => void signOut()}>
            <LogOut size={15} />
            {t.signOut}
          </button>
        </div>
      ) : (
        <div>
          <button
            type="button"
            className="btn btn-primary"
            onClick={() => {
              activate('home');
              startSignIn().catch(showError);
            }}
          >
            {t.signIn}
          </button>
        </div>
      )}
    </SettingsCard>
  );
}

function Choice(props: { label: string; field: 'theme' | 'language'; options: [string, string][] }) {
  const value = useAppState((s) => s.settings[props.field]);
  return (
    <Field label={props.label}>
      <select
        className="input"
        name={props.field}
        value={value}
        onChange={(e) => void updateSettings({ [props.field]: e.target.value })}
      >
        {props.options.map(([option, label]) => (
          <option key={option} value={option}>
            {label}
          </option>
        ))}
      </select>
    </Field>
  );
}

function Slider(props: { label: string; field: 'fontSize' | 'parallel'; min: number; max: number; hint?: ReactNode }) {
  const value = useAppState((s) => s.settings[props.field]);
  return (
    <Field label={`${props.label}: ${value}`} hint={props.hint}>
      <input
        type="range"
        className="slider"
        name={props.field}
        min={props.min}
        max={props.max}
        step={1}
        value={value}
        onChange={(e) => void updateSettings({ [props.field]: Number(e.target.value) })}
      />
    </Field>
  );
}

function Switch(props: { label: string; field: 'copyOnSelect' | 'showHidden' }) {
  const on = useAppState((s) => s.settings[props.field]);
  return <ToggleRow label={props.label} on={on} onChange={(value) => void updateSettings({ [props.field]: value })} />;
}

async function chooseLocalDir(): Promise<void> {
  try {
    const folder = await commandApi.pickFolder();
    if (folder !== null) await updateSettings({ localDir: folder });
  } catch (error) {
    showError(error);
  }
}

function LocalDirField() {
  const { t } = useTexts();
  const value = useAppState((s) => s.settings.localDir);
  return (
    <Field label={t.localDir}>
      <span className="local-dir">
        <input
          className="input"
          name="localDir"
          placeholder="Downloads"
          spellCheck={false}
          value={value}
          onChange={(e) => void updateSettings({ localDir: e.target.value } satisfies Partial<Settings>)}
        />
        <button type="button" className="btn btn-secondary" onClick={() => void chooseLocalDir()}>
          {t.choose}
        </button>
      </span>
    </Field>
  );
}

function UpdatesCard() {
  const { t } = useTexts();
  const shown = useAppState((s) => s.active === 'settings');
  const [version, setVersion] = useState('');
  const [asked, setAsked] = useState(false);
  const [checking, setChecking] = useState(false);
  useEffect(() => {
    if (!shown || asked) return;
    setAsked(true);
    frameworkApi.appVersion().then(setVersion, () => {});
  }, [shown, asked]);
  const check = async () => {
    setChecking(true);
    try {
      await manualCheck();
    } finally {
      setChecking(false);
    }
  };
  return (
    <SettingsCard title={t.updates}>
      <p className="settings-version">{version !== '' ? t.version(version) : ''}</p>
      <div>
        <button type="button" className="btn btn-secondary" disabled={checking} onClick={() => void check()}>
          {checking && <Spinner size={16} />}
          {checking ? t.updateChecking : t.updateSearch}
        </button>
      </div>
    </SettingsCard>
  );
}

export function SettingsScreen() {
  const { t } = useTexts();
  return (
    <section className="screen settings-screen" data-view="settings">
      <h1 className="screen-title">{t.settings}</h1>
      <div className="settings-column">
        <AccountCard />
        <SettingsCard title={t.appearance}>
          <div className="settings-pair">
            <Choice
              label={t.theme}
              field="theme"
              options={[
                ['system', t.themeSystem],
                ['light', t.themeLight],
                ['dark', t.themeDark],
              ]}
            />
            <Choice
              label={t.language}
              field="language"
              options={[
                ['system', t.languageSystem],
                ['de', t.languageDe],
                ['en', t.languageEn],
              ]}
            />
          </div>
        </SettingsCard>
        <SettingsCard title={t.terminalSettings}>
          <Slider label={t.fontSize} field="fontSize" min={10} max={24} />
          <Switch label={t.copyOnSelect} field="copyOnSelect" />
        </SettingsCard>
        <SettingsCard title={t.fileSettings}>
          <Switch label={t.hidden} field="showHidden" />
          <Slider label={t.parallel} field="parallel" min={1} max={8} hint={t.parallelHint} />
          <LocalDirField />
        </SettingsCard>
        <UpdatesCard />
      </div>
    </section>
  );
}
