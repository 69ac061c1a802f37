// The one line under the play panel's bar. It always holds something, so the
// layout never moves between states; what it says comes only from the state
// the panel already keeps. No React here.
import { formatBytes, formatRate, formatTimeLeft } from '../format';
import { barValue, type DownloadState } from './downloadState';

/** Where the game start stands: Play stays off from the click until `idle` again. */
export type LaunchPhase = 'idle' | 'starting' | 'started';

/** What the panel knows besides the download state. */
export interface PanelFacts {
  launch: LaunchPhase;
  /** The last start's failure text (start_game's, or LAUNCH_NO_ANSWER); cleared by the next start. */
  launchFailure?: string;
  /** Bytes arrived lately; false once a transfer has gone quiet. */
  arriving?: boolean;
  /** The client choice found nothing to start. */
  noClient?: boolean;
}

/** The failure a start is given when no answer came in time. */
export const LAUNCH_NO_ANSWER = 'The launcher got no answer from the game start in time.';

export type StatusTone = 'quiet' | 'active' | 'error';

export interface StatusLine {
  text: string;
  tone: StatusTone;
  /** The full failure texts, one per line; only with a failure. */
  detail?: string;
}

// Ordered: the first rule whose pattern matches the native text wins. The
// native side wraps system texts ("Attempt 4: Extraction failed: Failed to
// create dir: Permission denied (os error 13)"), so the patterns look for the
// innermost cause, not for the wrapper.
const PLAIN_FAILURES: [RegExp, string][] = [
  [/No space left on device|Disk quota exceeded|File too large/i, 'Not enough disk space for the game files'],
  [
    /Permission denied|Read-only file system|Not a directory|File exists|Operation not permitted|Is a directory/i,
    'The installation folder is not writable',
  ],
  [/still running/i, 'The game is still running'],
  [/currently running/i, 'Close the game before repairing'],
  [/status: 404|HTTP 404/, 'The server has no game files for this system (404)'],
  [/status: 5\d\d|HTTP 5\d\d/, 'The server is having trouble; try again later'],
  [/status: \d{3}|HTTP \d{3}/, 'The server refused the download'],
  [
    /resolve host|resolve proxy|Failed to connect|Could not connect|Couldn't connect|Connection refused|Connection reset|connection was reset|timed out|Timeout was reached|Operation too slow|Network is unreachable|SSL|TLS|certificate|Failed to fetch manifest|HTTP request failed|Stream error/i,
    'The server cannot be reached',
  ],
  [/hash mismatch|size mismatch|verification failed|Invalid zip|Zip entry error/i, 'The download was damaged; Retry fetches it again'],
  [/Failed to parse manifest|Invalid manifest/i, 'The server sent an unreadable file list'],
  [/No staged update/i, 'The update is no longer waiting; Retry checks again'],
  [/S3_CDN_URL not configured/, 'This launcher has no download server for this system'],
  [/Failed to resolve local data directory/, 'The launcher cannot find its data folder'],
  [/Operation cancelled/, 'The download was stopped'],
];

// start_game's texts. Kept apart: a launch that fails with "Permission
// denied" is about the game program, not about writing the installation.
const LAUNCH_FAILURES: [RegExp, string][] = [
  [/PENDING_UPDATE:/, 'Apply the downloaded update before playing'],
  [/Client executable not found/, 'The game program is missing; Repair the game files in Settings'],
  [/CLIENTS not configured|CLIENTS config is not an object|not found in config/, 'No game client is set up for this system'],
  [/no answer from the game start/, 'The game did not start'],
];

function matchFailure(table: [RegExp, string][], message: string, fallback: string): string {
  for (const [pattern, words] of table) {
    if (pattern.test(message)) return words;
  }
  return fallback;
}

/** A native failure of a download, repair or update in the player's words; the raw text goes to the hint. */
export function plainFailure(message: string): string {
  return matchFailure(PLAIN_FAILURES, message, 'The update did not finish');
}

/** A failed game start in the player's words. */
export function plainLaunchFailure(message: string): string {
  return matchFailure(LAUNCH_FAILURES, message, 'The game did not start');
}

/** "124 MB of 370 MB", or nothing while the size is not known. */
function sizeText(s: DownloadState): string {
  return s.total > 0 ? `${formatBytes(s.received)} of ${formatBytes(s.total)}` : '';
}

function joined(...parts: string[]): string {
  return parts.filter((p) => p !== '').join(' · ');
}

function transferLine(s: DownloadState, arriving: boolean): StatusLine {
  const size = s.changes ? `Downloading changes: ${formatBytes(s.total)}` : sizeText(s);
  if (!arriving) return { text: joined(size, 'waiting for the server…'), tone: 'quiet' };
  return {
    text: joined(size, formatRate(s.speed), formatTimeLeft(s.total - s.received, s.speed)),
    tone: 'active',
  };
}

export function statusLine(s: DownloadState, facts: PanelFacts): StatusLine {
  const { launch, launchFailure, arriving = true, noClient = false } = facts;
  const ready = s.state === 'complete' || s.state === 'up-to-date';
  if (ready && launch === 'starting') return { text: 'Starting…', tone: 'active' };
  if (ready && launch === 'started') return { text: 'Game started', tone: 'active' };
  if (ready && launchFailure !== undefined) {
    return { text: plainLaunchFailure(launchFailure), tone: 'error', detail: launchFailure };
  }
  if (ready && noClient) return { text: 'No game client is set up for this system', tone: 'error' };
  switch (s.state) {
    case 'idle':
    case 'checking':
      return { text: 'Checking files…', tone: 'quiet' };
    case 'downloading':
      // Every byte is in: what remains is extracting and verifying.
      if (barValue(s.overallProgress) >= 100) return { text: 'Installing files…', tone: 'active' };
      return transferLine(s, arriving);
    case 'paused':
      return { text: joined('Paused', sizeText(s)), tone: 'quiet' };
    case 'applying':
      // The notice above says the same: one wording for the step.
      return { text: 'Applying update...', tone: 'active' };
    case 'up-to-date':
      return { text: 'Up to date', tone: 'quiet' };
    case 'complete':
      return { text: 'Update installed', tone: 'quiet' };
    case 'pending_update':
      return { text: 'Update waiting for the game to close', tone: 'quiet' };
    case 'error': {
      const first = s.errors.find((e) => e.trim() !== '');
      return {
        text: first === undefined ? 'The update did not finish' : plainFailure(first),
        tone: 'error',
        detail: s.errors.length > 0 ? s.errors.join('\n') : undefined,
      };
    }
  }
}

/** Whether the bar should look busy: bytes arriving (recently) or an update being installed. */
export function barMoving(s: DownloadState, bytesArriving: boolean): boolean {
  return s.state === 'applying' || (s.state === 'downloading' && bytesArriving && barValue(s.overallProgress) < 100);
}

/** The run has finished and its files are in place (or staged): only then may the label read 100.0%. */
export const runFinished = (s: DownloadState): boolean =>
  s.state === 'complete' || s.state === 'up-to-date' || s.state === 'pending_update';
