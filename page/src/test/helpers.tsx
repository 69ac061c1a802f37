import type { ReactElement } from 'react';
import { act, render } from '@testing-library/react';
import { afterEach, vi } from 'vitest';
import { FakeNative, type FakeOptions } from '../fake/native';

const installed: FakeNative[] = [];

afterEach(() => {
  installed.splice(0).forEach((fake) => fake.uninstall());
});

/** The in-memory native side, answering this test's calls over the real transport. */
export function installFake(options?: FakeOptions): FakeNative {
  const fake = new FakeNative(options).install();
  installed.push(fake);
  return fake;
}

export function renderPage(ui: ReactElement) {
  return render(ui);
}

/** Lets fake replies (answered on timers) and the renders they cause run. */
export async function settle(ms = 20): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Emits a native event and lets React render the result. */
export async function emit(fake: FakeNative, event: string, payload: unknown = null): Promise<void> {
  await act(async () => {
    fake.emit(event, payload);
  });
  await settle();
}

export function stubNews(respond: () => Promise<{ ok: boolean; json: () => Promise<unknown> }>) {
  const fetch = vi.fn(respond);
  vi.stubGlobal('fetch', fetch);
  return fetch;
}
