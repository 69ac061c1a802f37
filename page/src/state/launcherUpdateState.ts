// State of the launcher's own update banner. No React here.
import type { DownloadEvent } from '../bridge';

export type LauncherUpdateStatus = 'idle' | 'checking' | 'available' | 'downloading' | 'ready' | 'error';

export interface LauncherUpdateState {
  state: LauncherUpdateStatus;
  version: string;
  progress: number;
  error: string;
}

export type LauncherUpdateAction =
  | { type: 'check-started' }
  | { type: 'check-timeout' }
  | { type: 'check-found'; version: string }
  | { type: 'check-none' }
  | { type: 'check-failed' }
  | { type: 'download-started' }
  | { type: 'download-progress'; progress: number }
  | { type: 'download-finished' }
  | { type: 'download-failed'; error: string };

export const initialLauncherUpdateState: LauncherUpdateState = {
  state: 'checking',
  version: '',
  progress: 0,
  error: '',
};

/** The banner writes the "v" itself, so one leading "v" of the release is dropped. */
export function displayVersion(version: string): string {
  return version.startsWith('v') ? version.slice(1) : version;
}

export function launcherUpdateReducer(s: LauncherUpdateState, action: LauncherUpdateAction): LauncherUpdateState {
  // A failed download or install ends the banner's work for this run.
  if (s.state === 'error') return s;
  switch (action.type) {
    case 'check-started':
      return { ...s, state: 'checking' };
    case 'check-timeout':
      return s.state === 'checking' ? { ...s, state: 'idle' } : s;
    case 'check-found':
      // A late answer still counts after the timer has hidden the banner.
      if (s.state !== 'checking' && s.state !== 'idle') return s;
      return { ...s, state: 'available', version: displayVersion(action.version), progress: 0, error: '' };
    case 'check-none':
    case 'check-failed':
      return s.state === 'checking' ? { ...s, state: 'idle' } : s;
    case 'download-started':
      return s.state === 'available' ? { ...s, state: 'downloading', progress: 0 } : s;
    case 'download-progress':
      return s.state === 'downloading' ? { ...s, progress: action.progress } : s;
    case 'download-finished':
      return s.state === 'downloading' ? { ...s, state: 'ready', progress: 100 } : s;
    case 'download-failed':
      return s.state === 'downloading' || s.state === 'ready' ? { ...s, state: 'error', error: action.error } : s;
  }
}

/**
 * Turns the updater's progress messages into banner actions. The byte
 * counters belong to one download, so each download gets its own receiver.
 */
export function createProgressReceiver(dispatch: (action: LauncherUpdateAction) => void): (event: DownloadEvent) => void {
  let received = 0;
  let total = 0;
  return (message) => {
    switch (message.event) {
      case 'Started':
        total = message.data?.contentLength || 0;
        break;
      case 'Progress':
        received += message.data?.chunkLength || 0;
        if (total > 0) dispatch({ type: 'download-progress', progress: Math.min(100, Math.round((received / total) * 100)) });
        break;
      case 'Finished':
        dispatch({ type: 'download-finished' });
        break;
    }
  };
}
