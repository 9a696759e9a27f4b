// The key of the tab a component is drawn in (null outside tabs), for state the tab's closing must know about.
import { createContext, useContext } from 'react';

export const TabKeyContext = createContext<string | null>(null);

export function useTabKey(): string | null {
  return useContext(TabKeyContext);
}
