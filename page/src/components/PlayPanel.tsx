import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { closeWindow, invoke, listen } from '../bridge';
import { chooseClient, clientNames } from '../clients';
import { onRepair } from '../repair';
import { readAutoPlay, readCloseOnLaunch, readDownloadLimit, readPausedDownload, writePausedDownload } from '../settings';
import {
  barValue,
  downloadReducer,
  hasPendingUpdate as pendingOf,
  initialDownloadState,
  isReady as readyOf,
  nextWarning,
  type DownloadComplete,
  type DownloadProgress,
} from '../state/downloadState';
import { barMoving, LAUNCH_NO_ANSWER, runFinished, statusLine, type LaunchPhase } from '../state/statusLine';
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
/**
 * How long a start may go unanswered before the player is told the game did
 * not start. start_game answers once the program is spawned; only the macOS
 * quarantine and signing steps before it take time (seconds on a large
 * bundle), and a player waits far less than a minute before trying again.
 */
export const LAUNCH_BOUND_MS = 20000;
/** How long the first display waits for the settings store before starting anyway. */
export const STORE_BOUND_MS = 2000;

type LaunchResult = { ok: true } | { ok: false; message: string };

async function launch(clientName: string): Promise<LaunchResult> {
  try {
    await invoke('start_game', { clientName });
    return { ok: true };
  } catch (error) {
    const message = errorText(error);
    if (message.includes('PENDING_UPDATE:')) console.warn('Game launch blocked: pending update');
    else console.error('Failed to start game:', message);
    return { ok: false, message };
  }
}

// Not awaited by the start: a store that never answers leaves the window open
// and nothing else waiting.
function closeAfterStart(): void {
  readCloseOnLaunch()
    .then((close) => {
      if (!close) return;
      setTimeout(() => {
        closeWindow().catch(() => {
          // A failed close is not reported; the launcher simply stays open.
        });
      }, CLOSE_DELAY_MS);
    })
    .catch((error) => console.error('Failed to start game:', errorText(error)));
}

