import { lazy, Suspense, useEffect, useState } from 'react';
import Box from '@mui/material/Box';
import { backgroundImage } from '../background';
import { LinksPanel } from './LinksPanel';
import { LoadGuard } from './LoadGuard';
import { NewsPanel } from './NewsPanel';
import { PlayPanel } from './PlayPanel';
import { TitleBar } from './TitleBar';
import { UpdateBanner } from './UpdateBanner';

// The dialog (with the modal, transition and switch machinery behind it) is
// not needed for the first paint: it lives in its own script, fetched once
// the page is up or as soon as the pointer nears the gear.
const loadDialog = () => import('./SettingsDialog');
// An early fetch that fails is retried by the opening, which reports it.
const preloadDialog = () => void loadDialog().catch(() => {});
const SettingsDialog = lazy(() => loadDialog().then((m) => ({ default: m.SettingsDialog })));
export const DIALOG_PRELOAD_MS = 1000;

export function Frame() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  // Mounted from the first opening on, so its switch positions survive closing.
  const [dialogMounted, setDialogMounted] = useState(false);

  useEffect(() => {
    const timer = setTimeout(preloadDialog, DIALOG_PRELOAD_MS);
    return () => clearTimeout(timer);
  }, []);

  const openSettings = () => {
    setDialogMounted(true);
    setSettingsOpen(true);
  };

  return (
    <Box
      data-testid="frame"
      sx={{
        width: '100%',
        height: '100%',
        display: 'flex',
        flexDirection: 'column',
        position: 'relative',
        overflow: 'hidden',
        userSelect: 'none',
        backgroundImage,
        backgroundSize: 'cover',
        backgroundPosition: 'center',
        backgroundRepeat: 'no-repeat',
      }}
    >
      <Box
        aria-hidden
        sx={{
          position: 'absolute',
          inset: 0,
          zIndex: 0,
          pointerEvents: 'none',
          background:
            'radial-gradient(circle at center, transparent 0%, rgba(0,0,0,0.4) 100%), linear-gradient(180deg, rgba(0,0,0,0.2) 0%, rgba(0,0,0,0.6) 100%)',
        }}
      />
      <UpdateBanner />
      <TitleBar onOpenSettings={openSettings} onNearSettings={preloadDialog} />
      <Box
        component="main"
        data-testid="main-grid"
        sx={{
          flex: 1,
          minHeight: 0,
          display: 'grid',
          gridTemplateColumns: '280px 1fr',
          gridTemplateRows: '1fr auto',
          gap: 3,
          p: '0 32px 32px',
          overflow: 'hidden',
          position: 'relative',
          zIndex: 1,
        }}
      >
        <LinksPanel />
        <NewsPanel />
        <PlayPanel />
      </Box>
      {dialogMounted && (
        <LoadGuard>
          <Suspense fallback={null}>
            <SettingsDialog open={settingsOpen} onClose={() => setSettingsOpen(false)} />
          </Suspense>
        </LoadGuard>
      )}
    </Box>
  );
}
