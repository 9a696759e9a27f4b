// The confirmation dialog of confirmAction; the prompt dialogs of connections join it here.
import { useAppState, type Confirmation } from '../state/store';
import { Dialog } from '../components/Dialog';
import { useTexts } from '../texts';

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

export function PromptHost() {
  const confirm = useAppState((s) => s.confirm);
  return confirm ? <ConfirmDialog key={confirm.title + confirm.action} confirm={confirm} /> : null;
}
