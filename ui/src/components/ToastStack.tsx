// The toasts at the bottom right, in a manual popover so that they stay above modal dialogs.
import { AlertCircle, CircleCheck, X } from 'lucide-react';
import { useLayoutEffect, useRef } from 'react';
import { dismissToast } from '../state/actions';
import { useAppState } from '../state/store';
import { useTexts } from '../texts';

export function ToastStack() {
  const toasts = useAppState((s) => s.toasts);
  const { t } = useTexts();
  const ref = useRef<HTMLDivElement>(null);

  // Showing the popover again puts it on top of any dialog that opened meanwhile; every new toast does so, also
  // when the stack is full and its length stays the same.
  const newest = toasts.length > 0 ? toasts[toasts.length - 1].id : null;
  useLayoutEffect(() => {
    const stack = ref.current;
    if (!stack || typeof stack.showPopover !== 'function') return;
    if (stack.matches(':popover-open')) stack.hidePopover();
    if (newest !== null) stack.showPopover();
  }, [newest]);

  return (
    <div ref={ref} popover="manual" className="toast-stack" aria-live="polite">
      {toasts.map((toast) => (
        <div key={toast.id} className="toast" data-bad={toast.bad || undefined}>
          {toast.bad ? (
            <AlertCircle size={16} className="toast-icon bad" aria-hidden="true" />
          ) : (
            <CircleCheck size={16} className="toast-icon ok" aria-hidden="true" />
          )}
          <span className="toast-text selectable">{toast.text}</span>
          <button type="button" className="btn-icon toast-close" aria-label={t.close} title={t.close} onClick={() => dismissToast(toast.id)}>
            <X size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
