import { describe, expect, it } from 'vitest';
import type { DownloadEvent } from '../bridge';
import {
  createProgressReceiver,
  initialLauncherUpdateState,
  launcherUpdateReducer,
  type LauncherUpdateAction,
  type LauncherUpdateState,
} from './launcherUpdateState';

const run = (...actions: LauncherUpdateAction[]) => actions.reduce(launcherUpdateReducer, initialLauncherUpdateState);
const found = (version = '1.4.0'): LauncherUpdateAction => ({ type: 'check-found', version });

describe('banner state table', () => {
  it.each([
    ['starts checking', [], 'checking'],
    ['update found', [found()], 'available'],
    ['no update', [{ type: 'check-none' }], 'idle'],
    ['check failed', [{ type: 'check-failed' }], 'idle'],
    ['10 s passed', [{ type: 'check-timeout' }], 'idle'],
    ['found after the timer (15 s)', [{ type: 'check-timeout' }, found()], 'available'],
    ['timer after the answer changes nothing', [found(), { type: 'check-timeout' }], 'available'],
    ['download pressed', [found(), { type: 'download-started' }], 'downloading'],
    ['finished', [found(), { type: 'download-started' }, { type: 'download-finished' }], 'ready'],
    ['failed while downloading', [found(), { type: 'download-started' }, { type: 'download-failed', error: 'e' }], 'error'],
    [
      'failed after finished (signature)',
      [found(), { type: 'download-started' }, { type: 'download-finished' }, { type: 'download-failed', error: 'bad signature' }],
      'error',
    ],
    [
      'error is final',
      [found(), { type: 'download-started' }, { type: 'download-failed', error: 'e' }, found('2.0.0'), { type: 'download-started' }, { type: 'download-finished' }],
      'error',
    ],
    ['download needs an available update', [{ type: 'download-started' }], 'checking'],
  ] as [string, LauncherUpdateAction[], LauncherUpdateState['state']][])('%s', (_name, actions, state) => {
    expect(run(...actions).state).toBe(state);
  });

  it('keeps the version, resets progress and stores the failure text unshown', () => {
    expect(run(found('1.4.0'))).toEqual({ state: 'available', version: '1.4.0', progress: 0, error: '' });
    const failed = run(found(), { type: 'download-started' }, { type: 'download-progress', progress: 40 }, { type: 'download-failed', error: 'Signature mismatch' });
    expect(failed).toMatchObject({ state: 'error', progress: 40, error: 'Signature mismatch' });
  });

  it.each([
    ['1.4.0', '1.4.0'],
    ['v1.4.0', '1.4.0'],
  ])('version %s is kept as %s so the banner writes exactly one v', (given, kept) => {
    expect(run(found(given)).version).toBe(kept);
  });
});

describe('download progress receiver', () => {
  const feed = (messages: DownloadEvent[]) => {
    const actions: LauncherUpdateAction[] = [];
    const receive = createProgressReceiver((a) => actions.push(a));
    messages.forEach(receive);
    return actions;
  };
  const chunk = (n: number): DownloadEvent => ({ event: 'Progress', data: { chunkLength: n } });

  it('counts chunks against the content length and rounds the percent', () => {
    const actions = feed([{ event: 'Started', data: { contentLength: 3000 } }, chunk(1000), chunk(1000), chunk(1000), { event: 'Finished' }]);
    expect(actions).toEqual([
      { type: 'download-progress', progress: 33 },
      { type: 'download-progress', progress: 67 },
      { type: 'download-progress', progress: 100 },
      { type: 'download-finished' },
    ]);
  });

  it.each([null, 0])('without a content length (%s) reports no percent until finished', (contentLength) => {
    const actions = feed([{ event: 'Started', data: { contentLength } }, chunk(5000), { event: 'Finished' }]);
    expect(actions).toEqual([{ type: 'download-finished' }]);
  });

  it('each download counts from zero', () => {
    const first: LauncherUpdateAction[] = [];
    const a = createProgressReceiver((x) => first.push(x));
    a({ event: 'Started', data: { contentLength: 100 } });
    a(chunk(90));
    const second = feed([{ event: 'Started', data: { contentLength: 100 } }, chunk(10)]);
    expect(second).toEqual([{ type: 'download-progress', progress: 10 }]);
  });
});
