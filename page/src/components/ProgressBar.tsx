import { barValue } from '../state/downloadState';
import { formatPercent } from '../format';
import './ProgressBar.css';

const RIVETS = ['top-left', 'top-right', 'bottom-left', 'bottom-right'] as const;

/** The fill's glow: none when empty, a soft one while partial, the full one at 100 %. */
function glowFor(value: number): 'none' | 'partial' | 'full' {
  if (value >= 100) return 'full';
  if (value <= 0) return 'none';
  return 'partial';
}

interface ProgressBarProps {
  progress: number;
  /** Bytes are arriving or an update is being installed: shimmer and pulse. */
  moving?: boolean;
  /** Checking files: no fraction known, a band sweeps the track. */
  checking?: boolean;
  /** The run has finished; before that the label never reads 100.0%. */
  finished?: boolean;
}

export function ProgressBar({ progress, moving = false, checking = false, finished = true }: ProgressBarProps) {
  const value = barValue(progress);
  const active = moving && value > 0 && value < 100;
  return (
    <div className="bar-frame" data-testid="progress-frame">
      {RIVETS.map((place) => (
        <div key={place} className="bar-rivet" data-rivet={place} />
      ))}
      <div
        className="bar-track"
        role="progressbar"
        aria-label="Client files"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={checking ? undefined : value}
        aria-valuetext={checking ? 'Checking files' : undefined}
        aria-busy={checking || moving}
      >
        {checking && <div className="bar-scan" data-testid="progress-scan" />}
        <div
          className="bar-fill"
          data-testid="progress-fill"
          data-active={active ? 'true' : 'false'}
          data-glow={glowFor(value)}
          style={{ width: `${value}%` }}
        >
          {active && <div className="bar-shimmer" data-testid="progress-shimmer" />}
          <div className="bar-gloss" />
        </div>
        <div className="bar-label" data-testid="progress-label" data-active={active || undefined}>
          {formatPercent(value, finished)}
        </div>
      </div>
    </div>
  );
}
