// The provider's servers: the instance view and the KVM machine view.
import './instance.css';

export { InstanceView } from './InstanceView';
export { MachineView } from './MachineView';
