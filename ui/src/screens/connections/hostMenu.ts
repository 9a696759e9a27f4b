// The host menu of the sidebar rows and of the host view, and the removal of a host.
import { commandApi } from '../../api/commands';
import type { Host } from '../../api/types';
import type { MenuEntry } from '../../components/ContextMenu';
import { confirmAction, showError } from '../../state/actions';
import { setState } from '../../state/store';
import { closeTab, confirmTabClose } from '../../state/tabs';
import { currentTexts, type Texts } from '../../texts';
import { duplicateOf, withHostRemoved } from './hostRules';
import './sidebar.css';

export function hostMenuItems(host: Host, t: Texts): MenuEntry[] {
  return [
    { label: t.edit, onClick: () => setState({ editing: host }) },
    { label: t.duplicate, onClick: () => setState({ editing: duplicateOf(host) }) },
    null,
    { label: t.remove, danger: true, onClick: () => void confirmRemoveHost(host) },
  ];
}

export async function confirmRemoveHost(host: Host): Promise<void> {
  const t = currentTexts();
  if (!(await confirmAction(t.removeConnection(host.name), t.remove, { danger: true }))) return;
  // Declining to close the host's tab (a console still runs) keeps the host as well.
  const tab = `host:${host.id}`;
  if (!(await confirmTabClose(tab))) return;
  try {
    await commandApi.removeHost(host.id);
    closeTab(tab);
  } catch (error) {
    showError(error);
    return;
  }
  setState((s) => ({ hosts: withHostRemoved(s.hosts, host.id) }));
}
