// The user's own connections: the host view, the host editor and the tools.
import './connections.css';

export { HostView } from './HostView';
export { HostEditorHost } from './HostEditor';
export { ToolsScreen } from './tools/ToolsScreen';
export { hostMenuItems, confirmRemoveHost } from './hostMenu';
