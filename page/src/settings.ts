// The two user preferences. Defaults live here, at the place of use: the
// store is opened without defaults, so a fresh file holds only changed keys.
import { store } from './bridge';

export type SettingKey = 'autoPlay' | 'closeOnLaunch';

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

export async function readSettings(): Promise<{ autoPlay: boolean; closeOnLaunch: boolean }> {
  await store.load();
  const [autoPlay, closeOnLaunch] = await Promise.all([store.get('autoPlay'), store.get('closeOnLaunch')]);
  return { autoPlay: autoPlayValue(autoPlay), closeOnLaunch: closeOnLaunchValue(closeOnLaunch) };
}

export async function writeSetting(key: SettingKey, value: boolean): Promise<void> {
  await store.load();
  await store.set(key, value);
}
