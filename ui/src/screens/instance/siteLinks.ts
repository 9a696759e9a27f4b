// Build settings about the provider: its web site and the partner whose machines have no graphical screen.
import { commandApi } from '../../api/commands';
import { showError } from '../../state/actions';

export const SITE_URL: string = import.meta.env.VITE_SITE_URL ?? 'https://www.orbekhost.com';
export const PARTNER_PROVIDER: string = import.meta.env.VITE_PARTNER_PROVIDER ?? 'zavivorure';

/** Opens a page of the provider's web site in the browser; a failure shows the error toast. */
export function openSite(path: string): void {
  commandApi.openExternal(SITE_URL + path).catch(showError);
}
