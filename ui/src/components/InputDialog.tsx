// A dialog with one text field; a file name's extension is left out of the first selection.
import { useEffect, useRef, useState } from 'react';
import { Field } from './bits';
import { FormDialog } from './Dialog';

/** The part of the text selected when the dialog opens: up to the last dot unless that dot comes first. */
export function nameSelection(text: string): [number, number] {
  const dot = text.lastIndexOf('.');
  return dot > 0 ? [0, dot] : [0, text.length];
}

export function InputDialog(props: {
  title: string;
  label: string;
  initial?: string;
  action: string;
  onSubmit: (text: string) => void;
  onClose: () => void;
  placeholder?: string;
}) {
  const [text, setText] = useState(props.initial ?? '');
  const input = useRef<HTMLInputElement>(null);
  const empty = text.trim() === '';

  // Runs after the dialog (a child) has opened, so the field can take the focus.
  useEffect(() => {
    const field = input.current;
    if (!field) return;
    field.focus();
    field.setSelectionRange(...nameSelection(field.value));
  }, []);

  const submit = () => {
    if (empty) return;
    props.onClose();
    props.onSubmit(text);
  };

  return (
    <FormDialog title={props.title} action={props.action} disabled={empty} onClose={props.onClose} onSubmit={submit}>
        <Field label={props.label}>
          <input
            ref={input}
            className="input"
            spellCheck={false}
            placeholder={props.placeholder}
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
        </Field>
    </FormDialog>
  );
}
