import type { LauncherUpdateState } from '../state/launcherUpdateState';
import { Button } from './Button';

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
          {/* A long version is cut; the whole of it is on hover. */}
          <span className="banner-version" title={`v${update.version}`}>
            v{update.version}
          </span>{' '}
          available
        </>
      );
      control = (
        <Button variant="contained" size="small" onClick={onDownload}>
          Download
        </Button>
      );
      break;
    case 'downloading':
      content = `Downloading update... ${update.progress}%`;
      control = (
        <span
          className="banner-bar"
          role="progressbar"
          aria-label="Launcher update download"
          aria-valuenow={Math.round(update.progress)}
          aria-valuemin={0}
          aria-valuemax={100}
        >
          <span className="banner-bar-fill" style={{ transform: `translateX(${update.progress - 100}%)` }} />
        </span>
      );
      break;
    case 'ready':
      content = 'Update ready!';
      control = (
        <Button variant="contained" size="small" onClick={onRestart} disabled={!installed}>
          Restart now
        </Button>
      );
      break;
    case 'error':
      content = <span className="banner-error">Update check failed</span>;
      break;
  }

  return (
    <>
      <p className="type-body2 banner-text">{content}</p>
      {control}
    </>
  );
}
