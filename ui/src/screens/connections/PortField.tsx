// A port number field: empty while the port is 0, whole numbers from 1 to 65535.
import { Field } from '../../components/bits';
import { classNames } from '../../components/classNames';
import { portValue } from './hostRules';

export function PortField(props: {
  label: string;
  value: number;
  onChange: (port: number) => void;
  narrow?: boolean;
  optional?: boolean;
  placeholder?: string;
}) {
  return (
    <Field label={props.label}>
      <input
        className={classNames('input', props.narrow && 'port-input')}
        type="number"
        min={1}
        max={65535}
        required={!props.optional}
        placeholder={props.placeholder}
        value={props.value === 0 ? '' : String(props.value)}
        onChange={(e) => props.onChange(portValue(e.target.value))}
      />
    </Field>
  );
}
