import { lazy, Suspense, useEffect, useReducer, useState, type ReactNode } from 'react';
import { restartProcess, updater, type UpdateHandle } from '../bridge';
import { LoadGuard } from './LoadGuard';
import {
  createProgressReceiver,
  initialLauncherUpdateState,
  launcherUpdateReducer,
  type LauncherUpdateStatus,
} from '../state/launcherUpdateState';
import './UpdateBanner.css';

// Most runs find no update: the banner's texts and controls are a script of
// their own, fetched only when there is something to show.
const loadContent = () => import('./UpdateBannerContent');
const BannerContent = lazy(() => loadContent().then((m) => ({ default: m.UpdateBannerContent })));

function BannerStrip({ state, children }: { state: LauncherUpdateStatus; children: ReactNode }) {
  return (
    <div className="banner" role="region" aria-label="Launcher update" data-testid="update-banner" data-state={state}>
      {children}
    </div>
  );
}

export const CHECK_TIMEOUT_MS = 10000;

// The update handle lives from the check until the restart; one per page.
let updateHandle: UpdateHandle | null = null;

export function UpdateBanner() {
  const [update, dispatch] = useReducer(launcherUpdateReducer, initialLauncherUpdateState);
  // "Finished" means the last byte arrived; signature check and install may
  // still be running, so the restart waits for the call itself to resolve.
  const [installed, setInstalled] = useState(false);

  useEffect(() => {
    dispatch({ type: 'check-started' });
    // Fetched while the check runs, so a found update shows with its text at once.
    loadContent().catch(() => {});
    const timer = setTimeout(() => dispatch({ type: 'check-timeout' }), CHECK_TIMEOUT_MS);
    updater
      .check()
      .then((handle) => {
        if (handle) {
          updateHandle = handle;
          dispatch({ type: 'check-found', version: String(handle.version ?? '') });
        } else {
          dispatch({ type: 'check-none' });
        }
      })
      .catch((error) => {
        console.error('Update check failed:', error);
        dispatch({ type: 'check-failed' });
      });
    return () => clearTimeout(timer);
  }, []);

  const download = () => {
    const handle = updateHandle;
    if (!handle) return;
    dispatch({ type: 'download-started' });
    updater
      .downloadAndInstall(handle.rid, createProgressReceiver(dispatch))
      .then(() => setInstalled(true))
      .catch((error) => dispatch({ type: 'download-failed', error: typeof error === 'string' ? error : String(error) }));
  };

  const restart = () => {
    restartProcess().catch(() => {
      // The process is replaced on success; a refusal leaves the banner as it is.
    });
  };

  if (update.state === 'idle' || update.state === 'checking') return null;

  // The strip comes with its text: until the banner's script is in, nothing
  // is drawn, never an empty strip that fills in later.
  return (
    <LoadGuard>
      <Suspense fallback={null}>
        <BannerStrip state={update.state}>
          <BannerContent update={update} installed={installed} onDownload={download} onRestart={restart} />
        </BannerStrip>
      </Suspense>
    </LoadGuard>
  );
}
