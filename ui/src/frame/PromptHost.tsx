// The first pending question of the logic, one dialog at a time in arrival order, beside the one confirmation.
import { useAppState, type Confirmation } from '../state/store';
import { Dialog } from '../components/Dialog';
import { useTexts } from '../texts';
import { HostKeyDialog, InteractiveDialog, SecretDialog } from './PromptDialogs';
import './prompts.css';

function ConfirmDialog({ confirm }: { confirm: Confirmation }) {
  const { t } = useTexts();
  const no = () => confirm.resolve(false);
  return (
    <Dialog
      title={confirm.title}
      onClose={no}
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={no} data-autofocus={confirm.danger ? '' : undefined}>
            {t.cancel}
          </button>
          <button
            type="button"
            className={confirm.danger ? 'btn btn-danger' : 'btn btn-primary'}
            onClick={() => confirm.resolve(true)}
            data-autofocus={confirm.danger ? undefined : ''}
          >
            {confirm.action}
          </button>
        </>
      }
    >
      {confirm.text && <p className="dialog-text">{confirm.text}</p>}
    </Dialog>
  );
}

function FirstPrompt() {
  const request = useAppState((s) => s.prompts[0]);
  if (!request) return null;
  if (request.kind === 'secret') return <SecretDialog key={request.id} request={request} />;
  if (request.kind === 'interactive') return <InteractiveDialog key={request.id} request={request} />;
  return <HostKeyDialog key={request.id} request={request} />;
}

export function PromptHost() {
  const confirm = useAppState((s) => s.confirm);
  return (
    <>
      <FirstPrompt />
      {confirm && <ConfirmDialog key={confirm.title + confirm.action} confirm={confirm} />}
    </>
  );
}
