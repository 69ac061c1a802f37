import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from '../fake/native';
import { emit, installFake, renderPage, settle } from '../test/helpers';
import { act } from '@testing-library/react';
import { repairClient } from '../repair';
import { LAUNCH_BOUND_MS, PlayPanel, STALL_MS, STARTED_HOLD_MS, STORE_BOUND_MS } from './PlayPanel';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const progress = (received: number, total: number, speed = 0) => ({ received, total, speed });
const complete = (success: boolean, files_downloaded: number, errors: string[] = []) => ({ success, errors, files_downloaded });

async function mount(fake: FakeNative) {
  renderPage(<PlayPanel />);
  await settle();
  return fake;
}

const play = () => screen.getByRole('button', { name: 'Play' });
const label = () => screen.getByTestId('progress-label').textContent;
const status = () => screen.getByTestId('status-line');
const shimmering = () => screen.queryByTestId('progress-shimmer') !== null;
const PENDING = 'A new update has been downloaded. Close the game to finish the update.';
const WARNING = 'The game is still running! You must close it before the update can be applied.';

describe('play panel states', () => {
  it('subscribes before it starts the download, so an immediate answer is not lost', async () => {
    const fake = installFake();
    fake.on('start_download', () => {
      fake.emit('download-progress', progress(0, 0));
      return null;
    });
    await mount(fake);
    expect(fake.callsOf('start_download')).toHaveLength(1);
    expect(label()).toBe('100.0%');
    expect(play()).not.toHaveAttribute('aria-disabled');
  });

  it('shows checking, then downloading with the rate in the status line, then complete', async () => {
    const fake = await mount(installFake());
    expect(play()).toHaveAttribute('aria-disabled', 'true');
    expect(status()).toHaveTextContent('Checking files…');
    expect(screen.getByTestId('progress-scan')).toBeInTheDocument();

    await emit(fake, 'download-progress', progress(573, 1000, 1536));
    expect(label()).toBe('57.3%');
    expect(status()).toHaveTextContent('1.5 KB/s');
    expect(screen.queryByTestId('progress-scan')).toBeNull();
    expect(shimmering()).toBe(true);
    expect(play()).toHaveAttribute('aria-disabled', 'true');

    // Every byte in, extraction still running: the fill is full, and so is its label.
    await emit(fake, 'download-progress', progress(1000, 1000, 1536));
    expect(label()).toBe('100.0%');
    expect(status()).toHaveTextContent('Installing files…');
    expect(shimmering()).toBe(false);

    await emit(fake, 'download-complete', complete(true, 12));
    expect(label()).toBe('100.0%');
    expect(status()).toHaveTextContent('Update installed');
    expect(play()).not.toHaveAttribute('aria-disabled');
  });

  it('stops shimmering when bytes stop arriving, and starts again with the next progress event', async () => {
    const fake = await mount(installFake());
    await emit(fake, 'download-progress', progress(10, 100, 4096));
    expect(shimmering()).toBe(true);
    // The label pulses exactly while the fill shimmers.
    expect(screen.getByTestId('progress-label')).toHaveAttribute('data-active');
    await settle(STALL_MS + 600);
    expect(shimmering()).toBe(false);
    expect(screen.getByTestId('progress-label')).not.toHaveAttribute('data-active');
    expect(label()).toBe('10.0%');
    await emit(fake, 'download-progress', progress(20, 100, 4096));
    expect(shimmering()).toBe(true);
  });

  it.each([
    [complete(true, 0)],
    [complete(true, 5)],
  ])('enables Play on a successful completion %j', async (payload) => {
    const fake = await mount(installFake());
    await emit(fake, 'download-complete', payload);
    expect(play()).not.toHaveAttribute('aria-disabled');
  });

  it('keeps the bar on failure, says why, adds Retry, and Retry starts over from checking', async () => {
    const fake = await mount(installFake());
    await emit(fake, 'download-progress', progress(30, 100, 2048));
    const failure = 'Attempt 4: Extraction failed: Failed to create dir: No space left on device (os error 28)';
    await emit(fake, 'download-complete', complete(false, 0, [failure]));
    expect(label()).toBe('30.0%');
    expect(play()).toHaveAttribute('aria-disabled', 'true');
    expect(shimmering()).toBe(false);
    expect(status()).toHaveTextContent('Not enough disk space for the game files');
    expect(status()).toHaveAttribute('data-tone', 'error');
    // The full text is the status line's description: on hover and on keyboard focus.
    expect(status()).toHaveAttribute('tabindex', '0');
    expect(status()).toHaveAccessibleDescription(failure);

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(fake.callsOf('start_download')).toHaveLength(2);
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(status()).toHaveTextContent('Checking files…');
    expect(status()).not.toHaveAttribute('tabindex');
    expect(label()).toBe('30.0%');
  });

  it('a failed start_download ends in error with Retry and its reason', async () => {
    const fake = installFake();
    fake.on('start_download', () => Promise.reject('Failed to fetch manifest: Could not resolve host: cdn.quarnel.test'));
    await mount(fake);
    expect(screen.getByRole('button', { name: 'Retry' })).toBeInTheDocument();
    expect(status()).toHaveTextContent('The server cannot be reached');
  });

  it('clamps the bar label above 100 and below 0', async () => {
    const fake = await mount(installFake());
    await emit(fake, 'download-progress', progress(150, 100));
    expect(label()).toBe('100.0%'); // a full fill reads full, finished or not
    expect(screen.getByTestId('progress-fill')).toHaveAttribute('data-active', 'false');
    await emit(fake, 'download-progress', progress(-5, 100));
    expect(label()).toBe('0.0%');
  });
});

