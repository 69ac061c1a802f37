import { describe, expect, it } from 'vitest';
import {
  barValue,
  downloadReducer,
  hasPendingUpdate,
  initialDownloadState,
  isReady,
  nextWarning,
  type DownloadAction,
  type DownloadState,
} from './downloadState';

const at = (over: Partial<DownloadState>): DownloadState => ({ ...initialDownloadState, ...over });
const run = (start: DownloadState, ...actions: DownloadAction[]) => actions.reduce(downloadReducer, start);

const progress = (received: number, total: number, speed: number | null = 1000): DownloadAction => ({
  type: 'download-progress',
  payload: { received, total, speed },
});
const complete = (success: boolean, files_downloaded: number, errors: string[] = []): DownloadAction => ({
  type: 'download-complete',
  payload: { success, errors, files_downloaded },
});

describe('event rules', () => {
  // Every row starts from a state holding values the rule must keep or replace.
  const before = at({ state: 'checking', overallProgress: 42, speed: 777, errors: ['old'] });

  it.each([
    ['progress, total 0', progress(0, 0, 0), { state: 'up-to-date', overallProgress: 100, speed: 777, errors: ['old'] }],
    ['progress, total > 0', progress(50, 200, 1536), { state: 'downloading', overallProgress: 25, speed: 1536, errors: ['old'] }],
    ['complete, success, 0 files', complete(true, 0), { state: 'up-to-date', overallProgress: 100, speed: 0, errors: [] }],
    ['complete, success, 12 files', complete(true, 12), { state: 'complete', overallProgress: 100, speed: 0, errors: [] }],
    ['complete, failure', complete(false, 0, ['Attempt 4: boom']), { state: 'error', overallProgress: 42, speed: 0, errors: ['Attempt 4: boom'] }],
    ['update-staged', { type: 'update-staged' } as DownloadAction, { state: 'pending_update', overallProgress: 100, speed: 0, errors: [] }],
  ])('%s', (_name, action, expected) => {
    expect(downloadReducer(before, action)).toMatchObject(expected);
  });

  it('progress keeps the byte counts and whether only changes are fetched', () => {
    const s = downloadReducer(before, { type: 'download-progress', payload: { received: 5, total: 20, speed: 1, changes: true } });
    expect(s).toMatchObject({ received: 5, total: 20, changes: true });
    expect(downloadReducer(s, progress(6, 20)).changes).toBe(false);
  });

  it('keeps applying while progress arrives, and moves the bar', () => {
    const s = run(at({ state: 'applying', overallProgress: 10 }), progress(300, 400, 99));
    expect(s).toMatchObject({ state: 'applying', overallProgress: 75, speed: 99 });
  });

  it('turns a non-finite rate (sent as null) into 0', () => {
    expect(downloadReducer(before, progress(1, 2, null)).speed).toBe(0);
  });
});

describe('actions', () => {
  it('start download clears errors and keeps the bar where it was', () => {
    const failed = run(initialDownloadState, progress(30, 100), complete(false, 0, ['x']));
    const s = downloadReducer(failed, { type: 'start-download' });
    expect(s).toMatchObject({ state: 'checking', overallProgress: 30, errors: [] });
  });

  it.each([
    ['start_download failure', { type: 'start-download-failed', message: 'Failed to fetch manifest' }, 'error'],
    ['apply_update, game still running', { type: 'apply-update-failed', message: 'Game client is still running' }, 'pending_update'],
    ['apply_update, other failure', { type: 'apply-update-failed', message: 'No staged update' }, 'error'],
    ['apply_update, wrong case is not a match', { type: 'apply-update-failed', message: 'Still Running' }, 'error'],
  ] as [string, DownloadAction, string][])('%s', (_name, action, state) => {
    const s = run(at({ state: 'applying', overallProgress: 100 }), action);
    expect(s.state).toBe(state);
    expect(s.errors).toEqual([(action as { message: string }).message]);
  });

  it('apply update sets applying and clears the errors of the refusal before', () => {
    const s = run(at({ state: 'pending_update', errors: ['still running'] }), { type: 'apply-update' });
    expect(s).toMatchObject({ state: 'applying', errors: [] });
  });

  it('a late start_download failure after a successful completion wins', () => {
    const s = run(initialDownloadState, { type: 'start-download' }, complete(true, 3), {
      type: 'start-download-failed',
      message: 'late',
    });
    expect(s).toMatchObject({ state: 'error', overallProgress: 100, errors: ['late'] });
  });
});

