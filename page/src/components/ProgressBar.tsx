import Box from '@mui/material/Box';
import { keyframes } from '@mui/material/styles';
import { barValue } from '../state/downloadState';
import { formatPercent } from '../format';

const shimmer = keyframes`
  from { transform: translateX(-100%); }
  to { transform: translateX(200%); }
`;

const pulse = keyframes`
  0%, 100% { opacity: 0.6; }
  50% { opacity: 1; }
`;

// While the file list is fetched and the files hashed there is no fraction
// to show: a faint band crosses the track instead, so the bar is seen working.
const scan = keyframes`
  from { transform: translateX(-100%); }
  to { transform: translateX(400%); }
`;

const rivetStyle = {
  position: 'absolute',
  width: 10,
  height: 10,
  borderRadius: '50%',
  zIndex: 3,
  background: 'radial-gradient(circle at 35% 35%, #8a8078, #3a3530 60%, #1a1816)',
  boxShadow: 'inset 0 1px 1px rgba(255,255,255,0.2), 0 1px 2px rgba(0,0,0,0.6)',
} as const;

const RIVETS = [
  { top: -3, left: -3 },
  { top: -3, right: -3 },
  { bottom: -3, left: -3 },
  { bottom: -3, right: -3 },
];

export function glowFor(value: number): string {
  if (value >= 100) return '0 0 16px rgba(242,175,78,0.6), inset 0 1px 1px rgba(255,255,255,0.3)';
  if (value <= 0) return 'none';
  return '0 0 12px rgba(242,175,78,0.5), 0 0 4px rgba(242,175,78,0.3), inset 0 1px 1px rgba(255,255,255,0.3)';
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
    <Box
      data-testid="progress-frame"
      sx={{
        position: 'relative',
        height: 36,
        borderRadius: '6px',
        p: '4px',
        background: 'linear-gradient(180deg, #4a4340 0%, #2a2624 40%, #1a1816 100%)',
        border: '1px solid #5a5550',
        boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.08), 0 2px 8px rgba(0,0,0,0.6), 0 0 1px 1px rgba(0,0,0,0.3)',
      }}
    >
      {RIVETS.map((place, i) => (
        <Box key={i} data-rivet sx={{ ...rivetStyle, ...place }} />
      ))}
      <Box
        role="progressbar"
        aria-label="Client files"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={checking ? undefined : value}
        aria-valuetext={checking ? 'Checking files' : undefined}
        aria-busy={checking || moving}
        sx={{
          position: 'relative',
          width: '100%',
          height: '100%',
          borderRadius: '3px',
          overflow: 'hidden',
          background: 'linear-gradient(180deg, #0a0908 0%, #151210 50%, #1a1614 100%)',
          boxShadow: 'inset 0 2px 4px rgba(0,0,0,0.8), inset 0 -1px 2px rgba(0,0,0,0.4)',
        }}
      >
        {checking && (
          <Box
            data-testid="progress-scan"
            sx={{
              position: 'absolute',
              top: 0,
              left: 0,
              height: '100%',
              width: '25%',
              zIndex: 1,
              background: 'linear-gradient(90deg, transparent 0%, rgba(242,175,78,0.22) 50%, transparent 100%)',
              animation: `${scan} 1.6s ease-in-out infinite`,
              '@media (prefers-reduced-motion: reduce)': { animation: 'none', left: '37.5%' },
            }}
          />
        )}
        <Box
          data-testid="progress-fill"
          data-active={active ? 'true' : 'false'}
          sx={{
            position: 'absolute',
            left: 0,
            top: 0,
            bottom: 0,
            width: `${value}%`,
            borderRadius: '3px',
            overflow: 'hidden',
            background: 'linear-gradient(180deg, #f5c47a 0%, #f2af4e 30%, #c98a2e 70%, #a06820 100%)',
            transition: 'width 0.3s ease-out',
            boxShadow: glowFor(value),
          }}
        >
          {active && (
            <Box
              data-testid="progress-shimmer"
              sx={{
                position: 'absolute',
                top: 0,
                left: 0,
                height: '100%',
                width: '50%',
                background: 'linear-gradient(90deg, transparent 0%, rgba(255,255,255,0.15) 50%, transparent 100%)',
                animation: `${shimmer} 2s ease-in-out infinite`,
                '@media (prefers-reduced-motion: reduce)': { animation: 'none' },
              }}
            />
          )}
          <Box
            sx={{
              position: 'absolute',
              top: 0,
              left: 0,
              right: 0,
              height: '40%',
              borderRadius: '3px 3px 0 0',
              background: 'linear-gradient(180deg, rgba(255,255,255,0.2) 0%, transparent 100%)',
            }}
          />
        </Box>
        <Box
          data-testid="progress-label"
          sx={{
            position: 'absolute',
            inset: 0,
            zIndex: 2,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            fontSize: 13,
            fontWeight: 700,
            color: '#fff',
            letterSpacing: '1px',
            textShadow: '0 0 6px rgba(0,0,0,0.9), 0 1px 2px rgba(0,0,0,0.8), 0 0 12px rgba(0,0,0,0.5)',
            animation: active ? `${pulse} 2.5s ease-in-out infinite` : 'none',
            '@media (prefers-reduced-motion: reduce)': { animation: 'none' },
          }}
        >
          {formatPercent(value, finished)}
        </Box>
      </Box>
    </Box>
  );
}
