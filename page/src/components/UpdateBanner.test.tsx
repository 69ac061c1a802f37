import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from '../fake/native';
import { installFake, renderPage, settle } from '../test/helpers';
import { UpdateBanner } from './UpdateBanner';

// The component loads this part on demand; loaded once here, it answers at
// once under fake timers.
beforeAll(async () => {
  await import('./UpdateBannerContent');
});
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const banner = () => screen.queryByTestId('update-banner');

async function available(fake: FakeNative) {
  renderPage(<UpdateBanner />);
  await settle();
  expect(banner()).toHaveTextContent('Launcher update v1.4.0 available');
  return fake;
}

async function send(fake: FakeNative, message: unknown) {
  fake.sendUpdaterMessage(message);
  await settle();
}

describe('update banner', () => {
  it.each([
    ['no newer release', null],
    ['a failed check', { error: 'Could not fetch a valid release JSON' }],
  ])('stays absent for %s', async (_name, update) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    installFake({ update });
    renderPage(<UpdateBanner />);
    await settle();
    expect(banner()).toBeNull();
    if (update) expect(log).toHaveBeenCalledWith('Update check failed:', 'Could not fetch a valid release JSON');
  });

  it('hides after 10 s without an answer, and still appears when the answer comes at 15 s', async () => {
    const fake = installFake({ update: { version: '2.0.0' } }).hold('updater.check');
    renderPage(<UpdateBanner />);
    await settle(9900);
    expect(banner()).toBeNull();
    await settle(5000);
    expect(fake.callsOf('updater.check')).toHaveLength(1);
    fake.release('updater.check', { ok: { rid: 3, currentVersion: '1.0.0', version: '2.0.0' } });
    await settle();
    expect(banner()).toHaveTextContent('Launcher update v2.0.0 available');
    expect(screen.getByRole('button', { name: 'Download' })).toBeInTheDocument();
  });

  it('keeps a long version whole on hover', async () => {
    const version = '1.4.0-rc.12+build.20261217.abcdef0123456789';
    installFake({ update: { version } });
    renderPage(<UpdateBanner />);
    await settle();
    expect(screen.getByText(`v${version}`)).toHaveAttribute('title', `v${version}`);
  });

  it('shows exactly one "v" when the release wrote one', async () => {
    await available(installFake({ update: { version: 'v1.4.0' } }));
  });

  it('counts progress, then holds "Restart now" back until the install has finished', async () => {
    const fake = installFake({ update: { version: '1.4.0' } }).hold('updater.download_and_install');
    await available(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await settle();
    expect(fake.callsOf('updater.download_and_install')[0].args).toMatchObject({ rid: 1 });
    expect(banner()).toHaveTextContent('Downloading update... 0%');

    await send(fake, { event: 'Started', data: { contentLength: 4000 } });
    await send(fake, { event: 'Progress', data: { chunkLength: 1000 } });
    expect(banner()).toHaveTextContent('Downloading update... 25%');
    expect(screen.getByRole('progressbar', { name: 'Launcher update download' })).toHaveAttribute('aria-valuenow', '25');

    await send(fake, { event: 'Progress', data: { chunkLength: 3000 } });
    await send(fake, { event: 'Finished' });
    expect(banner()).toHaveTextContent('Update ready!');
    const restart = screen.getByRole('button', { name: 'Restart now' });
    expect(restart).toBeDisabled();

    fake.release('updater.download_and_install');
    await settle();
    expect(restart).toBeEnabled();
    fireEvent.click(restart);
    await settle();
    expect(fake.restarted).toBe(true);
  });

  it('without a content length stays at 0% until finished', async () => {
    const fake = installFake({ update: { version: '1.4.0' } }).hold('updater.download_and_install');
    await available(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await settle();
    await send(fake, { event: 'Started', data: { contentLength: null } });
    await send(fake, { event: 'Progress', data: { chunkLength: 9000 } });
    expect(banner()).toHaveTextContent('Downloading update... 0%');
    await send(fake, { event: 'Finished' });
    expect(banner()).toHaveTextContent('Update ready!');
  });

  it('a signature failure after "Finished" ends in "Update check failed" with nothing to press', async () => {
    const fake = installFake({ update: { version: '1.4.0' } }).hold('updater.download_and_install');
    await available(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await settle();
    await send(fake, { event: 'Finished' });
    expect(banner()).toHaveTextContent('Update ready!');
    fake.release('updater.download_and_install', { error: 'The signature verification failed' });
    await settle();
    expect(banner()).toHaveTextContent('Update check failed');
    expect(banner()).not.toHaveTextContent('signature');
    expect(screen.queryByRole('button')).toBeNull();
  });
});
