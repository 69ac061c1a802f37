// Dev-only: a plain browser has no native shim, so `npm run dev` (Vite mode
// "fake") installs the in-memory native side with a short scripted run.
// Query flags pick a run: ?sync=download|current|staged|fail and
// ?update=none|found|fail.
import { FakeNative } from './native';

const NEWS = [
  { type: 'update', title: 'Frostreach expansion is live', date: '2025-11-02', link: 'https://quarnel.test/news/frostreach' },
  { type: 'event', title: 'Harvest festival: double experience all weekend', date: '2025-10-24', link: 'https://quarnel.test/news/harvest' },
  { type: 'hotfix', title: 'Fixed a crash when opening the market', date: '2025-10-20', link: '' },
  { type: 'news', title: 'New moderators joined the team', date: '2025-10-11' },
];

export function installDemo(search: string = window.location.search): FakeNative {
  const params = new URLSearchParams(search);
  const sync = params.get('sync') ?? 'download';
  const update = params.get('update') ?? 'found';

  const fake = new FakeNative({
    latency: 150,
    update: update === 'none' ? null : update === 'fail' ? { error: 'network unreachable' } : { version: '1.4.0' },
  }).install();

  const api = String(fake.config.API_URL);
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    if (url.startsWith(api)) {
      return new Promise((resolve) =>
        setTimeout(() => resolve(new Response(JSON.stringify(NEWS), { headers: { 'Content-Type': 'application/json' } })), 400),
      );
    }
    return realFetch(input, init);
  };

  const runSync = () => {
    if (sync === 'current') {
      setTimeout(() => fake.emit('download-progress', { received: 0, total: 0, speed: 0 }), 600);
      setTimeout(() => fake.emit('download-complete', { success: true, errors: [], files_downloaded: 0 }), 700);
      return;
    }
    if (sync === 'staged') {
      setTimeout(() => fake.emit('update-staged', null), 800);
      return;
    }
    const total = 48 * 1024 * 1024;
    let received = 0;
    const started = Date.now();
    const timer = setInterval(() => {
      received = Math.min(total, received + 1.7 * 1024 * 1024);
      const seconds = (Date.now() - started) / 1000;
      fake.emit('download-progress', { received, total, speed: seconds > 0 ? received / seconds : 0 });
      if (sync === 'fail' && received > total / 3) {
        clearInterval(timer);
        fake.emit('download-complete', { success: false, errors: ['Attempt 4: connection reset'], files_downloaded: 0 });
      } else if (received >= total) {
        clearInterval(timer);
        fake.emit('download-complete', { success: true, errors: [], files_downloaded: 1342 });
      }
    }, 200);
  };
  fake.on('start_download', () => {
    runSync();
    return null;
  });
  fake.on('repair_client', () => {
    runSync();
    return null;
  });
  fake.on('apply_update', () => {
    setTimeout(() => fake.emit('download-complete', { success: true, errors: [], files_downloaded: 1342 }), 1500);
    return null;
  });
  fake.on('updater.download_and_install', async () => {
    const size = 6 * 1024 * 1024;
    fake.sendUpdaterMessage({ event: 'Started', data: { contentLength: size } });
    for (let sent = 0; sent < size; sent += 256 * 1024) {
      await new Promise((r) => setTimeout(r, 60));
      fake.sendUpdaterMessage({ event: 'Progress', data: { chunkLength: 256 * 1024 } });
    }
    fake.sendUpdaterMessage({ event: 'Finished' });
    await new Promise((r) => setTimeout(r, 800)); // signature check and install
    return null;
  });
  (window as unknown as { quarnelFake: FakeNative }).quarnelFake = fake;
  return fake;
}
