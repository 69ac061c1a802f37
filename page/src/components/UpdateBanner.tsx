import { useEffect, useReducer, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import { restartProcess, updater, type UpdateHandle } from '../bridge';
import { createProgressReceiver, initialLauncherUpdateState, launcherUpdateReducer } from '../state/launcherUpdateState';
import { ERROR_RED, GOLD } from '../theme';

export const CHECK_TIMEOUT_MS = 10000;

// The update handle lives from the check until the restart; one per page.
let updateHandle: UpdateHandle | null = null;

export function UpdateBanner() {
  const [update, dispatch] = useReducer(launcherUpdateReducer, initialLauncherUpdateState);
  // "Finished" means the last byte arrived; signature check and install may
  // still be running, so the restart waits for the call itself to resolve.
  const [installed, setInstalled] = useState(false);

  useEffect(() => {
    dispatch({ type: 'check-started' });
    const timer = setTimeout(() => dispatch({ type: 'check-timeout' }), CHECK_TIMEOUT_MS);
    updater
      .check()
      .then((handle) => {
        if (handle) {
          updateHandle = handle;
          dispatch({ type: 'check-found', version: String(handle.version ?? '') });
        } else {
          dispatch({ type: 'check-none' });
        }
      })
      .catch((error) => {
        console.error('Update check failed:', error);
        dispatch({ type: 'check-failed' });
      });
    return () => clearTimeout(timer);
  }, []);

  const download = () => {
    const handle = updateHandle;
    if (!handle) return;
    dispatch({ type: 'download-started' });
    updater
      .downloadAndInstall(handle.rid, createProgressReceiver(dispatch))
      .then(() => setInstalled(true))
      .catch((error) => dispatch({ type: 'download-failed', error: typeof error === 'string' ? error : String(error) }));
  };

  const restart = () => {
    restartProcess().catch(() => {
      // The process is replaced on success; a refusal leaves the banner as it is.
    });
  };

  if (update.state === 'idle' || update.state === 'checking') return null;

  let content;
  let control = null;
  switch (update.state) {
    case 'available':
      content = (
        <>
          Launcher update{' '}
          <Box component="span" sx={{ fontWeight: 700, color: GOLD }}>
            v{update.version}
          </Box>{' '}
          available
        </>
      );
      control = (
        <Button variant="contained" color="primary" size="small" onClick={download}>
          Download
        </Button>
      );
      break;
    case 'downloading':
      content = `Downloading update... ${update.progress}%`;
      control = (
        <LinearProgress
          variant="determinate"
          value={update.progress}
          aria-label="Launcher update download"
          sx={{ width: 120, flexShrink: 0 }}
        />
      );
      break;
    case 'ready':
      content = 'Update ready!';
      control = (
        <Button variant="contained" color="primary" size="small" onClick={restart} disabled={!installed}>
          Restart now
        </Button>
      );
      break;
    case 'error':
      content = <Box component="span" sx={{ color: ERROR_RED }}>Update check failed</Box>;
      break;
  }

  return (
    <Box
      role="region"
      aria-label="Launcher update"
      data-testid="update-banner"
      data-state={update.state}
      sx={{
        position: 'relative',
        zIndex: 10,
        display: 'flex',
        alignItems: 'center',
        gap: 1.5,
        p: '8px 32px',
        background: 'rgba(242, 175, 78, 0.1)',
        borderBottom: '1px solid rgba(242, 175, 78, 0.25)',
        flexShrink: 0,
      }}
    >
      <Typography variant="body2" sx={{ flex: 1 }}>
        {content}
      </Typography>
      {control}
    </Box>
  );
}