describe('staged updates', () => {
  it('offers Apply Update with the pending notice', async () => {
    const fake = await mount(installFake());
    await emit(fake, 'update-staged');
    expect(screen.getByText(PENDING)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Play' })).toBeNull();
    expect(label()).toBe('100.0%');
  });

  it('"still running" turns the warning on; a repeated update-staged keeps it; leaving pending clears it', async () => {
    const fake = installFake();
    fake.on('apply_update', () => Promise.reject('Cannot apply update: the game client is still running'));
    await mount(fake);
    await emit(fake, 'update-staged');

    fireEvent.click(screen.getByRole('button', { name: 'Apply Update' }));
    await settle();
    expect(screen.getByText(WARNING)).toBeInTheDocument();
    expect(screen.queryByText(PENDING)).toBeNull();

    await emit(fake, 'update-staged');
    expect(screen.getByText(WARNING)).toBeInTheDocument();

    fake.on('apply_update', () => null);
    fireEvent.click(screen.getByRole('button', { name: 'Apply Update' }));
    await settle();
    expect(screen.getByText('Applying update...', { selector: '.notice-text' })).toBeInTheDocument();
    await emit(fake, 'download-complete', complete(true, 40));
    expect(screen.queryByText(WARNING)).toBeNull();
    expect(play()).not.toHaveAttribute('aria-disabled');
  });

  it('any other apply failure ends in error', async () => {
    const fake = installFake();
    fake.on('apply_update', () => Promise.reject('No staged update'));
    await mount(fake);
    await emit(fake, 'update-staged');
    fireEvent.click(screen.getByRole('button', { name: 'Apply Update' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Retry' })).toBeInTheDocument();
    expect(screen.queryByText(WARNING)).toBeNull();
  });

  it('progress while applying moves the bar and keeps the applying notice', async () => {
    const fake = installFake().hold('apply_update');
    await mount(fake);
    await emit(fake, 'update-staged');
    fireEvent.click(screen.getByRole('button', { name: 'Apply Update' }));
    await settle();
    await emit(fake, 'download-progress', progress(1, 4));
    expect(screen.getByText('Applying update...', { selector: '.notice-text' })).toBeInTheDocument();
    expect(label()).toBe('25.0%');
    // One wording for the step, in the notice and the status line.
    expect(status()).toHaveTextContent('Applying update...');
    expect(shimmering()).toBe(true);
    expect(play()).toHaveAttribute('aria-disabled', 'true');
  });
});

describe('launch', () => {
  const ready = async (fake: FakeNative) => {
    await mount(fake);
    await emit(fake, 'download-complete', complete(true, 0));
  };

  it('starts the client chosen by the graphics engine and closes the window 2 s later', async () => {
    const fake = installFake({ graphicsEngine: 2 });
    await ready(fake);
    fireEvent.click(play());
    await settle();
    expect(fake.callsOf('start_game').map((c) => c.args)).toEqual([{ clientName: 'Quarnel OpenGL' }]);
    await settle(1900);
    expect(fake.windowClosed).toBe(false);
    await settle(200);
    expect(fake.windowClosed).toBe(true);
  });

  it('two quick clicks start the game once; Play stays off until start_game answers and a while after', async () => {
    const fake = installFake({ settings: { closeOnLaunch: false } }).hold('start_game');
    await ready(fake);
    fireEvent.click(play());
    fireEvent.click(play());
    await settle();
    expect(fake.callsOf('start_game')).toHaveLength(1);
    expect(play()).toHaveAttribute('aria-disabled', 'true');
    expect(status()).toHaveTextContent('Starting…');

    fake.release('start_game');
    await settle();
    expect(status()).toHaveTextContent('Game started');
    fireEvent.click(play());
    await settle(STARTED_HOLD_MS - 100);
    expect(play()).toHaveAttribute('aria-disabled', 'true');
    expect(fake.callsOf('start_game')).toHaveLength(1);

    await settle(200);
    expect(play()).not.toHaveAttribute('aria-disabled');
    expect(status()).toHaveTextContent('Up to date');
  });

  it('a failed start enables Play again at once', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = installFake().hold('start_game');
    await ready(fake);
    fireEvent.click(play());
    await settle();
    expect(play()).toHaveAttribute('aria-disabled', 'true');
    fake.release('start_game', { error: 'Client executable not found: /x/quarn' });
    await settle();
    expect(play()).not.toHaveAttribute('aria-disabled');
    // Said in plain words, the native text on hover and focus.
    expect(status()).toHaveTextContent('The game program is missing; Repair the game files in Settings');
    expect(status()).toHaveAttribute('data-tone', 'error');
    expect(status()).toHaveAccessibleDescription('Client executable not found: /x/quarn');
  });

  it('leaves the window open with close-on-launch off', async () => {
    const fake = installFake({ settings: { closeOnLaunch: false } });
    await ready(fake);
    fireEvent.click(play());
    await settle(5000);
    expect(fake.callsOf('start_game')).toHaveLength(1);
    expect(fake.windowClosed).toBe(false);
  });

  it.each([
    ['PENDING_UPDATE: an update is waiting', 'warn', ['Game launch blocked: pending update']],
    ['Executable not found', 'error', ['Failed to start game:', 'Executable not found']],
  ] as const)('logs a failed start (%s) and changes nothing on screen', async (message, level, logged) => {
    const log = vi.spyOn(console, level).mockImplementation(() => {});
    const fake = installFake();
    fake.on('start_game', () => Promise.reject(message));
    await ready(fake);
    fireEvent.click(play());
    await settle(3000);
    expect(log).toHaveBeenCalledWith(...logged);
    expect(fake.windowClosed).toBe(false);
    expect(play()).not.toHaveAttribute('aria-disabled');
  });

  it('keeps the window open and logs when the setting cannot be read after a start', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = installFake();
    fake.on('store.get', () => Promise.reject('store unavailable'));
    await ready(fake);
    log.mockClear();
    fireEvent.click(play());
    await settle(3000);
    expect(fake.callsOf('start_game')).toHaveLength(1);
    expect(log).toHaveBeenCalledWith('Failed to start game:', 'store unavailable');
    expect(fake.windowClosed).toBe(false);
  });

  it.each([
    ['an empty client table', { CLIENTS: {} }],
    ['no client table at all', { CLIENTS: undefined }],
  ])('with %s, Play stays off and says why', async (_, config) => {
    const fake = installFake({ config });
    if (config.CLIENTS === undefined) delete fake.config.CLIENTS;
    await ready(fake);
    expect(play()).toHaveAttribute('aria-disabled', 'true');
    expect(status()).toHaveTextContent('No game client is set up for this system');
    expect(play()).toHaveAccessibleDescription('No game client is set up for this system');
    fireEvent.click(play());
    await settle();
    expect(fake.callsOf('start_game')).toHaveLength(0);
  });
});

describe('auto-play', () => {
  it('starts the game once, at the first ready moment of the run', async () => {
    const fake = installFake({ settings: { autoPlay: true, closeOnLaunch: false } });
    await mount(fake);
    await emit(fake, 'download-progress', progress(0, 0));
    await emit(fake, 'download-complete', complete(true, 0));
    expect(fake.callsOf('start_game')).toHaveLength(1);

    // A repair later in the run reaches "complete" again: no second start.
    await emit(fake, 'download-progress', progress(1, 2));
    await emit(fake, 'download-complete', complete(true, 9));
    expect(fake.callsOf('start_game')).toHaveLength(1);
  });

  it('does nothing when the setting is off, and a setting switched on later does not trigger it', async () => {
    const fake = installFake();
    await mount(fake);
    await emit(fake, 'download-complete', complete(true, 0));
    expect(fake.storeLoaded).toBe(true); // the setting was read at that moment
    fake.settings.set('autoPlay', true);
    await emit(fake, 'download-progress', progress(1, 2));
    await emit(fake, 'download-complete', complete(true, 3));
    expect(fake.callsOf('start_game')).toHaveLength(0);
  });

  it.each([
    ['the choice finishes first', ['get_config', 'store.get']],
    ['the setting is read first', ['store.get', 'get_config']],
  ])('waits for a client choice still running when the files are ready (%s)', async (_, order) => {
    const fake = installFake({ settings: { autoPlay: true } }).hold('get_config');
    await mount(fake);
    fake.hold('store.get');
    await emit(fake, 'download-complete', complete(true, 0));
    const outcomes: Record<string, { ok: unknown }> = { get_config: { ok: { 'Quarnel DirectX': 'dx' } }, 'store.get': { ok: true } };
    expect(fake.release(order[0], outcomes[order[0]])).toBe(true);
    await settle();
    expect(fake.callsOf('start_game')).toHaveLength(0);
    expect(fake.release(order[1], outcomes[order[1]])).toBe(true);
    await settle();
    expect(fake.callsOf('start_game').map((c) => c.args)).toEqual([{ clientName: 'Quarnel DirectX' }]);
  });
});

describe('start bounds', () => {
  const ready = async (fake: FakeNative) => {
    await mount(fake);
    await emit(fake, 'download-complete', complete(true, 0));
  };

  it('a start that never answers gives way: Play comes back and the line says so', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = installFake().hold('start_game');
    await ready(fake);
    fireEvent.click(play());
    await settle(LAUNCH_BOUND_MS - 100);
    expect(status()).toHaveTextContent('Starting…');
    expect(play()).toHaveAttribute('aria-disabled', 'true');
    await settle(200);
    expect(status()).toHaveTextContent('The game did not start');
    expect(status()).toHaveAttribute('data-tone', 'error');
    expect(play()).not.toHaveAttribute('aria-disabled');

    // The answer comes after all: the game did start, and the line follows it.
    fake.release('start_game', { ok: null });
    await settle();
    expect(status()).toHaveTextContent('Game started');
  });

  it('an answer to an older start does not overwrite a newer one', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = installFake({ settings: { closeOnLaunch: false } }).hold('start_game');
    await ready(fake);
    fireEvent.click(play());
    await settle(LAUNCH_BOUND_MS + 100);
    fireEvent.click(play());
    await settle();
    expect(fake.heldCalls('start_game')).toBe(2);
    fake.release('start_game', { error: 'Client executable not found: /x' }); // the first start's late failure
    await settle();
    expect(status()).toHaveTextContent('Starting…');
    fake.release('start_game', { ok: null });
    await settle();
    expect(status()).toHaveTextContent('Game started');
  });

  it('a settings store that never answers after a start keeps Play off only for the usual while', async () => {
    const fake = installFake();
    await ready(fake);
    fake.hold('store.load');
    fireEvent.click(play());
    await settle();
    expect(status()).toHaveTextContent('Game started');
    await settle(STARTED_HOLD_MS + 100);
    expect(play()).not.toHaveAttribute('aria-disabled');
    expect(fake.windowClosed).toBe(false);
  });
});

