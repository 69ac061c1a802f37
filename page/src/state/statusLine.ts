// The one line under the play panel's bar. It always holds something, so the
// layout never moves between states; what it says comes only from the state
// the panel already keeps. No React here.
import { formatRate } from '../format';
import { barValue, type DownloadState } from './downloadState';

/** Where the game start stands: Play stays off from the click until `idle` again. */
export type LaunchPhase = 'idle' | 'starting' | 'started';

export type StatusTone = 'quiet' | 'active' | 'error';

export interface StatusLine {
  text: string;
  tone: StatusTone;
  /** The full failure texts, one per line; only in the error state. */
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
  [/status: 404|HTTP 404/, 'The server has no game files for this system (404)'],
  [/status: 5\d\d|HTTP 5\d\d/, 'The server is having trouble; try again later'],
  [/status: \d{3}|HTTP \d{3}/, 'The server refused the download'],
  [
    /resolve host|resolve proxy|Failed to connect|Could not connect|Couldn't connect|Connection refused|Connection reset|connection was reset|timed out|Timeout was reached|Operation too slow|Network is unreachable|SSL|TLS|certificate|Failed to fetch manifest|HTTP request failed|Stream error/i,
    'The server cannot be reached',
  ],
  [/hash mismatch|size mismatch|verification failed|Invalid zip|Zip entry error/i, 'The download was damaged; Retry fetches it again'],
  [/Failed to parse manifest|Invalid manifest/i, 'The server sent an unreadable file list'],
];

/** A native failure text in the player's words; unknown texts are shown as they are, without the attempt counter. */
export function plainFailure(message: string): string {
  for (const [pattern, words] of PLAIN_FAILURES) {
    if (pattern.test(message)) return words;
  }
  const stripped = message.replace(/^(Attempt \d+: )+/, '').split('\n')[0].trim();
  return stripped || 'The update failed';
}

export function statusLine(s: DownloadState, launch: LaunchPhase): StatusLine {
  const ready = s.state === 'complete' || s.state === 'up-to-date';
  if (ready && launch === 'starting') return { text: 'Starting…', tone: 'active' };
  if (ready && launch === 'started') return { text: 'Game started', tone: 'active' };
  switch (s.state) {
    case 'idle':
    case 'checking':
      return { text: 'Checking files…', tone: 'quiet' };
    case 'downloading':
      // Every byte is in: what remains is extracting and verifying.
      if (barValue(s.overallProgress) >= 100) return { text: 'Installing files…', tone: 'active' };
      return { text: formatRate(s.speed), tone: 'active' };
    case 'applying':
      return { text: 'Installing update…', tone: 'active' };
    case 'up-to-date':
      return { text: 'Up to date', tone: 'quiet' };
    case 'complete':
      return { text: 'Update installed', tone: 'quiet' };
    case 'pending_update':
      return { text: 'Update waiting for the game to close', tone: 'quiet' };
    case 'error': {
      const first = s.errors.find((e) => e.trim() !== '');
      return {
        text: first === undefined ? 'The update failed' : plainFailure(first),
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
