// Tunnels and snippets change on screen first and are then stored whole; a tunnel starts only after its list is stored.
import { commandApi } from '../../../api/commands';
import type { Snippet, TunnelDef } from '../../../api/types';
import { showError } from '../../../state/actions';
import { setState } from '../../../state/store';

let tunnelsStored: Promise<unknown> = Promise.resolve();

export function storeTunnels(tunnels: TunnelDef[]): void {
  setState({ tunnels });
  tunnelsStored = commandApi.saveTunnels(tunnels).catch(showError);
}

export function storeSnippets(snippets: Snippet[]): void {
  setState({ snippets });
  commandApi.saveSnippets(snippets).catch(showError);
}

/** Starts the stored definition; a save of the list still on its way is waited for first. */
export async function startTunnel(id: string): Promise<void> {
  await tunnelsStored;
  await commandApi.startTunnel(id);
}
