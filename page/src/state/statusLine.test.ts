import { describe, expect, it } from 'vitest';
import { initialDownloadState, type DownloadState, type DownloadStatus } from './downloadState';
import { barMoving, plainFailure, runFinished, statusLine, type LaunchPhase } from './statusLine';

const at = (state: DownloadStatus, more: Partial<DownloadState> = {}): DownloadState => ({
  ...initialDownloadState,
  state,
  ...more,
});

describe('status line per state', () => {
  it.each<[string, DownloadState, LaunchPhase, string, string]>([
    ['idle', at('idle'), 'idle', 'Checking files…', 'quiet'],
    ['checking', at('checking', { overallProgress: 30 }), 'idle', 'Checking files…', 'quiet'],
    ['downloading', at('downloading', { overallProgress: 42, speed: 1536 }), 'idle', '1.5 KB/s', 'active'],
    ['downloading, stalled', at('downloading', { overallProgress: 42, speed: 0 }), 'idle', '0 B/s', 'active'],
    ['downloading, every byte in', at('downloading', { overallProgress: 100, speed: 9000 }), 'idle', 'Installing files…', 'active'],
    ['applying', at('applying', { overallProgress: 40 }), 'idle', 'Installing update…', 'active'],
    ['up-to-date', at('up-to-date', { overallProgress: 100 }), 'idle', 'Up to date', 'quiet'],
    ['complete', at('complete', { overallProgress: 100 }), 'idle', 'Update installed', 'quiet'],
    ['pending update', at('pending_update', { overallProgress: 100 }), 'idle', 'Update waiting for the game to close', 'quiet'],
    ['ready, starting', at('complete'), 'starting', 'Starting…', 'active'],
    ['ready, started', at('up-to-date'), 'started', 'Game started', 'active'],
    // A launch phase says nothing once the state has moved on (a repair after a start).
    ['downloading after a start', at('downloading', { overallProgress: 10, speed: 1024 }), 'started', '1 KB/s', 'active'],
    ['error, no texts', at('error'), 'idle', 'The update failed', 'error'],
  ])('%s', (_, s, launch, text, tone) => {
    expect(statusLine(s, launch)).toMatchObject({ text, tone });
  });

  it('an error shows the first text in plain words and keeps every text for the hint', () => {
    const errors = ['Attempt 4: HTTP request failed: Failed to connect to 127.0.0.1 port 9: Connection refused', 'second'];
    expect(statusLine(at('error', { errors }), 'idle')).toEqual({
      text: 'The server cannot be reached',
      tone: 'error',
      detail: errors.join('\n'),
    });
    expect(statusLine(at('error', { errors: ['', 'Disk quota exceeded'] }), 'idle').text).toBe('Not enough disk space for the game files');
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
    // Unknown texts are shown as they are, without the attempt counter and on one line.
    ['Attempt 4: Attempt 2: something odd\nsecond line', 'something odd'],
    ['No staged update to apply', 'No staged update to apply'],
    // Local failures that merely share words with network ones.
    ['Failed to resolve local data directory', 'Failed to resolve local data directory'],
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
