import { useState } from 'react';
import Box from '@mui/material/Box';
import backgroundUrl from '../assets/window_bg.png';
import { LinksPanel } from './LinksPanel';
import { NewsPanel } from './NewsPanel';
import { PlayPanel } from './PlayPanel';
import { SettingsDialog } from './SettingsDialog';
import { TitleBar } from './TitleBar';
import { UpdateBanner } from './UpdateBanner';

export function Frame() {
  const [settingsOpen, setSettingsOpen] = useState(false);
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
        backgroundImage: `url(${backgroundUrl})`,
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
      <TitleBar onOpenSettings={() => setSettingsOpen(true)} />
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
      <SettingsDialog open={settingsOpen} onClose={() => setSettingsOpen(false)} />
    </Box>
  );
}
