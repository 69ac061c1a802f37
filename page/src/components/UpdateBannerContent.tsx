import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import type { LauncherUpdateState } from '../state/launcherUpdateState';
import { ERROR_RED, GOLD } from '../theme';

interface ContentProps {
  update: LauncherUpdateState;
  /** Download and install has finished: only then may the restart begin. */
  installed: boolean;
  onDownload: () => void;
  onRestart: () => void;
}

/** The banner's text and control for each state that shows something. */
export function UpdateBannerContent({ update, installed, onDownload, onRestart }: ContentProps) {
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
        <Button variant="contained" color="primary" size="small" onClick={onDownload}>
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
        <Button variant="contained" color="primary" size="small" onClick={onRestart} disabled={!installed}>
          Restart now
        </Button>
      );
      break;
    case 'error':
      content = <Box component="span" sx={{ color: ERROR_RED }}>Update check failed</Box>;
      break;
  }

  return (
    <>
      <Typography variant="body2" sx={{ flex: 1 }}>
        {content}
      </Typography>
      {control}
    </>
  );
}