/** The value, or undefined when it did not come within `ms`. */
function within<T>(promise: Promise<T>, ms: number): Promise<T | undefined> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve(undefined), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export function PlayPanel() {
  const [download, dispatch] = useReducer(downloadReducer, initialDownloadState);
  const [warning, setWarning] = useState(false);
  const clientRef = useRef('');
  const [noClient, setNoClient] = useState(false);
  // Settles when the client choice has finished, whatever it chose; set by
  // the first effect, which runs before any ready moment can be seen.
  const choiceDone = useRef<Promise<void>>(Promise.resolve());
  const autoPlayAttempted = useRef(false);
  // One start at a time: the ref answers at once, before React re-renders the
  // button, so a double click cannot slip a second call through.
  const launching = useRef(false);
  // Each start's number: an answer that comes after a newer start is old news.
  const launchCount = useRef(0);
  const [launchPhase, setLaunchPhase] = useState<LaunchPhase>('idle');
  const [launchFailure, setLaunchFailure] = useState<string | undefined>(undefined);
  const [arriving, setArriving] = useState(false);
  const lastProgress = useRef(0);
  // Each start_download call's number: a pause ends the running call with a
  // cancellation, which must not land on the run that Resume started.
  const downloadCount = useRef(0);
  const pausing = useRef(false);
  const [resumed, setResumed] = useState(false);
  const mainButton = useRef<HTMLButtonElement>(null);
  const focusInPanel = useRef(false);
  const ready = readyOf(download);
  const pending = pendingOf(download);

  const startLaunch = async () => {
    if (launching.current) return;
    const clientName = clientRef.current;
    if (!clientName) return; // no client to start: Play is off and says why
    launching.current = true;
    const count = ++launchCount.current;
    setLaunchFailure(undefined);
    setLaunchPhase('starting');
    const noAnswer = setTimeout(() => {
      if (count !== launchCount.current) return;
      launching.current = false;
      setLaunchFailure(LAUNCH_NO_ANSWER);
      setLaunchPhase('idle');
    }, LAUNCH_BOUND_MS);
    const result = await launch(clientName);
    clearTimeout(noAnswer);
    // A late answer still counts while no newer start has begun.
    if (count !== launchCount.current) return;
    if (!result.ok) {
      launching.current = false;
      setLaunchFailure(result.message);
      setLaunchPhase('idle');
      return;
    }
    setLaunchFailure(undefined);
    launching.current = true;
    // A started game keeps Play off until the window closes (close-on-launch)
    // or a few seconds have passed.
    setLaunchPhase('started');
    closeAfterStart();
    setTimeout(() => {
      if (count !== launchCount.current) return;
      launching.current = false;
      setLaunchPhase('idle');
    }, STARTED_HOLD_MS);
  };

  const runDownload = () => {
    const count = ++downloadCount.current;
    invoke('start_download').catch((error) => {
      if (count === downloadCount.current) dispatch({ type: 'start-download-failed', message: errorText(error) });
    });
  };

  const startDownload = () => {
    dispatch({ type: 'start-download' });
    runDownload();
  };

  const applyUpdate = () => {
    dispatch({ type: 'apply-update' });
    invoke('apply_update').catch((error) => dispatch({ type: 'apply-update-failed', message: errorText(error) }));
  };

  const pause = () => {
    if (pausing.current) return;
    pausing.current = true;
    dispatch({ type: 'pause' });
    setResumed(false);
    // Kept so that a restart shows the download paused instead of carrying on.
    writePausedDownload({ received: download.received, total: download.total }).catch(() => {});
    invoke('pause_download')
      .catch((error) => console.error('Pause failed:', errorText(error)))
      .finally(() => {
        pausing.current = false;
      });
  };

  const resume = () => {
    dispatch({ type: 'resume' });
    setResumed(true);
    writePausedDownload(undefined).catch(() => {});
    runDownload();
  };

  // First display: subscribe, start the synchronisation (unless it was left
  // paused), then choose the client.
  useEffect(() => {
    let alive = true;
    const offs = [
      listen<DownloadProgress>('download-progress', (e) => {
        lastProgress.current = Date.now();
        setArriving(true);
        dispatch({ type: 'download-progress', payload: e.payload });
      }),
      listen<DownloadComplete>('download-complete', (e) => dispatch({ type: 'download-complete', payload: e.payload })),
      listen('update-staged', () => dispatch({ type: 'update-staged' })),
      onRepair((news) => {
        if (news.type === 'repair') {
          setResumed(false);
          writePausedDownload(undefined).catch(() => {});
        }
        dispatch(news);
      }),
    ];
    // A download paused before the launcher was closed stays paused until Resume.
    within(readPausedDownload(), STORE_BOUND_MS)
      .catch(() => undefined)
      .then((paused) => {
        if (!alive) return;
        if (paused) dispatch({ type: 'restore-paused', ...paused });
        else startDownload();
      });
    readDownloadLimit()
      .then((limit) => {
        if (limit > 0) return invoke('set_download_limit', { bytesPerSecond: limit });
      })
      .catch((error) => console.error('Download limit not applied:', errorText(error)));
    choiceDone.current = (async () => {
      let names: string[];
      try {
        names = clientNames(await invoke('get_config', { key: 'CLIENTS' }));
      } catch {
        if (alive) setNoClient(true);
        return; // no client list: "Play" stays off and says why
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
      if (!alive) return;
      clientRef.current = chooseClient(names, engine);
      setNoClient(clientRef.current === '');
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

  useEffect(() => {
    if (download.state !== 'checking' && download.state !== 'downloading') setResumed(false);
  }, [download.state]);

  // A control that goes away under the player's focus (Retry, Pause, Apply
  // Update) hands the focus to the main button instead of the page body.
  useLayoutEffect(() => {
    if (!focusInPanel.current) return;
    const active = document.activeElement;
    if (active === null || active === document.body) mainButton.current?.focus();
  });

  // Bytes stop arriving when the transfer stalls: the bar must stop looking busy.
  useEffect(() => {
    if (!arriving) return;
    const timer = setInterval(() => {
      if (Date.now() - lastProgress.current >= STALL_MS) setArriving(false);
    }, 500);
    return () => clearInterval(timer);
  }, [arriving]);

  const { state } = download;
  const status = statusLine(download, { launch: launchPhase, launchFailure, arriving, noClient });
  const playEnabled = ready && launchPhase === 'idle' && !noClient;
  const transferring = state === 'downloading' && barValue(download.overallProgress) < 100;
  const showToggle = state === 'paused' || transferring || (resumed && state === 'checking');
  const statusText = (
    <div
      className="type-caption play-status"
      id="play-status"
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
    <section
      className="play"
      aria-label="Play"
      data-state={state}
      onFocus={() => {
        focusInPanel.current = true;
      }}
      onBlur={(e) => {
        if (e.relatedTarget !== null) {
          if (!e.currentTarget.contains(e.relatedTarget)) focusInPanel.current = false;
          return;
        }
        // No new target: the player clicked on nothing in particular (the
        // control is still there), or the control was taken away, and then
        // the focus is still the panel's to place.
        const left = e.target;
        setTimeout(() => {
          if (left.isConnected) focusInPanel.current = false;
        });
      }}
    >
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
        {showToggle && (
          // One element for both, so the focus stays on it from Pause to Resume and back.
          <Button
            variant="outlined"
            size="large"
            className="retry-btn"
            startIcon={<Icon name={state === 'paused' ? 'playArrow' : 'pause'} />}
            unavailable={state === 'checking'}
            onClick={state === 'paused' ? resume : pause}
          >
            {state === 'paused' ? 'Resume' : 'Pause'}
          </Button>
        )}
        {pending ? (
          <Button
            ref={mainButton}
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
            ref={mainButton}
            variant="contained"
            size="large"
            className={playEnabled ? 'big-btn btn-glow' : 'big-btn'}
            startIcon={<Icon name="playArrow" />}
            unavailable={!playEnabled}
            aria-describedby="play-status"
            onClick={() => void startLaunch()}
          >
            Play
          </Button>
        )}
      </div>
    </section>
  );
}
