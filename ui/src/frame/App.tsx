// The root: language and theme for the whole page, the start spinner, then the frame with toasts and dialogs.
import { Suspense, useLayoutEffect, useMemo, useSyncExternalStore } from 'react';
import { Spinner } from '../components/bits';
import { ToastStack } from '../components/ToastStack';
import { ViewBoundary } from '../components/ViewBoundary';
import { HostEditorHost } from '../screens';
import { useAppState } from '../state/store';
import { pickLanguage, TextContext, textsFor } from '../texts';
import { AppFrame } from './AppFrame';
import { PromptHost } from './PromptHost';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function subscribeDark(notify: () => void): () => void {
  const query = window.matchMedia(DARK_QUERY);
  query.addEventListener('change', notify);
  return () => query.removeEventListener('change', notify);
}

function useSystemDark(): boolean {
  return useSyncExternalStore(subscribeDark, () => window.matchMedia(DARK_QUERY).matches);
}

export function App() {
  const ready = useAppState((s) => s.ready);
  const language = useAppState((s) => s.settings.language);
  const theme = useAppState((s) => s.settings.theme);
  const editing = useAppState((s) => s.editing !== null);
  const systemDark = useSystemDark();
  const lang = pickLanguage(language);
  const texts = useMemo(() => ({ t: textsFor(lang), lang }), [lang]);

  useLayoutEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  const resolvedTheme = theme === 'light' || theme === 'dark' ? theme : systemDark ? 'dark' : 'light';
  useLayoutEffect(() => {
    document.documentElement.dataset.theme = resolvedTheme;
  }, [resolvedTheme]);

  return (
    <TextContext.Provider value={texts}>
      {ready ? (
        <ViewBoundary>
          <AppFrame />
        </ViewBoundary>
      ) : (
        <div className="start-spinner">
          <Spinner size={28} />
        </div>
      )}
      {editing && (
        <Suspense fallback={null}>
          <HostEditorHost />
        </Suspense>
      )}
      <PromptHost />
      <ToastStack />
    </TextContext.Provider>
  );
}
