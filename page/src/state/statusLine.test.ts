import { describe, expect, it } from 'vitest';
import { initialDownloadState, type DownloadState, type DownloadStatus } from './downloadState';
import { barMoving, LAUNCH_NO_ANSWER, plainFailure, plainLaunchFailure, runFinished, statusLine, type PanelFacts } from './statusLine';

const at = (state: DownloadStatus, more: Partial<DownloadState> = {}): DownloadState => ({
  ...initialDownloadState,
  state,
  ...more,
});

describe('status line per state', () => {
  const MB = 1024 * 1024;
  it.each<[string, DownloadState, PanelFacts, string, string]>([
    ['idle', at('idle'), { launch: 'idle' }, 'Checking files…', 'quiet'],
    ['checking', at('checking', { overallProgress: 30 }), { launch: 'idle' }, 'Checking files…', 'quiet'],
    ['downloading, size unknown', at('downloading', { overallProgress: 42, speed: 1536 }), { launch: 'idle' }, '1.5 KB/s', 'active'],
    [
      'downloading, size and time left',
      at('downloading', { overallProgress: 33, speed: 2 * MB, received: 124 * MB, total: 370 * MB }),
      { launch: 'idle' },
      '124 MB of 370 MB · 2 MB/s · about 2 min left',
      'active',
    ],
    [
      'downloading, rate 0 gives no guess',
      at('downloading', { overallProgress: 42, speed: 0, received: 42, total: 100 }),
      { launch: 'idle' },
      '42 B of 100 B · 0 B/s',
      'active',
    ],
    [
      'only the changes',
      at('downloading', { overallProgress: 10, speed: 1024, received: 24 * 1024, total: 240 * 1024, changes: true }),
      { launch: 'idle', arriving: true },
      'Downloading changes: 240 KB · 1 KB/s · about 4 min left',
      'active',
    ],
    [
      'stalled: no stale rate',
      at('downloading', { overallProgress: 33, speed: 2 * MB, received: 124 * MB, total: 370 * MB }),
      { launch: 'idle', arriving: false },
      '124 MB of 370 MB · waiting for the server…',
      'quiet',
    ],
    ['stalled before the size is known', at('downloading', { overallProgress: 1, speed: 5 }), { launch: 'idle', arriving: false }, 'waiting for the server…', 'quiet'],
    ['downloading, every byte in', at('downloading', { overallProgress: 100, speed: 9000 }), { launch: 'idle', arriving: false }, 'Installing files…', 'active'],
    ['paused', at('paused', { overallProgress: 33, received: 124 * MB, total: 370 * MB }), { launch: 'idle' }, 'Paused · 124 MB of 370 MB', 'quiet'],
    ['paused, size unknown', at('paused'), { launch: 'idle' }, 'Paused', 'quiet'],
    ['applying: the notice\'s words', at('applying', { overallProgress: 40 }), { launch: 'idle' }, 'Applying update...', 'active'],
    ['up-to-date', at('up-to-date', { overallProgress: 100 }), { launch: 'idle' }, 'Up to date', 'quiet'],
    ['complete', at('complete', { overallProgress: 100 }), { launch: 'idle' }, 'Update installed', 'quiet'],
    ['pending update', at('pending_update', { overallProgress: 100 }), { launch: 'idle' }, 'Update waiting for the game to close', 'quiet'],
    ['ready, starting', at('complete'), { launch: 'starting' }, 'Starting…', 'active'],
    ['ready, started', at('up-to-date'), { launch: 'started' }, 'Game started', 'active'],
    ['ready, no client to start', at('up-to-date'), { launch: 'idle', noClient: true }, 'No game client is set up for this system', 'error'],
    ['no client says nothing before ready', at('checking'), { launch: 'idle', noClient: true }, 'Checking files…', 'quiet'],
    // A launch phase says nothing once the state has moved on (a repair after a start).
    ['downloading after a start', at('downloading', { overallProgress: 10, speed: 1024 }), { launch: 'started' }, '1 KB/s', 'active'],
    ['error, no texts', at('error'), { launch: 'idle' }, 'The update did not finish', 'error'],
  ])('%s', (_, s, facts, text, tone) => {
    expect(statusLine(s, facts)).toMatchObject({ text, tone });
  });

  it('an error shows the first text in plain words and keeps every text for the hint', () => {
    const errors = ['Attempt 4: HTTP request failed: Failed to connect to 127.0.0.1 port 9: Connection refused', 'second'];
    expect(statusLine(at('error', { errors }), { launch: 'idle' })).toEqual({
      text: 'The server cannot be reached',
      tone: 'error',
      detail: errors.join('\n'),
    });
    expect(statusLine(at('error', { errors: ['', 'Disk quota exceeded'] }), { launch: 'idle' }).text).toBe('Not enough disk space for the game files');
  });
});

