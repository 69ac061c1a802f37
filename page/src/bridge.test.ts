import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, store, updater, type DownloadEvent } from './bridge';

// A minimal shim on the other side of the DOM events, so these tests see the
// exact wire format rather than the fake's conveniences.
function shim(answer: (call: { id: number; cmd: string; args: unknown }) => object | null) {
  const seen: unknown[] = [];
  const onCall = (e: Event) => {
    const detail = (e as CustomEvent).detail;
    seen.push(detail);
    const call = JSON.parse(detail);
    const reply = answer(call);
    if (reply) setTimeout(() => window.dispatchEvent(new CustomEvent('quarnel:reply', { detail: JSON.stringify({ id: call.id, ...reply }) })), 0);
  };
  window.addEventListener('quarnel:call', onCall);
  return { seen, off: () => window.removeEventListener('quarnel:call', onCall) };
}

const send = (type: string, body: unknown) => window.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(body) }));

let active: { off: () => void } | null = null;
afterEach(() => active?.off());

describe('invoke', () => {
  it('sends a JSON string with id, name and arguments ({} when none)', async () => {
    active = shim(() => ({ ok: null }));
    await invoke('start_download');
    await invoke('start_game', { clientName: 'Quarnel DirectX' });
    const [a, b] = (active as ReturnType<typeof shim>).seen.map((d) => {
      expect(typeof d).toBe('string');
      return JSON.parse(d as string);
    });
    expect(a).toMatchObject({ cmd: 'start_download', args: {} });
    expect(b).toMatchObject({ cmd: 'start_game', args: { clientName: 'Quarnel DirectX' } });
    expect(a.id).not.toBe(b.id);
  });

  it('resolves with ok and rejects with the error string unchanged', async () => {
    active = shim(({ cmd }) => (cmd === 'get_config' ? { ok: { A: 1 } } : { error: 'PENDING_UPDATE: close the game' }));
    await expect(invoke('get_config', { key: 'CLIENTS' })).resolves.toEqual({ A: 1 });
    await expect(invoke('start_game', { clientName: 'x' })).rejects.toBe('PENDING_UPDATE: close the game');
  });

  it('matches replies that arrive out of order to their calls', async () => {
    const calls: { id: number; cmd: string }[] = [];
    active = shim((call) => {
      calls.push(call);
      return null;
    });
    const first = invoke('first');
    const second = invoke('second');
    send('quarnel:reply', { id: calls[1].id, ok: 'two' });
    send('quarnel:reply', { id: calls[0].id, ok: 'one' });
    await expect(first).resolves.toBe('one');
    await expect(second).resolves.toBe('two');
  });

  it('store.get turns null (absent) into undefined and keeps false', async () => {
    active = shim(({ args }) => ({ ok: (args as { key: string }).key === 'autoPlay' ? false : null }));
    await expect(store.get('autoPlay')).resolves.toBe(false);
    await expect(store.get('closeOnLaunch')).resolves.toBeUndefined();
  });
});

describe('listen', () => {
  it('delivers the payload to every listener of that name until it is removed', () => {
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const offA = listen('download-progress', a);
    const offB = listen('download-progress', b);
    const offOther = listen('update-staged', other);
    const payload = { received: 1, total: 2, speed: 3 };
    send('quarnel:event', { event: 'download-progress', payload });
    offA();
    send('quarnel:event', { event: 'download-progress', payload });
    expect(a).toHaveBeenCalledTimes(1);
    expect(a).toHaveBeenCalledWith({ payload });
    expect(b).toHaveBeenCalledTimes(2);
    expect(other).not.toHaveBeenCalled();
    offB();
    offOther();
  });

  it('ignores details that are not JSON strings and keeps going after a throwing handler', () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    const offBad = listen('e', () => {
      throw new Error('handler bug');
    });
    const offGood = listen('e', good);
    window.dispatchEvent(new CustomEvent('quarnel:event', { detail: { event: 'e', payload: 1 } }));
    window.dispatchEvent(new CustomEvent('quarnel:event', { detail: '{not json' }));
    send('quarnel:event', { event: 'e', payload: 2 });
    expect(good).toHaveBeenCalledTimes(1);
    expect(good).toHaveBeenCalledWith({ payload: 2 });
    expect(spy).toHaveBeenCalled();
    offBad();
    offGood();
  });
});

describe('updater download channel', () => {
  it('routes channel messages of its own channel only, until the call answers', async () => {
    let channel = -1;
    let id = -1;
    active = shim((call) => {
      channel = (call.args as { channel: number }).channel;
      id = call.id;
      return null;
    });
    const got: DownloadEvent[] = [];
    const done = updater.downloadAndInstall(7, (m) => got.push(m));
    expect(JSON.parse((active as ReturnType<typeof shim>).seen[0] as string).args).toEqual({ rid: 7, channel });
    send('quarnel:channel', { channel, message: { event: 'Started', data: { contentLength: 10 } } });
    send('quarnel:channel', { channel: channel + 100, message: { event: 'Finished' } });
    send('quarnel:reply', { id, ok: null });
    await done;
    send('quarnel:channel', { channel, message: { event: 'Finished' } });
    expect(got).toEqual([{ event: 'Started', data: { contentLength: 10 } }]);
  });
});
