import { useState, type MouseEvent } from 'react';
import Box from '@mui/material/Box';
import IconButton from '@mui/material/IconButton';
import CloseIcon from '@mui/icons-material/Close';
import SettingsIcon from '@mui/icons-material/Settings';
import { closeWindow, startDragging } from '../bridge';
import { GOLD } from '../theme';
import { Hint } from './Hint';

interface TitleBarProps {
  onOpenSettings: () => void;
  /** The pointer or keyboard focus reached the gear: a good moment to fetch the dialog. */
  onNearSettings?: () => void;
}

export function TitleBar({ onOpenSettings, onNearSettings }: TitleBarProps) {
  const [dragging, setDragging] = useState(false);

  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    // Presses on a control are clicks, never drags.
    if ((event.target as Element).closest('button')) return;
    setDragging(true);
    startDragging()
      .catch(() => {})
      .finally(() => setDragging(false));
  };

  const close = () => {
    closeWindow().catch(() => {});
  };

  return (
    <Box
      data-testid="title-bar"
      onMouseDown={onMouseDown}
      sx={{
        height: 40,
        flexShrink: 0,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'flex-end',
        px: 1,
        gap: 0.5,
        position: 'relative',
        zIndex: 10,
        userSelect: 'none',
        cursor: dragging ? 'grabbing' : 'default',
      }}
    >
      <Hint text="Settings" align="end">
        <IconButton
          aria-label="Settings"
          size="small"
          onClick={onOpenSettings}
          onPointerEnter={onNearSettings}
          onFocus={onNearSettings}
          sx={{ color: '#a0a0a0', '&:hover': { color: GOLD } }}
        >
          <SettingsIcon />
        </IconButton>
      </Hint>
      <Hint text="Close" align="end">
        <IconButton aria-label="Close" size="small" onClick={close} sx={{ color: '#a0a0a0', '&:hover': { color: '#ff4444' } }}>
          <CloseIcon />
        </IconButton>
      </Hint>
    </Box>
  );
}