describe('pause and resume', () => {
  const toggle = (name: 'Pause' | 'Resume') => screen.getByRole('button', { name });

  it('a quick second press on the toggle resumes instead of pausing twice', async () => {
    const fake = installFake().hold('start_download').hold('pause_download');
    await mount(fake);
    await emit(fake, 'download-progress', { received: 124 * 1048576, total: 370 * 1048576, speed: 1048576 });
    expect(status()).toHaveTextContent('124 MB of 370 MB · 1 MB/s · about 4 min left');

    fireEvent.click(toggle('Pause'));
    fireEvent.click(screen.getByRole('button', { name: 'Resume' })); // the same button, now Resume
    await settle();
    expect(fake.callsOf('pause_download')).toHaveLength(1);
    expect(fake.callsOf('start_download')).toHaveLength(2);
  });

  it('shows the pause, survives the cancelled call, and Resume starts the download again', async () => {
    const fake = installFake().hold('start_download');
    await mount(fake);
    await emit(fake, 'download-progress', { received: 25, total: 100, speed: 5 });
    const button = toggle('Pause');
    button.focus();
    fireEvent.click(button);
    await settle();
    expect(fake.callsOf('pause_download')).toHaveLength(1);
    expect(fake.settings.get('pausedDownload')).toEqual({ received: 25, total: 100 });
    // The paused run's call ends with a cancellation: still paused, no Retry.
    fake.release('start_download', { error: 'Operation cancelled' });
    await settle();
    expect(status()).toHaveTextContent('Paused · 25 B of 100 B');
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(label()).toBe('25.0%');
    // The same control, so the keyboard focus is still on it.
    expect(document.activeElement).toBe(toggle('Resume'));

    fireEvent.click(toggle('Resume'));
    await settle();
    expect(fake.callsOf('start_download')).toHaveLength(2);
    expect(fake.settings.has('pausedDownload')).toBe(false);
    expect(status()).toHaveTextContent('Checking files…');
    await emit(fake, 'download-progress', { received: 60, total: 100, speed: 5 });
    expect(label()).toBe('60.0%');
    expect(document.activeElement).toBe(toggle('Pause'));
  });

  it('a download left paused stays paused after a restart until Resume', async () => {
    const fake = installFake({ settings: { pausedDownload: { received: 50, total: 200 } } });
    await mount(fake);
    expect(fake.callsOf('start_download')).toHaveLength(0);
    expect(status()).toHaveTextContent('Paused · 50 B of 200 B');
    expect(label()).toBe('25.0%');
    fireEvent.click(toggle('Resume'));
    await settle();
    expect(fake.callsOf('start_download')).toHaveLength(1);
  });

  it('a store that does not answer at start does not hold the download back', async () => {
    const fake = installFake().hold('store.load');
    renderPage(<PlayPanel />);
    await settle(STORE_BOUND_MS - 100);
    expect(fake.callsOf('start_download')).toHaveLength(0);
    await settle(200);
    expect(fake.callsOf('start_download')).toHaveLength(1);
  });
});

