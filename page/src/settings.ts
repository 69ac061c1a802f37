// The two user preferences. Defaults live here, at the place of use: the
// store is opened without defaults, so a fresh file holds only changed keys.
import { store } from './bridge';

export type SettingKey = 'autoPlay' | 'closeOnLaunch';

/** Download limit steps in bytes per second; 0 is off. */
export const DOWNLOAD_LIMITS = [0, 256 * 1024, 512 * 1024, 1024 * 1024, 2 * 1024 * 1024, 5 * 1024 * 1024, 10 * 1024 * 1024];

export const autoPlayValue = (stored: unknown): boolean => stored === true;
export const closeOnLaunchValue = (stored: unknown): boolean => (stored === undefined || stored === null ? true : stored === true);

async function read(key: SettingKey): Promise<unknown> {
  await store.load();
  return store.get(key);
}

export async function readAutoPlay(): Promise<boolean> {
  return autoPlayValue(await read('autoPlay'));
}

export async function readCloseOnLaunch(): Promise<boolean> {
  return closeOnLaunchValue(await read('closeOnLaunch'));
}

export async function readSettings(): Promise<{ autoPlay: boolean; closeOnLaunch: boolean; downloadLimit: number }> {
  await store.load();
  const [autoPlay, closeOnLaunch, downloadLimit] = await Promise.all([
    store.get('autoPlay'),
    store.get('closeOnLaunch'),
    store.get('downloadLimit'),
  ]);
  return {
    autoPlay: autoPlayValue(autoPlay),
    closeOnLaunch: closeOnLaunchValue(closeOnLaunch),
    downloadLimit: downloadLimitValue(downloadLimit),
  };
}

export async function writeSetting(key: SettingKey, value: boolean): Promise<void> {
  await store.load();
  await store.set(key, value);
}

/** A stored limit: a positive whole number of bytes per second, else off (0). */
export const downloadLimitValue = (stored: unknown): number =>
  typeof stored === 'number' && Number.isSafeInteger(stored) && stored > 0 ? stored : 0;

export async function readDownloadLimit(): Promise<number> {
  await store.load();
  return downloadLimitValue(await store.get('downloadLimit'));
}

/** Off removes the key, so a file of defaults keeps its exact form. */
export async function writeDownloadLimit(bytesPerSecond: number): Promise<void> {
  await store.load();
  if (bytesPerSecond > 0) await store.set('downloadLimit', bytesPerSecond);
  else await store.delete('downloadLimit');
}

export interface PausedDownload {
  received: number;
  total: number;
}

/** Where a paused download stood, kept so a restart shows it paused instead of carrying on. */
export function pausedValue(stored: unknown): PausedDownload | undefined {
  if (stored === null || typeof stored !== 'object') return undefined;
  const { received, total } = stored as Record<string, unknown>;
  if (typeof received !== 'number' || typeof total !== 'number') return undefined;
  return { received, total };
}

export async function readPausedDownload(): Promise<PausedDownload | undefined> {
  await store.load();
  return pausedValue(await store.get('pausedDownload'));
}

export async function writePausedDownload(paused: PausedDownload | undefined): Promise<void> {
  await store.load();
  if (paused) await store.set('pausedDownload', { received: paused.received, total: paused.total });
  else await store.delete('pausedDownload');
}
