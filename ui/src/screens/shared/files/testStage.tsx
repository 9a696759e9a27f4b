// A stage for end-to-end tests of the file manager: one FileManager over the view area, outside any server view.
import { createRoot, type Root } from 'react-dom/client';
import type { Target } from '../../../api/types';
import { useAppState } from '../../../state/store';
import { pickLanguage, TextContext, textsFor } from '../../../texts';
import { FileManager } from '.';

let stage: { root: Root; host: HTMLElement } | null = null;

function Staged({ target, label }: { target: Target; label: string }) {
  const lang = pickLanguage(useAppState((s) => s.settings.language));
  return (
    <TextContext.Provider value={{ t: textsFor(lang), lang }}>
      <FileManager target={target} label={label} active />
    </TextContext.Provider>
  );
}

export function showFileManager(target: Target, label: string): void {
  if (stage) {
    stage.root.unmount();
    stage.host.remove();
  }
  const host = document.createElement('div');
  host.className = 'file-stage';
  document.querySelector('.view-area')?.append(host);
  const root = createRoot(host);
  root.render(<Staged target={target} label={label} />);
  stage = { root, host };
}