describe('repair and limit', () => {
  it('a repair shows checking at once and its failure in the status line', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = installFake().hold('repair_client');
    await mount(fake);
    await emit(fake, 'download-complete', complete(true, 0));
    act(() => repairClient());
    await settle();
    expect(status()).toHaveTextContent('Checking files…');
    const text = 'The game client is currently running. Please close it before repairing.';
    fake.release('repair_client', { error: text });
    await settle();
    expect(status()).toHaveTextContent('Close the game before repairing');
    expect(status()).toHaveAccessibleDescription(text);
    expect(screen.getByRole('button', { name: 'Retry' })).toBeInTheDocument();
  });

  it.each([
    ['a stored limit is applied at start', { downloadLimit: 524288 }, [{ bytesPerSecond: 524288 }]],
    ['no limit stored: nothing to apply', {}, []],
    ['a nonsense value is no limit', { downloadLimit: 'fast' }, []],
  ])('%s', async (_, settings, calls) => {
    const fake = installFake({ settings });
    await mount(fake);
    expect(fake.callsOf('set_download_limit').map((c) => c.args)).toEqual(calls);
  });
});

describe('focus stays with the player', () => {
  it('on Play after a start (Space)', async () => {
    const fake = installFake({ settings: { closeOnLaunch: false } }).hold('start_game');
    await mount(fake);
    await emit(fake, 'download-complete', complete(true, 0));
    play().focus();
    fireEvent.click(play());
    await settle();
    expect(play()).toHaveAttribute('aria-disabled', 'true');
    expect(document.activeElement).toBe(play());
  });

  it('on the main button after Retry (Enter) takes Retry away', async () => {
    const fake = await mount(installFake());
    await emit(fake, 'download-complete', complete(false, 0, ['x']));
    const retry = screen.getByRole('button', { name: 'Retry' });
    retry.focus();
    fireEvent.click(retry);
    await settle();
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(document.activeElement).toBe(play());
  });

  it('is not pulled back after the player left the panel for nothing in particular', async () => {
    const fake = await mount(installFake());
    await emit(fake, 'download-complete', complete(false, 0, ['x']));
    const retry = screen.getByRole('button', { name: 'Retry' });
    retry.focus();
    retry.blur(); // a click on empty page space
    await settle();
    fireEvent.click(retry);
    await settle();
    expect(document.activeElement).toBe(document.body);
  });

  it('is not taken from elsewhere on the page', async () => {
    const outside = document.createElement('button');
    document.body.append(outside);
    const fake = await mount(installFake());
    await emit(fake, 'download-complete', complete(false, 0, ['x']));
    outside.focus();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });
});
