// The host editor: a new or stored connection, or the SSH access of a KVM machine.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { commandApi } from '../../api/commands';
import type { Auth, Host } from '../../api/types';
import { DeadChoice, Field } from '../../components/bits';
import { Dialog } from '../../components/Dialog';
import { isKvmAccess } from '../../frame/hosts';
import { showError, showToast } from '../../state/actions';
import { appState, setState, useAppState } from '../../state/store';
import { openTab } from '../../state/tabs';
import { currentTexts, useTexts } from '../../texts';
import { authOfKind, withEncryption, withHostSaved, withProtocol } from './hostRules';
import { PortField } from './PortField';

const AUTH_KINDS: Auth['type'][] = ['password', 'keyFile', 'appKey', 'agent'];
const TLS_KINDS: Host['tls'][] = ['explicit', 'implicit', 'none'];

function Segmented<V extends string>(props: { label: string; value: V; options: [V, string][]; onChange: (v: V) => void }) {
  return (
    <div className="field">
      <span className="label">{props.label}</span>
      <div className="segmented" role="radiogroup" aria-label={props.label}>
        {props.options.map(([value, text]) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={props.value === value}
            className="segment"
            onClick={() => props.onChange(value)}
          >
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}

function Row({ children }: { children: ReactNode }) {
  return <div className="form-row">{children}</div>;
}

/** The stored password: null keeps it, the empty text deletes it, any other text replaces it. */
function PasswordField(props: { kvm: boolean; hasSecret: boolean; secret: string | null; onSecret: (s: string | null) => void }) {
  const { t } = useTexts();
  const { hasSecret, secret } = props;
  let hint: string | undefined;
  if (secret !== '') hint = hasSecret ? t.passwordKept : props.kvm ? undefined : t.passwordAsk;
  return (
    <>
      <Field label={t.passwordField} hint={hint}>
        <input
          className="input"
          type="password"
          autoComplete="new-password"
          value={secret ?? ''}
          placeholder={hasSecret && secret === null ? '••••••••' : undefined}
          onChange={(e) => props.onSecret(e.target.value === '' ? null : e.target.value)}
        />
      </Field>
      {hasSecret && (
        <label className="check-row">
          <input type="checkbox" checked={secret === ''} onChange={(e) => props.onSecret(e.target.checked ? '' : null)} />
          <span>{t.forgetPassword}</span>
        </label>
      )}
    </>
  );
}

function SignInFields({ host, onAuth }: { host: Host; onAuth: (auth: Auth) => void }) {
  const { t } = useTexts();
  const keys = useAppState((s) => s.keys);
  const auth = host.auth;
  const labels: Record<Auth['type'], string> = {
    password: t.authPassword,
    keyFile: t.authKeyFile,
    appKey: t.authAppKey,
    agent: t.authAgent,
  };
  const choose = () =>
    commandApi.pickFile(null).then((path) => {
      if (path) onAuth({ type: 'keyFile', path });
    }, showError);
  return (
    <>
      <Field label={t.authMethod}>
        <select className="input" value={auth.type} onChange={(e) => onAuth(authOfKind(e.target.value as Auth['type'], keys))}>
          {AUTH_KINDS.map((k) => (
            <option key={k} value={k}>
              {labels[k]}
            </option>
          ))}
        </select>
      </Field>
      {auth.type === 'keyFile' && (
        <div className="field">
          <span className="label">{t.authKeyFile}</span>
          <div className="input-with-button">
            <input
              className="input mono"
              required
              spellCheck={false}
              aria-label={t.authKeyFile}
              placeholder="~/.ssh/id_ed25519"
              value={auth.path}
              onChange={(e) => onAuth({ type: 'keyFile', path: e.target.value })}
            />
            <button type="button" className="btn btn-secondary" onClick={choose}>
              {t.choose}
            </button>
          </div>
        </div>
      )}
      {auth.type === 'appKey' &&
        (keys.length > 0 ? (
          <Field label={t.authAppKey}>
            <select className="input" value={auth.id} onChange={(e) => onAuth({ type: 'appKey', id: e.target.value })}>
              <DeadChoice value={auth.id} known={keys.some((k) => k.id === auth.id)} />
              {keys.map((k) => (
                <option key={k.id} value={k.id}>
                  {k.name}
                </option>
              ))}
            </select>
          </Field>
        ) : (
          <p className="form-warning">{t.noKeys}</p>
        ))}
    </>
  );
}

export function HostEditor({ record }: { record: Host }) {
  const { t } = useTexts();
  const hosts = useAppState((s) => s.hosts);
  const [host, setHost] = useState<Host>(() => ({ ...record }));
  const [secret, setSecret] = useState<string | null>(null);
  const [hasSecret, setHasSecret] = useState(false);
  const [saving, setSaving] = useState(false);
  const savingNow = useRef(false);
  const formId = useId();
  const kvm = isKvmAccess(record);
  const ssh = kvm || host.protocol === 'ssh';

  useEffect(() => {
    if (record.id === '') return;
    commandApi.hostHasSecret(record.id).then((has) => setHasSecret(has === true), () => {});
  }, [record.id]);

  const change = (fields: Partial<Host>) => setHost((h) => ({ ...h, ...fields }));
  // While the save runs the editor stays: its answer would store the host after a "cancel".
  const close = () => {
    if (!savingNow.current) setState((s) => (s.editing === record ? { editing: null } : {}));
  };

  const submit = (mode: string) => {
    if (savingNow.current) return;
    savingNow.current = true;
    setSaving(true);
    commandApi.saveHost(host, secret).then(
      (saved) => {
        // Only the editor this answer belongs to closes; one opened since stays.
        const mine = appState().editing === record;
        setState((s) => ({ hosts: withHostSaved(s.hosts, saved), ...(mine ? { editing: null } : {}) }));
        if (!mine) return;
        if (mode === 'connect' && !kvm) openTab({ kind: 'host', id: saved.id, title: saved.name });
        else showToast(currentTexts().saved);
      },
      (error) => {
        savingNow.current = false;
        setSaving(false);
        showError(error);
      },
    );
  };

  const title = kvm ? t.sshSettings : record.id !== '' ? t.editConnection : t.newConnection;
  const groups = [...new Set(hosts.map((h) => h.group).filter((g) => g !== ''))];
  const jumpHosts = hosts.filter((h) => h.protocol === 'ssh' && h.id !== host.id && !isKvmAccess(h));
  const defaultMode = kvm ? 'save' : 'connect';

  return (
    <Dialog
      title={title}
      wide
      onClose={close}
      busy={saving}
      footer={
        <>
          <button type="button" className="btn btn-secondary" disabled={saving} onClick={close}>
            {t.cancel}
          </button>
          <button
            type="submit"
            form={formId}
            value="save"
            className={kvm ? 'btn btn-primary' : 'btn btn-secondary'}
            disabled={saving}
          >
            {t.save}
          </button>
          {!kvm && (
            <button type="submit" form={formId} value="connect" className="btn btn-primary" disabled={saving}>
              {t.connect}
            </button>
          )}
        </>
      }
    >
      <form
        id={formId}
        className="host-editor"
        onSubmit={(e) => {
          e.preventDefault();
          const submitter = (e.nativeEvent as SubmitEvent).submitter as HTMLButtonElement | null;
          submit(submitter?.value || defaultMode);
        }}
      >
        {kvm && <p className="dialog-text form-lead">{t.sshSettingsLead}</p>}
        {!kvm && (
          <Segmented
            label={t.protocol}
            value={host.protocol}
            options={[
              ['ssh', t.sshSftp],
              ['ftp', t.ftp],
            ]}
            onChange={(p) => setHost((h) => withProtocol(h, p))}
          />
        )}
        {!kvm && (
          <Row>
            <Field label={t.name}>
              <input className="input" value={host.name} placeholder={host.host} onChange={(e) => change({ name: e.target.value })} />
            </Field>
            <Field label={t.groupField}>
              <input className="input" list={`${formId}-groups`} value={host.group} onChange={(e) => change({ group: e.target.value })} />
              <datalist id={`${formId}-groups`}>
                {groups.map((g) => (
                  <option key={g} value={g} />
                ))}
              </datalist>
            </Field>
          </Row>
        )}
        {!kvm && (
          <Row>
            <Field label={t.hostAddress}>
              <input
                className="input"
                required
                spellCheck={false}
                autoComplete="off"
                data-autofocus={record.id === '' ? '' : undefined}
                value={host.host}
                onChange={(e) => change({ host: e.target.value })}
              />
            </Field>
            <PortField label={t.port} narrow value={host.port} onChange={(port) => change({ port })} />
          </Row>
        )}
        <Field label={t.user}>
          <input
            className="input"
            required={!kvm && host.protocol === 'ssh'}
            spellCheck={false}
            autoComplete="off"
            placeholder={kvm ? 'root' : host.protocol === 'ftp' ? 'anonymous' : undefined}
            value={host.user}
            onChange={(e) => change({ user: e.target.value.trim() })}
          />
        </Field>
        {ssh && <SignInFields host={host} onAuth={(auth) => change({ auth })} />}
        {!ssh && (
          <Field label={t.encryption}>
            <select className="input" value={host.tls} onChange={(e) => setHost((h) => withEncryption(h, e.target.value as Host['tls']))}>
              {TLS_KINDS.map((k) => (
                <option key={k} value={k}>
                  {k === 'explicit' ? t.tlsExplicit : k === 'implicit' ? t.tlsImplicit : t.tlsNone}
                </option>
              ))}
            </select>
          </Field>
        )}
        {host.auth.type === 'password' && (
          <PasswordField kvm={kvm} hasSecret={hasSecret} secret={secret} onSecret={setSecret} />
        )}
        <details className="advanced">
          <summary>{t.advanced}</summary>
          {kvm && (
            <PortField label={t.port} narrow optional placeholder="22" value={host.port} onChange={(port) => change({ port })} />
          )}
          {ssh && (
            <Field label={t.jumpHost}>
              <select className="input" value={host.jump ?? ''} onChange={(e) => change({ jump: e.target.value || null })}>
                <option value="">{t.jumpNone}</option>
                <DeadChoice value={host.jump ?? ''} known={host.jump === null || jumpHosts.some((h) => h.id === host.jump)} />
                {jumpHosts.map((h) => (
                  <option key={h.id} value={h.id}>
                    {h.name}
                  </option>
                ))}
              </select>
            </Field>
          )}
          <Field label={t.startDir}>
            <input className="input mono" spellCheck={false} placeholder="/var/www" value={host.startDir} onChange={(e) => change({ startDir: e.target.value })} />
          </Field>
          {ssh && (
            <Field label={t.startupCommand}>
              <input
                className="input mono"
                spellCheck={false}
                placeholder="tmux new -A -s main"
                value={host.startup}
                onChange={(e) => change({ startup: e.target.value })}
              />
            </Field>
          )}
          {!kvm && (
            <Field label={t.note}>
              <textarea className="input" value={host.note} onChange={(e) => change({ note: e.target.value })} />
            </Field>
          )}
        </details>
        <button type="submit" value={defaultMode} hidden aria-hidden="true" tabIndex={-1} />
      </form>
    </Dialog>
  );
}

// Each record handed to the editor gets its own instance, so a new or duplicated host never inherits a working copy.
const instanceKeys = new WeakMap<Host, number>();
let nextInstance = 0;

/** The editor while a host is being edited. */
export function HostEditorHost() {
  const editing = useAppState((s) => s.editing);
  if (!editing) return null;
  if (!instanceKeys.has(editing)) instanceKeys.set(editing, nextInstance++);
  return <HostEditor key={instanceKeys.get(editing)} record={editing} />;
}
