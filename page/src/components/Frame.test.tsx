import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFake, renderPage, settle, stubNews } from '../test/helpers';
import { Frame } from './Frame';

// The component loads this part on demand; loaded once here, it answers at
// once under fake timers.
beforeAll(async () => {
  await import('./SettingsDialog');
});
beforeEach(() => {
  vi.useFakeTimers();
  stubNews(async () => ({ ok: true, json: async () => [] }));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('frame and title bar', () => {
  it('drags from empty title-bar space only, showing "grabbing" while the drag runs', async () => {
    const fake = installFake().hold('window.start_dragging');
    renderPage(<Frame />);
    await settle();
    const bar = screen.getByTestId('title-bar');

    fireEvent.mouseDown(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.mouseDown(screen.getByRole('button', { name: 'Close' }).querySelector('svg')!);
    expect(fake.callsOf('window.start_dragging')).toHaveLength(0);

    fireEvent.mouseDown(bar);
    await settle();
    expect(fake.callsOf('window.start_dragging')).toHaveLength(1);
    expect(getComputedStyle(bar).cursor).toBe('grabbing');
    fake.release('window.start_dragging', { error: 'drag refused' });
    await settle();
    expect(getComputedStyle(bar).cursor).toBe('default');
  });

  it('close asks the shell to close the window; settings opens the dialog', async () => {
    const fake = installFake();
    renderPage(<Frame />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await settle();
    expect(fake.windowClosed).toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await settle(300);
    // Named by its heading alone, not by the heading and the close control.
    expect(screen.getByRole('dialog')).toHaveAccessibleName('Settings');
  });

  it('describes the icon buttons with their hints', async () => {
    installFake();
    renderPage(<Frame />);
    await settle();
    expect(screen.getByRole('button', { name: 'Settings' })).toHaveAccessibleDescription('Settings');
    expect(screen.getByRole('button', { name: 'Close' })).toHaveAccessibleDescription('Close');
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await settle(300);
    expect(screen.getByRole('button', { name: 'Close settings' })).toHaveAccessibleDescription('Close');
  });

  it('keeps the panels (and their one-time work) when the dialog opens and closes', async () => {
    const fake = installFake();
    renderPage(<Frame />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await settle(300);
    fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
    await settle(300);
    expect(fake.callsOf('start_download')).toHaveLength(1);
    expect(fake.callsOf('updater.check')).toHaveLength(1);
  });
});
