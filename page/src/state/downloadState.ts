// The play panel's synchronisation state. No React here: the panel feeds it
// events and command outcomes, in arrival order, and the last arrival wins.

export type DownloadStatus =
  | 'idle'
  | 'checking'
  | 'downloading'
  | 'up-to-date'
  | 'complete'
  | 'error'
  | 'pending_update'
  | 'applying'
  | 'paused';

export interface DownloadState {
  state: DownloadStatus;
  overallProgress: number;
  speed: number;
  errors: string[];
  /** Bytes of the current transfer in, and its size; 0 before the first progress event. */
  received: number;
  total: number;
  /** The transfer fetches only the changed entries of the archive. */
  changes: boolean;
}

export interface DownloadProgress {
  received: number;
  total: number;
  /** null when the native side could not compute a finite rate */
  speed: number | null;
  /** Present and true when only the changed entries are fetched. */
  changes?: boolean;
}

export interface DownloadComplete {
  success: boolean;
  errors: string[];
  files_downloaded: number;
}

export type DownloadAction =
  | { type: 'download-progress'; payload: DownloadProgress }
  | { type: 'download-complete'; payload: DownloadComplete }
  | { type: 'update-staged' }
  | { type: 'start-download' }
  | { type: 'start-download-failed'; message: string }
  | { type: 'apply-update' }
  | { type: 'apply-update-failed'; message: string }
  | { type: 'repair' }
  | { type: 'repair-failed'; message: string }
  | { type: 'pause' }
  | { type: 'resume' }
  | { type: 'restore-paused'; received: number; total: number };

export const initialDownloadState: DownloadState = {
  state: 'idle',
  overallProgress: 0,
  speed: 0,
  errors: [],
  received: 0,
  total: 0,
  changes: false,
};

const EMPTY: string[] = [];

function errorList(errors: unknown): string[] {
  return Array.isArray(errors) ? errors.map(String) : [];
}

export function downloadReducer(s: DownloadState, action: DownloadAction): DownloadState {
  switch (action.type) {
    case 'download-progress': {
      const { received, total, speed } = action.payload;
      if (total === 0) return { ...s, state: 'up-to-date', overallProgress: 100 };
      return {
        ...s,
        // A report already on its way when the player paused does not undo the pause.
        state: s.state === 'applying' || s.state === 'paused' ? s.state : 'downloading',
        overallProgress: (received / total) * 100,
        speed: s.state !== 'paused' && typeof speed === 'number' && Number.isFinite(speed) ? speed : 0,
        received,
        total,
        changes: action.payload.changes === true,
      };
    }
    case 'download-complete': {
      const { success, files_downloaded } = action.payload;
      const errors = errorList(action.payload.errors);
      if (!success) return { ...s, state: 'error', speed: 0, errors };
      return {
        ...s,
        state: files_downloaded === 0 ? 'up-to-date' : 'complete',
        overallProgress: 100,
        speed: 0,
        errors,
      };
    }
    case 'update-staged':
      return { ...s, state: 'pending_update', overallProgress: 100, speed: 0, errors: EMPTY };
    case 'start-download':
      return { ...s, state: 'checking', errors: EMPTY };
    case 'start-download-failed':
      // A paused run ends its start_download call with a cancellation: that is the pause, not a failure.
      if (s.state === 'paused') return s;
      return { ...s, state: 'error', errors: [action.message] };
    case 'repair':
      return { ...s, state: 'checking', speed: 0, errors: EMPTY };
    case 'repair-failed':
      return { ...s, state: 'error', speed: 0, errors: [action.message] };
    case 'pause':
      return { ...s, state: 'paused', speed: 0 };
    case 'resume':
      return { ...s, state: 'checking', speed: 0, errors: EMPTY };
    case 'restore-paused': {
      const { received, total } = action;
      const known = total > 0 && received >= 0 && received <= total;
      return {
        ...s,
        state: 'paused',
        speed: 0,
        received: known ? received : 0,
        total: known ? total : 0,
        overallProgress: known ? (received / total) * 100 : s.overallProgress,
      };
    }
    case 'apply-update':
      return { ...s, state: 'applying', errors: EMPTY };
    case 'apply-update-failed':
      return {
        ...s,
        state: action.message.includes('still running') ? 'pending_update' : 'error',
        errors: [action.message],
      };
  }
}

export const isReady = (s: DownloadState): boolean => s.state === 'complete' || s.state === 'up-to-date';
export const hasPendingUpdate = (s: DownloadState): boolean => s.state === 'pending_update';

/** The value the bar shows: the progress clamped to 0..100 (0 when not a number). */
export function barValue(progress: number): number {
  if (Number.isNaN(progress)) return 0;
  return Math.min(100, Math.max(0, progress));
}

/**
 * The game-running warning after a change of `hasPendingUpdate` or `errors`:
 * on with a pending update and errors, off without a pending update, and
 * otherwise unchanged (a repeated "update-staged" clears the errors but must
 * not hide the warning).
 */
export function nextWarning(current: boolean, pendingUpdate: boolean, errors: readonly string[]): boolean {
  if (!pendingUpdate) return false;
  if (errors.length > 0) return true;
  return current;
}
