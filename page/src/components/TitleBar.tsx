import { useState, type MouseEvent } from 'react';
import { closeWindow, startDragging } from '../bridge';
import { Hint } from './Hint';
import { Icon } from './icons';
import './TitleBar.css';

interface TitleBarProps {
  onOpenSettings: () => void;
  /** The pointer reached the title bar, or the gear got focus or a press: a good moment to fetch the dialog. */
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
    <div
      className="title-bar"
      data-testid="title-bar"
      data-dragging={dragging || undefined}
      onMouseDown={onMouseDown}
      onPointerEnter={onNearSettings}
    >
      <Hint text="Settings" align="end">
        <button
          type="button"
          className="icon-btn title-settings"
          aria-label="Settings"
          onClick={onOpenSettings}
          onFocus={onNearSettings}
          onPointerDown={onNearSettings}
        >
          <Icon name="settings" />
        </button>
      </Hint>
      <Hint text="Close" align="end">
        <button type="button" className="icon-btn title-close" aria-label="Close" onClick={close}>
          <Icon name="close" />
        </button>
      </Hint>
    </div>
  );
}
