import { lazy, Suspense, useState } from 'react';
import { backgroundImage } from '../background';
import { LinksPanel } from './LinksPanel';
import { LoadGuard } from './LoadGuard';
import { NewsPanel } from './NewsPanel';
import { PlayPanel } from './PlayPanel';
import { TitleBar } from './TitleBar';
import { UpdateBanner } from './UpdateBanner';
import './Frame.css';

// The dialog is the one part drawn with MUI: it lives in its own script and is
// fetched only when the pointer reaches the title bar or the gear gets focus
// or a press, so a run that never opens it never holds MUI in memory.
const loadDialog = () => import('./SettingsDialog');
// An early fetch that fails is retried by the opening, which reports it.
const preloadDialog = () => void loadDialog().catch(() => {});
const SettingsDialog = lazy(() => loadDialog().then((m) => ({ default: m.SettingsDialog })));

// The picture's hashed addresses come from the script's asset imports.
const frameStyle = { backgroundImage };

export function Frame() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  // Mounted from the first opening on, so its switch positions survive closing.
  const [dialogMounted, setDialogMounted] = useState(false);

  const openSettings = () => {
    setDialogMounted(true);
    setSettingsOpen(true);
  };

  return (
    <div className="frame" data-testid="frame" style={frameStyle}>
      <div className="frame-shade" aria-hidden />
      <UpdateBanner />
      <TitleBar onOpenSettings={openSettings} onNearSettings={preloadDialog} />
      <main className="frame-grid" data-testid="main-grid">
        <LinksPanel />
        <NewsPanel />
        <PlayPanel />
      </main>
      {dialogMounted && (
        <LoadGuard>
          {/* Until the dialog's script has arrived nothing is shown; it opens as soon as it has. */}
          <Suspense fallback={null}>
            <SettingsDialog open={settingsOpen} onClose={() => setSettingsOpen(false)} />
          </Suspense>
        </LoadGuard>
      )}
    </div>
  );
}