describe('failed game starts', () => {
  it.each([
    ['Client executable not found: /home/p/.local/share/Quarnel/quarn/bin/client', 'The game program is missing; Repair the game files in Settings'],
    ['PENDING_UPDATE: an update is waiting to be applied', 'Apply the downloaded update before playing'],
    ['CLIENTS not configured for this platform', 'No game client is set up for this system'],
    ["Client 'x' not found in config", 'No game client is set up for this system'],
    [LAUNCH_NO_ANSWER, 'The game did not start'],
    // A start refused by the system is about the program, not the installation folder.
    ['Failed to launch game: Permission denied (os error 13)', 'The game did not start'],
    ['something nobody expected', 'The game did not start'],
  ])('%s', (message, words) => {
    const line = statusLine(at('up-to-date', { overallProgress: 100 }), { launch: 'idle', launchFailure: message });
    expect(line).toEqual({ text: words, tone: 'error', detail: message });
    expect(plainLaunchFailure(message)).toBe(words);
  });

  it('a failed start says nothing while a new run is under way', () => {
    expect(statusLine(at('checking'), { launch: 'idle', launchFailure: 'x' }).text).toBe('Checking files…');
  });
});

describe('failures in plain words', () => {
  it.each([
    ['Failed to create temp directory: Not a directory', 'The installation folder is not writable'],
    ['Attempt 4: Extraction failed: Failed to create dir: Permission denied (os error 13)', 'The installation folder is not writable'],
    ['Attempt 1: Failed to create temp file: Read-only file system', 'The installation folder is not writable'],
    ['Attempt 4: Write error: No space left on device', 'Not enough disk space for the game files'],
    ['Manifest fetch failed with status: 404 Not Found', 'The server has no game files for this system (404)'],
    ['Attempt 4: HTTP 503 Service Unavailable', 'The server is having trouble; try again later'],
    ['Attempt 4: HTTP 403 Forbidden', 'The server refused the download'],
    ['Failed to fetch manifest: Could not resolve host: cdn.quarnel.test', 'The server cannot be reached'],
    ['Attempt 4: Stream error: Operation too slow', 'The server cannot be reached'],
    ['Attempt 4: Archive hash mismatch: expected 00, got ff', 'The download was damaged; Retry fetches it again'],
    ['Post-extraction verification failed (2 files): a; b', 'The download was damaged; Retry fetches it again'],
    ['Failed to parse manifest: missing field `files`', 'The server sent an unreadable file list'],
    ['The game client is still running. Please close it to finish the update.', 'The game is still running'],
    // Unknown texts get a plain sentence; the raw text is in the hint.
    ['Attempt 4: Attempt 2: something odd\nsecond line', 'The update did not finish'],
    ['launcher.cdn.base_url is empty', 'The update did not finish'],
    ['No staged update to apply', 'The update is no longer waiting; Retry checks again'],
    ['S3_CDN_URL not configured for this platform', 'This launcher has no download server for this system'],
    ['The game client is currently running. Please close it before repairing.', 'Close the game before repairing'],
    ['Operation cancelled', 'The download was stopped'],
    // Local failures that merely share words with network ones.
    ['Failed to resolve local data directory', 'The launcher cannot find its data folder'],
    ['Attempt 4: Extraction failed: Invalid zip archive: truncated central directory', 'The download was damaged; Retry fetches it again'],
  ])('%s', (message, words) => {
    expect(plainFailure(message)).toBe(words);
  });
});

describe('bar motion and completion', () => {
  it.each<[string, DownloadState, boolean, boolean]>([
    ['bytes arriving', at('downloading', { overallProgress: 50 }), true, true],
    ['download stalled', at('downloading', { overallProgress: 50 }), false, false],
    ['every byte in', at('downloading', { overallProgress: 100 }), true, false],
    ['applying', at('applying', { overallProgress: 50 }), false, true],
    ['failed mid-way', at('error', { overallProgress: 50 }), true, false],
    ['checking', at('checking', { overallProgress: 50 }), true, false],
    ['ready', at('complete', { overallProgress: 100 }), true, false],
  ])('%s', (_, s, arriving, moving) => {
    expect(barMoving(s, arriving)).toBe(moving);
  });

  it('only ready and staged runs count as finished', () => {
    const finished = (['idle', 'checking', 'downloading', 'up-to-date', 'complete', 'error', 'pending_update', 'applying'] as const).filter(
      (state) => runFinished(at(state)),
    );
    expect(finished).toEqual(['up-to-date', 'complete', 'pending_update']);
  });
});