describe('pause, resume and repair', () => {
  const downloading = run(initialDownloadState, { type: 'start-download' }, progress(40, 100, 5000));

  it.each<[string, DownloadState, DownloadAction[], Partial<DownloadState>]>([
    ['pause keeps the bytes and drops the rate', downloading, [{ type: 'pause' }], { state: 'paused', overallProgress: 40, received: 40, speed: 0 }],
    // The pause ends the running start_download call with a cancellation.
    ['the cancelled call does not turn a pause into a failure', downloading, [{ type: 'pause' }, { type: 'start-download-failed', message: 'Operation cancelled' }], { state: 'paused', errors: [] }],
    ['a report in flight moves the bar but keeps the pause', downloading, [{ type: 'pause' }, progress(50, 100, 9000)], { state: 'paused', overallProgress: 50, speed: 0 }],
    ['resume checks again from where the bar was', downloading, [{ type: 'pause' }, { type: 'resume' }], { state: 'checking', overallProgress: 40, errors: [] }],
    ['after resume progress moves it on', downloading, [{ type: 'pause' }, { type: 'resume' }, progress(60, 100)], { state: 'downloading', overallProgress: 60 }],
    ['a pause kept across a restart', initialDownloadState, [{ type: 'restore-paused', received: 25, total: 200 }], { state: 'paused', overallProgress: 12.5, received: 25, total: 200 }],
    ['a kept pause with nonsense sizes keeps the bar', at({ overallProgress: 3 }), [{ type: 'restore-paused', received: 300, total: 200 }], { state: 'paused', overallProgress: 3, received: 0, total: 0 }],
    ['repair shows checking at once', at({ state: 'up-to-date', overallProgress: 100, errors: ['x'] }), [{ type: 'repair' }], { state: 'checking', errors: [] }],
    ['a failed repair is an error with its text', at({ state: 'checking' }), [{ type: 'repair-failed', message: 'The game client is currently running. Please close it before repairing.' }], { state: 'error', errors: ['The game client is currently running. Please close it before repairing.'] }],
  ])('%s', (_name, start, actions, expected) => {
    expect(run(start, ...actions)).toMatchObject(expected);
  });
});

describe('derived values', () => {
  it.each([
    ['idle', false, false],
    ['checking', false, false],
    ['downloading', false, false],
    ['up-to-date', true, false],
    ['complete', true, false],
    ['error', false, false],
    ['pending_update', false, true],
    ['applying', false, false],
    ['paused', false, false],
  ] as const)('%s: ready %s, pending %s', (state, ready, pending) => {
    expect(isReady(at({ state }))).toBe(ready);
    expect(hasPendingUpdate(at({ state }))).toBe(pending);
  });

  it.each([
    [-5, 0],
    [0, 0],
    [57.3, 57.3],
    [100, 100],
    [140, 100],
    [Number.NaN, 0],
  ])('bar value of %s is %s', (progress, shown) => {
    expect(barValue(progress)).toBe(shown);
  });
});

describe('game-running warning', () => {
  it.each([
    // current, pending, errors, next
    [false, true, ['still running'], true],
    [true, true, [], true], // update-staged again: errors emptied, warning stays
    [false, true, [], false],
    [true, false, [], false],
    [true, false, ['boom'], false],
  ] as [boolean, boolean, string[], boolean][])('from %s with pending %s and errors %j gives %s', (current, pending, errors, next) => {
    expect(nextWarning(current, pending, errors)).toBe(next);
  });
});
