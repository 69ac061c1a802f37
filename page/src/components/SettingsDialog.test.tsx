import { useState } from 'react';
import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFake, renderPage, settle } from '../test/helpers';
import { SettingsDialog } from './SettingsDialog';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function Harness() {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button onClick={() => setOpen(true)}>open settings</button>
      <SettingsDialog open={open} onClose={() => setOpen(false)} />
    </>
  );
}

const autoPlay = () => screen.getByRole<HTMLInputElement>('switch', { name: 'Auto-play' });
const closeOnLaunch = () => screen.getByRole<HTMLInputElement>('switch', { name: 'Close on launch' });
const dialog = () => screen.queryByRole('dialog');

async function reopen() {
  fireEvent.click(screen.getByText('open settings'));
  await settle(300);
}

describe('settings dialog', () => {
  it.each([
    ['no settings file', {}, false, true],
    ['both stored', { autoPlay: true, closeOnLaunch: false }, true, false],
    ['only autoPlay stored', { autoPlay: true }, true, true],
  ])('shows the stored values with defaults: %s', async (_name, settings, auto, close) => {
    const fake = installFake({ settings });
    renderPage(<Harness />);
    await settle();
    expect(fake.storeLoaded).toBe(true);
    expect(autoPlay().checked).toBe(auto);
    expect(closeOnLaunch().checked).toBe(close);
  });

  it('writes each change to the store as a boolean, and the row text toggles too', async () => {
    const fake = installFake();
    renderPage(<Harness />);
    await settle();
    fireEvent.click(autoPlay());
    await settle();
    fireEvent.click(screen.getByText('Close the launcher after starting the game'));
    await settle();
    expect(autoPlay().checked).toBe(true);
    expect(closeOnLaunch().checked).toBe(false);
    expect(fake.storeWrites).toEqual([
      { key: 'autoPlay', value: true },
      { key: 'closeOnLaunch', value: false },
    ]);
  });

  it('re-reads the store at every opening', async () => {
    const fake = installFake();
    renderPage(<Harness />);
    await settle();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await settle(300);
    expect(dialog()).toBeNull();
    fake.settings.set('autoPlay', true);
    await reopen();
    expect(autoPlay().checked).toBe(true);
    expect(fake.callsOf('store.load').length).toBe(2);
  });

  it.each([
    ['the cross', () => fireEvent.click(screen.getByRole('button', { name: 'Close settings' }))],
    ['Escape', () => fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' })],
    ['the backdrop', () => fireEvent.click(document.querySelector('.MuiBackdrop-root')!)],
  ])('closes by %s', async (_name, close) => {
    installFake();
    renderPage(<Harness />);
    await settle();
    close();
    await settle(300);
    expect(dialog()).toBeNull();
  });

  it('Repair closes the dialog before the repair is requested', async () => {
    const fake = installFake();
    const order: string[] = [];
    fake.on('repair_client', () => {
      order.push('repair');
      return null;
    });
    function Tracking() {
      const [open, setOpen] = useState(true);
      return (
        <SettingsDialog
          open={open}
          onClose={() => {
            order.push('close');
            setOpen(false);
          }}
        />
      );
    }
    renderPage(<Tracking />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Repair' }));
    await settle(300);
    expect(order).toEqual(['close', 'repair']);
    expect(dialog()).toBeNull();
  });

  it('logs a failed repair and shows nothing', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = installFake();
    fake.on('repair_client', () => Promise.reject('Failed to remove client directory'));
    renderPage(<Harness />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Repair' }));
    await settle(300);
    expect(log).toHaveBeenCalledWith('Repair failed:', 'Failed to remove client directory');
    expect(screen.queryByText(/Failed to remove/)).toBeNull();
  });

  describe('download limit', () => {
    const limit = () => screen.getByLabelText<HTMLSelectElement>('Download limit');

    it.each([
      ['nothing stored: off', {}, '0'],
      ['a step stored', { downloadLimit: 1048576 }, '1048576'],
      ['a value set by hand is still shown', { downloadLimit: 300000 }, '300000'],
      ['nonsense is off', { downloadLimit: -5 }, '0'],
    ])('shows %s', async (_name, settings, shown) => {
      installFake({ settings });
      renderPage(<Harness />);
      await settle();
      expect(limit().value).toBe(shown);
    });

    it('applies a change at once and keeps settings.json free of it when off', async () => {
      const fake = installFake();
      renderPage(<Harness />);
      await settle();
      fireEvent.change(limit(), { target: { value: '524288' } });
      await settle();
      expect(fake.settings.get('downloadLimit')).toBe(524288);
      expect(fake.downloadLimit).toBe(524288);
      fireEvent.change(limit(), { target: { value: '0' } });
      await settle();
      expect(fake.settings.has('downloadLimit')).toBe(false);
      expect(fake.downloadLimit).toBe(0);
      expect(fake.callsOf('set_download_limit').map((c) => c.args)).toEqual([{ bytesPerSecond: 524288 }, { bytesPerSecond: 0 }]);
    });
  });
});
