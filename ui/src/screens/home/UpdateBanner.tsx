// The banner above the tab bar while an update is offered: install now or later, then the download's progress.
import { Download } from 'lucide-react';
import { useEffect } from 'react';
import { useTexts } from '../../texts';
import { installOffered, postpone, startUpdateChecks, useUpdateState } from './updates';
import './home.css';

export function UpdateBanner() {
  const { t } = useTexts();
  const { offer, progress, installing, later } = useUpdateState();
  useEffect(() => startUpdateChecks(), []);
  if (!offer || later) return null;
  return (
    <div className="update-banner" role="status">
      <Download size={16} aria-hidden="true" />
      {progress === null ? (
        <>
          <span className="update-text">{t.updateAvailable(offer.version)}</span>
          <button type="button" className="btn btn-primary" disabled={installing} onClick={() => void installOffered()}>
            {t.updateInstall}
          </button>
          <button type="button" className="btn btn-ghost" disabled={installing} onClick={postpone}>
            {t.updateLater}
          </button>
        </>
      ) : (
        <span className="update-text tnum">{t.updateInstalling(progress)}</span>
      )}
    </div>
  );
}
