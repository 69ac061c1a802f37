import { useEffect, useReducer, useRef, useState } from 'react';
import { closeWindow, invoke, listen } from '../bridge';
import { chooseClient, clientNames } from '../clients';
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
import { barMoving, runFinished, statusLine, type LaunchPhase } from '../state/statusLine';
import { Button } from './Button';
import { Hint } from './Hint';
import { Icon } from './icons';
import { ProgressBar } from './ProgressBar';
import './PlayPanel.css';

export const CLOSE_DELAY_MS = 2000;

const errorText = (error: unknown) => (typeof error === 'string' ? error : error instanceof Error ? error.message : String(error));

/** How long Play stays off after a successful start when the window stays open. */
export const STARTED_HOLD_MS = 5000;
/** With no progress event for this long, bytes are no longer arriving. */
export const STALL_MS = 3000;

type LaunchResult = 'started' | 'failed' | 'skipped';

async function launch(clientName: string): Promise<LaunchResult> {
  if (!clientName) return 'skipped';
  try {
    await invoke('start_game', { clientName });
  } catch (error) {
    const message = errorText(error);
    if (message.includes('PENDING_UPDATE:')) console.warn('Game launch blocked: pending update');
    else console.error('Failed to start game:', message);
    return 'failed';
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
  return 'started';
}

export function PlayPanel() {
  const [download, dispatch] = useReducer(downloadReducer, initialDownloadState);
  const [warning, setWarning] = useState(false);
  const clientRef = useRef('');
  // Settles when the client choice has finished, whatever it chose; set by
  // the first effect, which runs before any ready moment can be seen.
  const choiceDone = useRef<Promise<void>>(Promise.resolve());
  const autoPlayAttempted = useRef(false);
  // One start at a time: the ref answers at once, before React re-renders the
  // button, so a double click cannot slip a second call through.
  const launching = useRef(false);
  const [launchPhase, setLaunchPhase] = useState<LaunchPhase>('idle');
  const [arriving, setArriving] = useState(false);
  const lastProgress = useRef(0);
  const ready = readyOf(download);
  const pending = pendingOf(download);

  const startLaunch = async () => {
    if (launching.current) return;
    const clientName = clientRef.current;
    if (!clientName) return; // no client to start: Play does nothing
    launching.current = true;
    setLaunchPhase('starting');
    const result = await launch(clientName);
    if (result !== 'started') {
      launching.current = false;
      setLaunchPhase('idle');
      return;
    }
    // A started game keeps Play off until the window closes (close-on-launch)
    // or a few seconds have passed.
    setLaunchPhase('started');
    setTimeout(() => {
      launching.current = false;
      setLaunchPhase('idle');
    }, STARTED_HOLD_MS);
  };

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
      listen<DownloadProgress>('download-progress', (e) => {
        lastProgress.current = Date.now();
        setArriving(true);
        dispatch({ type: 'download-progress', payload: e.payload });
      }),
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
        if (on) return startLaunch();
      })
      .catch((error) => console.error('Failed to start game:', errorText(error)));
  }, [ready]);

  useEffect(() => {
    setWarning((current) => nextWarning(current, pending, download.errors));
  }, [pending, download.errors]);

  // Bytes stop arriving when the transfer stalls: the bar must stop looking busy.
  useEffect(() => {
    if (!arriving) return;
    const timer = setInterval(() => {
      if (Date.now() - lastProgress.current >= STALL_MS) setArriving(false);
    }, 500);
    return () => clearInterval(timer);
  }, [arriving]);

  const { state } = download;
  const status = statusLine(download, launchPhase);
  const playEnabled = ready && launchPhase === 'idle';
  const statusText = (
    <div
      className="type-caption play-status"
      data-testid="status-line"
      data-tone={status.tone}
      role="status"
      // The rate changes with every progress event; reading each one out would drown the rest.
      aria-live={state === 'downloading' ? 'off' : 'polite'}
      tabIndex={status.detail ? 0 : undefined}
    >
      {status.text}
    </div>
  );

  return (
    <section className="play" aria-label="Play" data-state={state}>
      <div>
        <ProgressBar
          progress={download.overallProgress}
          moving={barMoving(download, arriving)}
          checking={state === 'checking' || state === 'idle'}
          finished={runFinished(download)}
        />
        <div className="play-status-row">
          {status.detail ? (
            <Hint text={status.detail} placement="above" align="end">
              {statusText}
            </Hint>
          ) : (
            statusText
          )}
        </div>
      </div>

      {pending && !warning && (
        <div className="notice" data-tone="gold" role="status">
          <Icon name="systemUpdateAlt" />
          <p className="type-body2 notice-text">A new update has been downloaded. Close the game to finish the update.</p>
        </div>
      )}
      {pending && warning && (
        <div className="notice" data-tone="warning" role="alert">
          <Icon name="warningAmber" />
          <p className="type-body2 notice-text">
            The game is still running! You must close it before the update can be applied.
          </p>
        </div>
      )}
      {state === 'applying' && (
        <div className="notice" data-tone="gold" role="status">
          <Icon name="systemUpdateAlt" />
          <p className="type-body2 notice-text">Applying update...</p>
        </div>
      )}

      <div className="play-actions">
        {state === 'error' && (
          <Button variant="outlined" size="large" className="retry-btn" startIcon={<Icon name="refresh" />} onClick={startDownload}>
            Retry
          </Button>
        )}
        {pending ? (
          <Button
            variant="contained"
            size="large"
            className="big-btn btn-glow"
            startIcon={<Icon name="systemUpdateAlt" />}
            onClick={applyUpdate}
          >
            Apply Update
          </Button>
        ) : (
          <Button
            variant="contained"
            size="large"
            className={playEnabled ? 'big-btn btn-glow' : 'big-btn'}
            startIcon={<Icon name="playArrow" />}
            disabled={!playEnabled}
            onClick={() => void startLaunch()}
          >
            Play
          </Button>
        )}
      </div>
    </section>
  );
}
