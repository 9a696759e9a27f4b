// The modal dialog with its focus rules: first focus inside, focus back on close, Escape asks the owner.
import { X } from 'lucide-react';
import { useEffect, useId, useRef, type ReactNode, type RefObject } from 'react';
import { useTexts } from '../texts';
import { classNames } from './classNames';

/** True while a modal dialog is open: window-wide keys and desktop drops then act on nothing behind it. */
export function modalDialogOpen(): boolean {
  return document.querySelector('dialog[open]') !== null;
}

/** Opens the dialog modally, focuses its first field and gives the focus back when it closes. */
export function useDialogFocus(ref: RefObject<HTMLDialogElement | null>): void {
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const before = document.activeElement as HTMLElement | null;
    if (!dialog.open) dialog.showModal();
    const first =
      dialog.querySelector<HTMLElement>('[data-autofocus]') ??
      dialog.querySelector<HTMLElement>('form input:not([type=checkbox]), form textarea');
    first?.focus();
    return () => {
      if (dialog.open) dialog.close();
      if (before && before.isConnected) before.focus();
    };
  }, [ref]);
}

export interface DialogProps {
  title: ReactNode;
  children?: ReactNode;
  onClose: () => void;
  wide?: boolean;
  icon?: ReactNode;
  footer?: ReactNode;
  /** While true, neither the close button nor Escape closes the dialog. */
  busy?: boolean;
}

export function Dialog({ title, children, onClose, wide, icon, footer, busy }: DialogProps) {
  const { t } = useTexts();
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  useDialogFocus(ref);
  return (
    <dialog
      ref={ref}
      className={classNames('dialog', wide && 'wide')}
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        if (!busy) onClose();
      }}
    >
      <header className="dialog-head">
        {icon}
        <h2 id={titleId} className="dialog-title">
          {title}
        </h2>
        <button type="button" className="btn-icon" aria-label={t.close} title={t.close} disabled={busy} onClick={onClose}>
          <X size={18} />
        </button>
      </header>
      <div className="dialog-body">{children}</div>
      {footer && <footer className="dialog-foot">{footer}</footer>}
    </dialog>
  );
}

/** A dialog around one form: "cancel" closes it, the primary button and Enter submit the form. While `busy` (its
 * call runs) nothing closes it and the form is not sent again. */
export function FormDialog(props: {
  title: ReactNode;
  action: string;
  onSubmit: () => void;
  onClose: () => void;
  disabled?: boolean;
  busy?: boolean;
  wide?: boolean;
  children?: ReactNode;
}) {
  const { t } = useTexts();
  const formId = useId();
  return (
    <Dialog
      title={props.title}
      onClose={props.onClose}
      wide={props.wide}
      busy={props.busy}
      footer={
        <>
          <button type="button" className="btn btn-secondary" disabled={props.busy} onClick={props.onClose}>
            {t.cancel}
          </button>
          <button type="submit" form={formId} className="btn btn-primary" disabled={props.disabled || props.busy}>
            {props.action}
          </button>
        </>
      }
    >
      <form
        id={formId}
        onSubmit={(e) => {
          e.preventDefault();
          if (!props.busy) props.onSubmit();
        }}
      >
        {props.children}
      </form>
    </Dialog>
  );
}
