// The partner provider whose machines have no graphical screen (a build setting), and links to the provider's site.
import { commandApi } from '../../api/commands';
import { SITE_URL } from '../../components/serviceCards';
import { showError } from '../../state/actions';

export const PARTNER_PROVIDER: string = import.meta.env.VITE_PARTNER_PROVIDER ?? 'zavivorure';

/** Opens a page of the provider's web site in the browser; a failure shows the error toast. */
export function openSite(path: string): void {
  commandApi.openExternal(SITE_URL + path).catch(showError);
}
