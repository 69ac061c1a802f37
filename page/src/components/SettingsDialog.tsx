import { useEffect, useState, type ReactNode } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Divider from '@mui/material/Divider';
import FormControlLabel from '@mui/material/FormControlLabel';
import IconButton from '@mui/material/IconButton';
import NativeSelect from '@mui/material/NativeSelect';
import Switch from '@mui/material/Switch';
import Typography from '@mui/material/Typography';
import { ThemeProvider } from '@mui/material/styles';
import BuildIcon from '@mui/icons-material/Build';
import CloseIcon from '@mui/icons-material/Close';
import { invoke } from '../bridge';
import { repairClient } from '../repair';
import { DOWNLOAD_LIMITS, readSettings, writeDownloadLimit, writeSetting, type SettingKey } from '../settings';
import { formatRate } from '../format';
import { ERROR_RED, theme } from '../theme';
import { Hint } from './Hint';

interface SettingsDialogProps {
  open: boolean;
  onClose: () => void;
}

function SwitchRow(props: { checked: boolean; onChange: (value: boolean) => void; label: string; hint: ReactNode }) {
  return (
    <FormControlLabel
      sx={{ m: 0, gap: 1, alignItems: 'center' }}
      control={
        <Switch
          checked={props.checked}
          onChange={(e) => props.onChange(e.target.checked)}
          slotProps={{ input: { 'aria-label': props.label } }}
        />
      }
      label={
        <Box>
          <Typography variant="body2">{props.label}</Typography>
          <Typography variant="caption" sx={{ color: 'text.secondary', display: 'block' }}>
            {props.hint}
          </Typography>
        </Box>
      }
    />
  );
}

export function SettingsDialog({ open, onClose }: SettingsDialogProps) {
  // Positions survive closing; the stored values are re-read at every opening.
  const [autoPlay, setAutoPlay] = useState(false);
  const [closeOnLaunch, setCloseOnLaunch] = useState(true);
  const [limit, setLimit] = useState(0);

  useEffect(() => {
    if (!open) return;
    let alive = true;
    readSettings()
      .then((values) => {
        if (!alive) return;
        setAutoPlay(values.autoPlay);
        setCloseOnLaunch(values.closeOnLaunch);
        setLimit(values.downloadLimit);
      })
      .catch(() => {
        // Unreadable settings keep the positions shown; the next write replaces the file.
      });
    return () => {
      alive = false;
    };
  }, [open]);

  const change = (key: SettingKey, set: (value: boolean) => void) => (value: boolean) => {
    set(value);
    writeSetting(key, value).catch(() => {
      // The store keeps the value in memory and retries at the next save.
    });
  };

  // Applied at once, to the transfer that is running too.
  const changeLimit = (value: number) => {
    setLimit(value);
    writeDownloadLimit(value).catch(() => {});
    invoke('set_download_limit', { bytesPerSecond: value }).catch((error) => console.error('Download limit not applied:', error));
  };
  // A limit stored by hand that is not one of the steps is still offered, so the list shows the truth.
  const limits = DOWNLOAD_LIMITS.includes(limit) ? DOWNLOAD_LIMITS : [...DOWNLOAD_LIMITS, limit].sort((a, b) => a - b);

  const repair = () => {
    onClose();
    repairClient();
  };

  // The rest of the page is styled by its static stylesheet; only the dialog
  // is drawn with MUI, so its script brings the theme along.
  return (
    <ThemeProvider theme={theme}>
      <Dialog open={open} onClose={onClose} fullWidth maxWidth="xs" aria-labelledby="settings-title">
        {/* DialogTitle would take the dialog's labelling id for itself (the whole
            row, close control included) unless it has an id of its own. */}
        <DialogTitle
          id="settings-title-row"
          component="div"
          sx={{ p: '16px 24px 8px', display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}
        >
          {/* The dialog is named by its heading alone, not by the whole title row. */}
          <Typography id="settings-title" variant="h6" component="h2" sx={{ fontWeight: 700 }}>
            Settings
          </Typography>
          <Hint text="Close" align="end">
            <IconButton size="small" aria-label="Close settings" onClick={onClose}>
              <CloseIcon />
            </IconButton>
          </Hint>
        </DialogTitle>
        <DialogContent sx={{ p: '0 24px 20px' }}>
          <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1, pt: 1 }}>
            <SwitchRow
              label="Auto-play"
              hint="Automatically launch the game when files are up to date"
              checked={autoPlay}
              onChange={change('autoPlay', setAutoPlay)}
            />
            <SwitchRow
              label="Close on launch"
              hint="Close the launcher after starting the game"
              checked={closeOnLaunch}
              onChange={change('closeOnLaunch', setCloseOnLaunch)}
            />
            <Box sx={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 2 }}>
              <Box>
                <Typography variant="body2" component="label" htmlFor="download-limit">
                  Download limit
                </Typography>
                <Typography variant="caption" sx={{ color: 'text.secondary', display: 'block' }}>
                  Leave room on the connection for everything else
                </Typography>
              </Box>
              <NativeSelect
                value={String(limit)}
                onChange={(e) => changeLimit(Number(e.target.value))}
                inputProps={{ id: 'download-limit' }}
                sx={{ minWidth: 112, fontSize: 14 }}
              >
                {limits.map((value) => (
                  <option key={value} value={String(value)}>
                    {value === 0 ? 'No limit' : formatRate(value)}
                  </option>
                ))}
              </NativeSelect>
            </Box>
            <Divider sx={{ borderColor: 'rgba(255,255,255,0.1)', my: 1 }} />
            <Box>
              <Typography variant="body2" sx={{ mb: 0.5 }}>
                Repair game files
              </Typography>
              <Typography variant="caption" sx={{ color: 'text.secondary', display: 'block', mb: 1.5 }}>
                Delete all game files and re-download from scratch
              </Typography>
              <Button
                variant="outlined"
                size="small"
                startIcon={<BuildIcon />}
                onClick={repair}
                sx={{
                  fontSize: 13,
                  fontWeight: 600,
                  color: 'text.primary',
                  borderColor: 'rgba(255,255,255,0.2)',
                  '&:hover': { borderColor: ERROR_RED, background: 'rgba(244, 67, 54, 0.08)' },
                }}
              >
                Repair
              </Button>
            </Box>
          </Box>
        </DialogContent>
      </Dialog>
    </ThemeProvider>
  );
}
