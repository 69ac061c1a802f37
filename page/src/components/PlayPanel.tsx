import { useEffect, useReducer, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Typography from '@mui/material/Typography';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import RefreshIcon from '@mui/icons-material/Refresh';
import SystemUpdateAltIcon from '@mui/icons-material/SystemUpdateAlt';
import WarningAmberIcon from '@mui/icons-material/WarningAmber';
import { closeWindow, invoke, listen } from '../bridge';
import { chooseClient, clientNames } from '../clients';
import { formatRate } from '../format';
import { readAutoPlay, readCloseOnLaunch } from '../settings';
import {
  downloadReducer,
  hasPendingUpdate as pendingOf,
  initialDownloadState,
  isReady as readyOf,
  nextWarning,
  type DownloadComplete,
  type DownloadProgress,
} from '../state/downloadState';
import { ERROR_RED, GOLD } from '../theme';
import { ProgressBar } from './ProgressBar';

export const CLOSE_DELAY_MS = 2000;

const errorText = (error: unknown) => (typeof error === 'string' ? error : error instanceof Error ? error.message : String(error));

async function launch(clientName: string): Promise<void> {
  if (!clientName) return;
  try {
    await invoke('start_game', { clientName });
  } catch (error) {
    const message = errorText(error);
    if (message.includes('PENDING_UPDATE:')) console.warn('Game launch blocked: pending update');
    else console.error('Failed to start game:', message);
    return;
  }
  try {
    if (await readCloseOnLaunch()) {
      setTimeout(() => {
        closeWindow().catch(() => {
          // A failed close is not reported; the launcher simply stays open.
        });
      }, CLOSE_DELAY_MS);
    }
  } catch (error) {
    console.error('Failed to start game:', errorText(error));
  }
}

const noticeSx = {
  display: 'flex',
  alignItems: 'center',
  gap: 1.5,
  borderRadius: '18px',
  p: '12px 16px',
  '& .MuiSvgIcon-root': { fontSize: 22 },
} as const;

const goldNoticeSx = {
  ...noticeSx,
  background: 'rgba(242, 175, 78, 0.12)',
  border: '1px solid rgba(242, 175, 78, 0.3)',
} as const;

const bigButtonSx = {
  flex: 1,
  py: 1.5,
  fontSize: 18,
  fontWeight: 700,
  letterSpacing: '1px',
} as const;

export function PlayPanel() {
  const [download, dispatch] = useReducer(downloadReducer, initialDownloadState);
  const [warning, setWarning] = useState(false);
  const clientRef = useRef('');
  // Settles when the client choice has finished, whatever it chose; set by
  // the first effect, which runs before any ready moment can be seen.
  const choiceDone = useRef<Promise<void>>(Promise.resolve());
  const autoPlayAttempted = useRef(false);
  const ready = readyOf(download);
  const pending = pendingOf(download);

  const startDownload = () => {
    dispatch({ type: 'start-download' });
    invoke('start_download').catch((error) => dispatch({ type: 'start-download-failed', message: errorText(error) }));
  };

  const applyUpdate = () => {
    dispatch({ type: 'apply-update' });
    invoke('apply_update').catch((error) => dispatch({ type: 'apply-update-failed', message: errorText(error) }));
  };

  // First display: subscribe, start the synchronisation, then choose the client.
  useEffect(() => {
    const offs = [
      listen<DownloadProgress>('download-progress', (e) => dispatch({ type: 'download-progress', payload: e.payload })),
      listen<DownloadComplete>('download-complete', (e) => dispatch({ type: 'download-complete', payload: e.payload })),
      listen('update-staged', () => dispatch({ type: 'update-staged' })),
    ];
    startDownload();
    let alive = true;
    choiceDone.current = (async () => {
      let names: string[];
      try {
        names = clientNames(await invoke('get_config', { key: 'CLIENTS' }));
      } catch {
        return; // no client list: "Play" stays inert
      }
      let engine: number | undefined;
      if (names.length > 0) {
        try {
          const code = await invoke<number>('get_graphics_engine');
          engine = typeof code === 'number' ? code : undefined;
        } catch {
          engine = undefined;
        }
      }
      if (alive) clientRef.current = chooseClient(names, engine);
    })();
    return () => {
      alive = false;
      offs.forEach((off) => off());
    };
  }, []);

  // Auto-play: decided once, at the first moment of the run that the files
  // are ready. The start itself waits for the client choice: with a small or
  // current installation the files can be ready before the two lookups behind
  // the choice have answered, and auto-play must not depend on that race.
  useEffect(() => {
    if (!ready || autoPlayAttempted.current) return;
    autoPlayAttempted.current = true;
    Promise.all([readAutoPlay(), choiceDone.current])
      .then(([on]) => {
        if (on) return launch(clientRef.current);
      })
      .catch((error) => console.error('Failed to start game:', errorText(error)));
  }, [ready]);

  useEffect(() => {
    setWarning((current) => nextWarning(current, pending, download.errors));
  }, [pending, download.errors]);

  const { state } = download;
  const showRate = state === 'downloading';

  return (
    <Box
      component="section"
      aria-label="Play"
      sx={{
        gridColumn: '1 / 3',
        gridRow: 2,
        mt: 1.5,
        display: 'flex',
        flexDirection: 'column',
        gap: 2.5,
        background: 'rgba(255,255,255,0.05)',
        backdropFilter: 'blur(20px)',
        border: '1px solid rgba(255,255,255,0.1)',
        borderRadius: '24px',
        p: 3,
      }}
      data-state={state}
    >
      <Box>
        <ProgressBar progress={download.overallProgress} />
        {showRate && (
          <Typography
            variant="caption"
            component="div"
            data-testid="rate-line"
            sx={{ mt: 1, px: 0.5, textAlign: 'right', color: GOLD, fontWeight: 600 }}
          >
            {formatRate(download.speed)}
          </Typography>
        )}
      </Box>

      {pending && !warning && (
        <Box role="status" sx={goldNoticeSx}>
          <SystemUpdateAltIcon sx={{ color: GOLD }} />
          <Typography variant="body2" sx={{ flex: 1, color: 'text.primary' }}>
            A new update has been downloaded. Close the game to finish the update.
          </Typography>
        </Box>
      )}
      {pending && warning && (
        <Box
          role="alert"
          sx={{ ...noticeSx, background: 'rgba(211, 47, 47, 0.15)', border: '1px solid rgba(211, 47, 47, 0.5)' }}
        >
          <WarningAmberIcon sx={{ color: ERROR_RED }} />
          <Typography variant="body2" sx={{ flex: 1, color: ERROR_RED, fontWeight: 600 }}>
            The game is still running! You must close it before the update can be applied.
          </Typography>
        </Box>
      )}
      {state === 'applying' && (
        <Box role="status" sx={goldNoticeSx}>
          <SystemUpdateAltIcon sx={{ color: GOLD }} />
          <Typography variant="body2" sx={{ flex: 1, color: 'text.primary' }}>
            Applying update...
          </Typography>
        </Box>
      )}

      <Box sx={{ display: 'flex', alignItems: 'center', gap: 2.5 }}>
        {state === 'error' && (
          <Button
            variant="outlined"
            size="large"
            startIcon={<RefreshIcon />}
            onClick={startDownload}
            sx={{
              py: 1.5,
              fontSize: 16,
              fontWeight: 600,
              letterSpacing: '0.5px',
              color: 'text.primary',
              borderColor: 'rgba(255,255,255,0.2)',
              '&:hover': { borderColor: GOLD, background: 'rgba(242, 175, 78, 0.08)' },
            }}
          >
            Retry
          </Button>
        )}
        {pending ? (
          <Button
            variant="contained"
            color="primary"
            size="large"
            startIcon={<SystemUpdateAltIcon />}
            onClick={applyUpdate}
            sx={{ ...bigButtonSx, boxShadow: '0 0 20px rgba(242, 175, 78, 0.3)' }}
          >
            Apply Update
          </Button>
        ) : (
          <Button
            variant="contained"
            color="primary"
            size="large"
            startIcon={<PlayArrowIcon />}
            disabled={!ready}
            onClick={() => void launch(clientRef.current)}
            sx={{ ...bigButtonSx, boxShadow: ready ? '0 0 20px rgba(242, 175, 78, 0.3)' : 'none' }}
          >
            Play
          </Button>
        )}
      </Box>
    </Box>
  );
}
