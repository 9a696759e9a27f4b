// The three dialogs that answer the logic's questions: host key or certificate, secret, keyboard-interactive.
import { KeyRound, ShieldAlert, ShieldQuestion } from 'lucide-react';
import { useId, useState, type ReactNode } from 'react';
import type { CertificatePrompt, HostKeyPrompt, InteractivePrompt, SecretPrompt } from '../api/types';
import { Dialog } from '../components/Dialog';
import { Field } from '../components/bits';
import { useTexts } from '../texts';
import { answerPrompt, promptAddress } from './prompts';

function FingerprintBlock({ label, value, previous }: { label: string; value: string; previous?: boolean }) {
  return (
    <div className="fingerprint-block">
      <span className="label">{label}</span>
      <code className={previous ? 'fingerprint selectable muted' : 'fingerprint selectable'}>{value}</code>
    </div>
  );
}

export function HostKeyDialog({ request }: { request: HostKeyPrompt | CertificatePrompt }) {
  const { t } = useTexts();
  const changed = request.previous !== null;
  const address = promptAddress(request.kind, request.host, request.port);
  const hostKey = request.kind === 'hostKey';
  const title = changed ? t.hostKeyChangedTitle : hostKey ? t.hostKeyTitle : t.certTitle;
  const text = changed ? t.hostKeyChangedText(address) : hostKey ? t.hostKeyText(address) : t.certText(address);
  const decline = () => answerPrompt(request, false);
  return (
    <Dialog
      title={title}
      onClose={decline}
      icon={
        changed ? (
          <ShieldAlert size={22} className="prompt-icon bad" aria-hidden="true" />
        ) : (
          <ShieldQuestion size={22} className="prompt-icon accent" aria-hidden="true" />
        )
      }
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={decline} data-autofocus="">
            {t.cancel}
          </button>
          <button
            type="button"
            className={changed ? 'btn btn-danger' : 'btn btn-primary'}
            onClick={() => answerPrompt(request, true)}
          >
            {changed ? t.trustAnyway : t.trust}
          </button>
        </>
      }
    >
      <p className="dialog-text">{text}</p>
      <FingerprintBlock
        label={`${t.fingerprint} (${hostKey ? (request as HostKeyPrompt).algorithm : 'SHA-256'})`}
        value={request.fingerprint}
      />
      {request.previous && <FingerprintBlock label={t.previousFingerprint} value={request.previous} previous />}
      {request.kind === 'certificate' && <p className="prompt-reason text-label muted selectable">{request.reason}</p>}
    </Dialog>
  );
}

// A form whose Enter and submit button answer yes; cancel, close and Escape answer no.
function PromptForm(props: { title: string; onYes: () => void; onNo: () => void; noFields?: boolean; children: ReactNode }) {
  const { t } = useTexts();
  const formId = useId();
  return (
    <Dialog
      title={props.title}
      onClose={props.onNo}
      icon={<KeyRound size={22} className="prompt-icon accent" aria-hidden="true" />}
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={props.onNo}>
            {t.cancel}
          </button>
          {/* Without a field to type in, Enter answers "connect" rather than the header's close button. */}
          <button type="submit" form={formId} className="btn btn-primary" data-autofocus={props.noFields ? '' : undefined}>
            {t.connect}
          </button>
        </>
      }
    >
      <form
        id={formId}
        autoComplete="off"
        onSubmit={(e) => {
          e.preventDefault();
          props.onYes();
        }}
      >
        {props.children}
      </form>
    </Dialog>
  );
}

export function SecretDialog({ request }: { request: SecretPrompt }) {
  const { t } = useTexts();
  const [value, setValue] = useState('');
  const [remember, setRemember] = useState(false);
  const password = request.what === 'password';
  return (
    <PromptForm
      title={password ? t.passwordTitle : t.passphraseTitle}
      onYes={() => answerPrompt(request, true, [value], remember)}
      onNo={() => answerPrompt(request, false)}
    >
      {request.retry && (
        <p className="prompt-alert" role="alert">
          {t.passwordWrong}
        </p>
      )}
      <Field label={password ? t.passwordFor(request.user, request.host) : request.host}>
        <input
          className="input"
          type="password"
          autoComplete="off"
          data-autofocus=""
          value={value}
          onChange={(e) => setValue(e.target.value)}
        />
      </Field>
      {request.canRemember && (
        <label className="check-row">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          <span>{t.remember}</span>
        </label>
      )}
    </PromptForm>
  );
}

export function InteractiveDialog({ request }: { request: InteractivePrompt }) {
  const { t } = useTexts();
  const [values, setValues] = useState<string[]>(() => request.fields.map(() => ''));
  return (
    <PromptForm
      title={request.title || t.passwordFor(request.user, request.host)}
      onYes={() => answerPrompt(request, true, values)}
      onNo={() => answerPrompt(request, false)}
      noFields={request.fields.length === 0}
    >
      {request.text && <p className="dialog-text prompt-text selectable">{request.text}</p>}
      {request.fields.map((field, i) => (
        <Field key={i} label={field.label}>
          <input
            className="input"
            type={field.echo ? 'text' : 'password'}
            autoComplete="off"
            spellCheck={false}
            data-autofocus={i === 0 ? '' : undefined}
            value={values[i]}
            onChange={(e) => setValues((before) => before.map((v, at) => (at === i ? e.target.value : v)))}
          />
        </Field>
      ))}
    </PromptForm>
  );
}
