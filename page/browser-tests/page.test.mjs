// Drives the production build in Debian's Chromium at the window's size, with
// the in-memory native side injected before the page's own script runs, so
// the real bridge talks to it over the real DOM-event transport. Writes one
// screenshot per state to artifacts/ for a person to look at.
import assert from 'node:assert/strict';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const artifacts = join(root, 'artifacts');
const fakeDir = join(root, '.fake-build');
const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const VIEWPORT = { width: 960, height: 680 };
const API = 'https://api.quarnel.test';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.svg': 'image/svg+xml',
};

const NEWS = [
  { type: 'update', title: 'Frostreach expansion is live', date: '2025-11-02', link: 'https://quarnel.test/news/1' },
  { type: 'event', title: 'Harvest festival: double experience all weekend', date: '2025-10-24', link: 'https://quarnel.test/news/2' },
  { type: 'hotfix', title: 'Fixed a crash when opening the market', date: '2025-10-20', link: '' },
  { type: 'news', title: 'New moderators joined the team', date: '2025-10-11' },
  { type: 'Update', title: 'A category the page does not know', date: '2025-10-02' },
];

let server;
let origin;
let context;
let profile;

function serve() {
  return new Promise((resolve) => {
    server = createServer((req, res) => {
      const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      let file = normalize(join(dist, path));
      // Like the shell: anything unknown yields the page document.
      if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html');
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      createReadStream(file).pipe(res);
    });
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`));
  });
}

async function buildFake() {
  await build({
    configFile: false,
    root,
    logLevel: 'warn',
    build: {
      outDir: fakeDir,
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(root, 'src/fake/browser-entry.ts'), formats: ['iife'], name: 'QuarnelFakeBundle', fileName: () => 'fake.js' },
    },
  });
  return join(fakeDir, 'fake.js');
}

let fakeScript;

/** Opens the built page with a fresh fake native side configured by `options`. */
async function open({ options = {}, news = NEWS, hold = [] } = {}) {
  const page = await context.newPage();
  await page.setViewportSize(VIEWPORT);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.route('https://fonts.googleapis.com/**', (route) => route.abort());
  await page.route(`${API}/launcher/news.php`, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'Access-Control-Allow-Origin': '*' },
      body: JSON.stringify(news),
    }),
  );
  await page.addInitScript((o) => {
    window.quarnelFakeOptions = o;
  }, { config: { API_URL: API }, ...options });
  await page.addInitScript({ path: fakeScript });
  // Calls held from the very start, for the test to release.
  await page.addInitScript((commands) => commands.forEach((c) => window.quarnelFake.hold(c)), hold);
  await page.goto(`${origin}/`);
  // The built document shows the page before the script has run; the play
  // panel's first call is made once React has taken the markup over.
  await page.waitForFunction(() => window.quarnelFake.callsOf('start_download').length > 0 || window.quarnelFake.callsOf('store.get').length > 1);
  page.pageErrors = errors;
  return page;
}

const emit = (page, event, payload = null) => page.evaluate(([e, p]) => window.quarnelFake.emit(e, p), [event, payload]);
const label = (page) => page.getByTestId('progress-label');
const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`) });

function box(page, selector) {
  return page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom };
  }, selector);
}

async function noDocumentScroll(page) {
  await page.mouse.move(600, 400);
  await page.mouse.wheel(0, 2000);
  await page.keyboard.press('End');
  const m = await page.evaluate(() => ({
    scrollY: window.scrollY,
    scrollHeight: document.documentElement.scrollHeight,
    clientHeight: document.documentElement.clientHeight,
    bodyScroll: document.body.scrollTop,
  }));
  assert.equal(m.scrollY, 0);
  assert.equal(m.bodyScroll, 0);
  assert.ok(m.scrollHeight <= m.clientHeight, `document is ${m.scrollHeight}px high in a ${m.clientHeight}px window`);
}

before(async () => {
  assert.ok(existsSync(join(dist, 'index.html')), 'run `npm run build` first');
  mkdirSync(artifacts, { recursive: true });
  fakeScript = await buildFake();
  origin = await serve();
  profile = mkdtempSync(join(tmpdir(), 'quarnel-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: VIEWPORT,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
    ],
  });
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

describe('first paint', () => {
  // What the built document shows before its script runs: boxes and texts of
  // the frame's parts, in their first (checking) state.
  const PARTS = [
    '[data-testid="title-bar"]',
    'button[aria-label="Settings"]',
    'button[aria-label="Close"]',
    'nav[aria-label="Links"]',
    'nav[aria-label="Links"] button:nth-of-type(4)',
    'section[aria-label="News"] h2',
    'section[aria-label="Play"]',
    '[data-testid="progress-frame"]',
    '[data-testid="status-line"]',
    'section[aria-label="Play"] button',
  ];
  const layout = (page) =>
    page.evaluate((parts) => parts.map((s) => {
      const e = document.querySelector(s);
      if (!e) return `${s}: missing`;
      const r = e.getBoundingClientRect();
      const style = getComputedStyle(e);
      return `${s}: ${r.x},${r.y} ${r.width}x${r.height} ${style.color} ${style.backgroundImage.slice(0, 60)} "${e.innerText}"`;
    }), PARTS);

  async function load({ script }) {
    const page = await context.newPage();
    await page.setViewportSize(VIEWPORT);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => m.type() === 'error' && /hydrat|#418|#423|#425/i.test(m.text()) && errors.push(m.text()));
    await page.route('https://fonts.googleapis.com/**', (route) => route.abort());
    // The news feed never answers: the panel stays in its first (loading) state.
    await page.route(`${API}/launcher/news.php`, () => {});
    if (!script) await page.route('**/assets/index-*.js', (route) => route.abort());
    await page.addInitScript((o) => {
      window.quarnelFakeOptions = o;
      // Parsing is done and the module script has not run yet: keep the nodes
      // the document itself made.
      document.addEventListener('readystatechange', () => {
        if (document.readyState !== 'interactive') return;
        window.staticNodes = [...document.querySelectorAll('#root *')].filter((e) => e.localName !== 'style');
      });
    }, { config: { API_URL: API } });
    await page.addInitScript({ path: fakeScript });
    await page.goto(`${origin}/`);
    if (script) await page.waitForFunction(() => window.quarnelFake.callsOf('start_download').length > 0);
    page.pageErrors = errors;
    return page;
  }

  it('is the page itself, and React takes its markup over without moving or replacing anything', async () => {
    const still = await load({ script: false });
    const before = await layout(still);
    assert.ok(!before.some((line) => line.endsWith(': missing')), before.join('\n'));
    assert.ok(before.some((line) => line.includes('"Checking files…"')), before.join('\n'));
    assert.ok(before.some((line) => line.includes('"Play"')));
    assert.equal(await still.getByRole('button', { name: 'Play' }).isDisabled(), true);
    await still.screenshot({ path: join(artifacts, 'first-paint-static.png') });
    await still.close();

    const live = await load({ script: true });
    assert.deepEqual(await layout(live), before);
    // Hydration kept every element the document made (a mismatch would make
    // React render afresh and replace them) and added none.
    const kept = await live.evaluate(() => {
      const now = [...document.querySelectorAll('#root *')].filter((e) => e.localName !== 'style');
      const name = (e) => `${e.tagName.toLowerCase()}${e.dataset.testid ? `[${e.dataset.testid}]` : ''}`;
      return {
        before: window.staticNodes.length,
        now: now.length,
        replaced: window.staticNodes.filter((e) => !now.includes(e)).map(name),
        added: now.filter((e) => !window.staticNodes.includes(e)).map(name),
      };
    });
    assert.ok(kept.before > 50, `${kept.before} elements in the document`);
    assert.deepEqual(kept, { before: kept.before, now: kept.before, replaced: [], added: [] });
    // The page's styles stay in the head: no style element is added inside the markup.
    assert.equal(await live.evaluate(() => document.querySelectorAll('#root style').length), 0);
    assert.deepEqual(live.pageErrors, []);
    await live.screenshot({ path: join(artifacts, 'first-paint-hydrated.png') });
    await live.close();
  });
});

describe('layout', () => {
  it('has the fixed frame measures and never scrolls the document', async () => {
    const page = await open();
    assert.equal(await page.title(), 'Quarnel Launcher');
    const title = await box(page, '[data-testid="title-bar"]');
    const links = await box(page, 'nav[aria-label="Links"]');
    const news = await box(page, 'section[aria-label="News"]');
    const grid = await box(page, '[data-testid="main-grid"]');
    const play = await box(page, 'section[aria-label="Play"]');
    assert.equal(title.y, 0);
    assert.equal(title.height, 40);
    assert.equal(links.width, 280);
    assert.equal(links.x, 32);
    assert.equal(news.x, 32 + 280 + 24);
    assert.equal(news.width, 960 - 64 - 280 - 24);
    assert.equal(grid.y, 40);
    assert.equal(grid.bottom, 680);
    assert.equal(play.bottom, 680 - 32);
    assert.equal(play.width, 960 - 64);

    const bg = await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="frame"]')).backgroundImage);
    // One device pixel per CSS pixel here: the 1x picture is the one painted.
    assert.match(bg, /image-set\(url\("[^"]*\/assets\/window_bg-1x-[\w-]+\.jpg"\) (1x|1dppx), url\("[^"]*\/assets\/window_bg-2x-[\w-]+\.jpg"\) (2x|2dppx)\)/);
    const fetched = await page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name).filter((n) => n.includes('window_bg')));
    assert.equal(fetched.length, 1, fetched.join(', '));
    assert.match(fetched[0], /window_bg-1x-/);
    const picture = await page.evaluate(async (u) => {
      const image = new Image();
      image.src = u;
      await image.decode();
      return { width: image.naturalWidth, height: image.naturalHeight };
    }, fetched[0]);
    assert.deepEqual(picture, { width: 960, height: 680 });
    const select = await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="frame"]')).userSelect);
    assert.equal(select, 'none');

    await page.getByTestId('news-item').first().waitFor();
    assert.equal(await page.getByTestId('news-item').count(), NEWS.length);
    await noDocumentScroll(page);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it('wraps long news words, cuts long chips and never scrolls sideways', async () => {
    const long = [
      { type: 'update', title: 'Patch'.padEnd(180, 'X') + ' notes', date: '2025-11-02', link: 'https://quarnel.test/n/1' },
      { type: 'scheduled-maintenance-of-every-realm-and-the-login-server', title: 'Downtime', date: '2025-11-01 08:00 UTC' },
      { type: '', title: '', date: '', link: '' },
    ];
    const page = await open({ news: long });
    await page.getByTestId('news-item').first().waitFor();
    const facts = await page.evaluate(() => {
      const list = document.querySelector('[data-testid="news-list"]');
      const listBox = list.getBoundingClientRect();
      const items = [...document.querySelectorAll('[data-testid="news-item"]')];
      const title = items[0].querySelector('[data-testid="news-title"]');
      const chip = items[1].querySelector('[data-testid="news-chip"]');
      const chipLabel = chip.firstElementChild;
      const date = items[1].querySelector('.news-date');
      return {
        listScroll: [list.scrollWidth, list.clientWidth],
        titleRight: title.getBoundingClientRect().right,
        titleLines: Math.round(title.getBoundingClientRect().height / parseFloat(getComputedStyle(title).lineHeight)),
        listRight: listBox.right,
        chipCut: chipLabel.scrollWidth > chipLabel.clientWidth,
        chipTitle: chip.getAttribute('title'),
        dateLines: Math.round(date.getBoundingClientRect().height / parseFloat(getComputedStyle(date).lineHeight)),
        dateWidth: date.getBoundingClientRect().width,
        rows: items.length,
      };
    });
    assert.ok(facts.listScroll[0] <= facts.listScroll[1], `list scrolls sideways: ${facts.listScroll}`);
    assert.ok(facts.titleRight <= facts.listRight, 'the long title stays inside the list');
    assert.ok(facts.titleLines >= 2, `the long title wraps (${facts.titleLines} lines)`);
    assert.equal(facts.chipCut, true);
    assert.equal(facts.chipTitle, long[1].type);
    assert.equal(facts.dateLines, 1);
    assert.ok(facts.dateWidth > 100, `the date keeps its width (${facts.dateWidth}px)`);
    assert.equal(facts.rows, 2, 'the item with every field empty takes no row');
    await noDocumentScroll(page);
    await shot(page, 'news-long');
    await page.close();
  });

  it('scrolls a long news list inside its panel only', async () => {
    const many = Array.from({ length: 40 }, (_, i) => ({ type: 'news', title: `Item ${i + 1}`, date: '2025-01-01', link: '' }));
    const page = await open({ news: many });
    await page.getByTestId('news-item').first().waitFor();
    const list = await page.evaluate(() => {
      const el = document.querySelector('[data-testid="news-list"]');
      el.scrollTop = 10000;
      return { scrollHeight: el.scrollHeight, clientHeight: el.clientHeight, scrollTop: el.scrollTop };
    });
    assert.ok(list.scrollHeight > list.clientHeight);
    assert.ok(list.scrollTop > 0);
    assert.equal((await box(page, 'section[aria-label="Play"]')).bottom, 680 - 32);
    await noDocumentScroll(page);
    await shot(page, 'news-scrolled');
    await page.close();
  });

  it('starts a window drag from empty title-bar space, never from its buttons', async () => {
    const page = await open();
    const bar = await box(page, '[data-testid="title-bar"]');
    await page.mouse.move(bar.x + 200, bar.y + 20);
    await page.mouse.down();
    await page.mouse.up();
    const settings = await page.getByRole('button', { name: 'Settings' }).boundingBox();
    await page.mouse.move(settings.x + settings.width / 2, settings.y + settings.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    const drags = await page.evaluate(() => window.quarnelFake.callsOf('window.start_dragging').length);
    assert.equal(drags, 1);
    await page.getByRole('dialog', { name: 'Settings' }).waitFor(); // the click opened the dialog instead
    await page.close();
  });
});

const status = (page) => page.getByTestId('status-line');

async function layoutFacts(page) {
  await page.waitForTimeout(400); // the fill's width transition
  return {
    playTop: (await box(page, 'section[aria-label="Play"]')).y,
    newsHeight: (await box(page, 'section[aria-label="News"]')).height,
    statusHeight: (await box(page, '[data-testid="status-line"]')).height,
  };
}

describe('play panel states', () => {
  it('holds the layout still across checking, downloading, failed and ready, and says why a run failed', async () => {
    const page = await open();
    const facts = {};
    assert.equal(await status(page).textContent(), 'Checking files…');
    assert.equal(await page.getByTestId('progress-scan').count(), 1);
    facts.checking = await layoutFacts(page);

    await emit(page, 'download-progress', { received: 400, total: 1000, speed: 3 * 1024 * 1024 });
    await page.getByText('3 MB/s').waitFor();
    facts.downloading = await layoutFacts(page);

    const reason = 'Attempt 4: Extraction failed: Failed to create dir: Permission denied (os error 13)';
    await emit(page, 'download-complete', { success: false, errors: [reason], files_downloaded: 0 });
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    assert.equal(await status(page).textContent(), 'The installation folder is not writable');
    assert.equal(await status(page).evaluate((el) => getComputedStyle(el).color), 'rgb(244, 67, 54)');
    assert.equal(await page.getByTestId('progress-shimmer').count(), 0);
    assert.equal(await page.getByTestId('progress-label').evaluate((el) => getComputedStyle(el).animationName), 'none');
    facts.failed = await layoutFacts(page);
    // The full text on keyboard focus.
    await status(page).focus();
    const hint = page.getByRole('tooltip').filter({ hasText: reason });
    await page.waitForFunction((r) => [...document.querySelectorAll('[role="tooltip"]')].some((t) => t.textContent === r && getComputedStyle(t).opacity === '1'), reason);
    assert.equal(await hint.count(), 1);
    await shot(page, 'play-error-reason');

    await page.getByRole('button', { name: 'Retry' }).click();
    await emit(page, 'download-complete', { success: true, errors: [], files_downloaded: 3 });
    await page.getByRole('button', { name: 'Play' }).and(page.locator(':not([aria-disabled="true"])')).waitFor();
    facts.ready = await layoutFacts(page);

    for (const name of ['downloading', 'failed', 'ready']) {
      assert.deepEqual(facts[name], facts.checking, `${name} moved the layout: ${JSON.stringify(facts)}`);
    }
    await page.close();
  });

  it('a double click on Play starts the game once and the status line follows the start', async () => {
    const page = await open({ options: { settings: { closeOnLaunch: false } } });
    await emit(page, 'download-complete', { success: true, errors: [], files_downloaded: 0 });
    const play = page.getByRole('button', { name: 'Play' });
    await play.and(page.locator(':not([aria-disabled="true"])')).waitFor();
    await page.evaluate(() => window.quarnelFake.hold('start_game'));
    await play.dblclick();
    await page.getByText('Starting…').waitFor();
    assert.equal(await play.isDisabled(), true);
    await page.waitForTimeout(400);
    await shot(page, 'play-starting');
    await page.evaluate(() => window.quarnelFake.release('start_game'));
    await page.getByText('Game started').waitFor();
    await shot(page, 'play-started');
    assert.equal(await page.evaluate(() => window.quarnelFake.callsOf('start_game').length), 1);
    await page.close();
  });

  it('checking, downloading, complete', async () => {
    const page = await open();
    assert.equal(await page.evaluate(() => document.querySelector('section[aria-label="Play"]').dataset.state), 'checking');
    assert.equal(await page.getByRole('button', { name: 'Play' }).isDisabled(), true);
    await shot(page, 'play-checking');

    await emit(page, 'download-progress', { received: 573, total: 1000, speed: 1.5 * 1024 * 1024 });
    await page.getByText('1.5 MB/s').waitFor();
    assert.equal(await label(page).textContent(), '57.3%');
    await page.waitForTimeout(400); // the fill's width transition
    const fill = await box(page, '[data-testid="progress-fill"]');
    const track = await box(page, '[role="progressbar"][aria-label="Client files"]');
    assert.ok(Math.abs(fill.width - track.width * 0.573) < 1.5, `fill ${fill.width} of ${track.width}`);
    await shot(page, 'play-downloading');

    await emit(page, 'download-complete', { success: true, errors: [], files_downloaded: 1342 });
    await page.getByRole('button', { name: 'Play' }).and(page.locator(':not([aria-disabled="true"])')).waitFor();
    assert.equal(await label(page).textContent(), '100.0%');
    await page.waitForTimeout(400);
    await shot(page, 'play-complete');
    await page.close();
  });

  it('up-to-date', async () => {
    const page = await open();
    await emit(page, 'download-progress', { received: 0, total: 0, speed: 0 });
    await page.getByRole('button', { name: 'Play' }).and(page.locator(':not([aria-disabled="true"])')).waitFor();
    await page.waitForTimeout(400);
    await shot(page, 'play-up-to-date');
    await page.close();
  });

  it('error with Retry', async () => {
    const page = await open();
    await emit(page, 'download-progress', { received: 30, total: 100, speed: 2048 });
    await emit(page, 'download-complete', { success: false, errors: ['Attempt 4: connection reset'], files_downloaded: 0 });
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    assert.equal(await label(page).textContent(), '30.0%');
    await page.waitForTimeout(400);
    await shot(page, 'play-error');
    await page.close();
  });

  it('pending update, game-running warning, applying', async () => {
    const page = await open();
    await emit(page, 'update-staged');
    await page.getByText('A new update has been downloaded. Close the game to finish the update.').waitFor();
    await page.waitForTimeout(400);
    await shot(page, 'play-pending-update');

    await page.evaluate(() => window.quarnelFake.on('apply_update', () => Promise.reject('Cannot apply update: the game is still running')));
    await page.getByRole('button', { name: 'Apply Update' }).click();
    await page.getByText('The game is still running! You must close it before the update can be applied.').waitFor();
    await shot(page, 'play-pending-warning');

    await page.evaluate(() => window.quarnelFake.hold('apply_update'));
    await page.getByRole('button', { name: 'Apply Update' }).click();
    await page.locator('.notice-text', { hasText: 'Applying update...' }).waitFor();
    await emit(page, 'download-progress', { received: 2, total: 5, speed: 4096 });
    await page.waitForTimeout(400);
    assert.equal(await label(page).textContent(), '40.0%');
    await shot(page, 'play-applying');
    await noDocumentScroll(page);
    await page.close();
  });
});

describe('the player in control', () => {
  const MB = 1024 * 1024;

  it('reads 100.0 % whenever the fill is full: every byte in, applying and after a failed apply', async () => {
    const page = await open();
    await emit(page, 'download-progress', { received: 1000, total: 1000, speed: 4096 });
    await page.getByText('Installing files…').waitFor();
    assert.equal(await label(page).textContent(), '100.0%');
    await page.waitForTimeout(400);
    const fill = await box(page, '[data-testid="progress-fill"]');
    const track = await box(page, '[role="progressbar"][aria-label="Client files"]');
    assert.ok(Math.abs(fill.width - track.width) < 0.5, `fill ${fill.width} of ${track.width}`);

    await emit(page, 'update-staged');
    await page.evaluate(() => window.quarnelFake.hold('apply_update'));
    await page.getByRole('button', { name: 'Apply Update' }).click();
    await page.locator('.notice-text', { hasText: 'Applying update...' }).waitFor();
    assert.equal(await label(page).textContent(), '100.0%');
    await page.evaluate(() => window.quarnelFake.release('apply_update', { error: 'Extraction failed: Invalid zip archive' }));
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    assert.equal(await label(page).textContent(), '100.0%');
    assert.equal(await status(page).textContent(), 'The download was damaged; Retry fetches it again');
    await shot(page, 'play-apply-failed');
    await page.close();
  });

  it('keeps the focus on Play after Space and on the main button after Retry with Enter', async () => {
    const page = await open({ options: { settings: { closeOnLaunch: false } } });
    await emit(page, 'download-complete', { success: true, errors: [], files_downloaded: 0 });
    const play = page.getByRole('button', { name: 'Play' });
    await play.and(page.locator(':not([aria-disabled="true"])')).waitFor();
    await page.evaluate(() => window.quarnelFake.hold('start_game'));
    await play.focus();
    await page.keyboard.press('Space');
    await page.getByText('Starting…').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Play');
    await page.evaluate(() => window.quarnelFake.release('start_game', { error: 'Client executable not found: /opt/quarn/client' }));
    await page.getByText('The game program is missing; Repair the game files in Settings').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Play');
    await shot(page, 'play-start-failed');

    await emit(page, 'download-complete', { success: false, errors: ['Attempt 4: HTTP 503 Service Unavailable'], files_downloaded: 0 });
    const retry = page.getByRole('button', { name: 'Retry' });
    await retry.focus();
    await page.keyboard.press('Enter');
    await page.getByText('Checking files…').waitFor();
    assert.equal(await retry.count(), 0);
    const focused = await page.evaluate(() => ({ name: document.activeElement.textContent.trim(), body: document.activeElement === document.body }));
    assert.deepEqual(focused, { name: 'Play', body: false });
    await page.close();
  });

  it('sizes, time left, changes, a stall, pause and resume', async () => {
    const page = await open({ options: { settings: { closeOnLaunch: false } } });
    await emit(page, 'download-progress', { received: 124 * MB, total: 370 * MB, speed: 2 * MB });
    await page.getByText('124 MB of 370 MB · 2 MB/s · about 2 min left').waitFor();
    await shot(page, 'play-size-and-time-left');
    await page.getByText('waiting for the server', { exact: false }).waitFor({ timeout: 10000 });
    assert.equal(await status(page).textContent(), '124 MB of 370 MB · waiting for the server…');
    await shot(page, 'play-waiting-for-server');

    await emit(page, 'download-progress', { received: 24 * 1024, total: 240 * 1024, speed: 8 * 1024, changes: true });
    await page.getByText('Downloading changes: 240 KB', { exact: false }).waitFor();
    await shot(page, 'play-downloading-changes');

    const toggle = page.getByRole('button', { name: 'Pause' });
    await toggle.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    assert.equal(await page.evaluate(() => window.quarnelFake.callsOf('pause_download').length), 1);
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Resume');
    assert.equal(await status(page).textContent(), 'Paused · 24 KB of 240 KB');
    await shot(page, 'play-paused');
    await page.keyboard.press('Enter');
    await page.getByText('Checking files…').waitFor();
    assert.equal(await page.evaluate(() => window.quarnelFake.callsOf('start_download').length), 2);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it('a download left paused comes back paused', async () => {
    const page = await open({ options: { settings: { pausedDownload: { received: 120 * MB, total: 370 * MB } } } });
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    assert.equal(await status(page).textContent(), 'Paused · 120 MB of 370 MB');
    assert.equal(await page.evaluate(() => window.quarnelFake.callsOf('start_download').length), 0);
    await shot(page, 'play-paused-after-restart');
    await page.close();
  });

  it('no client to start: Play is off and says why', async () => {
    const page = await open({ options: { config: { API_URL: API, CLIENTS: {} } } });
    await emit(page, 'download-complete', { success: true, errors: [], files_downloaded: 0 });
    await page.getByText('No game client is set up for this system').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Play' }).isDisabled(), true);
    await shot(page, 'play-no-client');
    await page.close();
  });

  it('the banner arrives whole, with its text, and does not move the play panel', async () => {
    const version = '1.4.0-rc.12+build.20261217.abcdef0123456789';
    const page = await open({ hold: ['updater.check'] });
    // Recorded from the first moment the strip is in the document.
    await page.evaluate(() => {
      window.bannerFirstText = null;
      const seen = () => {
        const b = document.querySelector('[data-testid="update-banner"]');
        if (b && window.bannerFirstText === null) window.bannerFirstText = b.textContent;
      };
      seen();
      new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });
    });
    const before = await box(page, 'section[aria-label="Play"]');
    await page.evaluate((v) => window.quarnelFake.release('updater.check', { ok: { rid: 1, currentVersion: '1.0.0', version: v } }), version);
    const banner = page.getByTestId('update-banner');
    await banner.waitFor();
    assert.ok((await page.evaluate(() => window.bannerFirstText)).startsWith('Launcher update v1.4.0'));
    const afterArrival = await box(page, 'section[aria-label="Play"]');
    assert.deepEqual(afterArrival, before);
    const b = await box(page, '[data-testid="update-banner"]');
    assert.equal(b.height, 48, 'a long version stays on one line');
    const shown = page.locator('.banner-version');
    assert.equal(await shown.getAttribute('title'), `v${version}`);
    assert.ok(await shown.evaluate((el) => el.scrollWidth > el.clientWidth), 'the long version is cut');
    await shot(page, 'banner-long-version');
    await page.close();
  });

  it('the dialog opened by keyboard draws no outline of its own, and shows the download limit', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Settings' }).focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Settings', exact: true });
    await dialog.waitFor();
    await page.waitForTimeout(400);
    const outlines = await page.evaluate(() =>
      [...document.querySelectorAll('.MuiDialog-container, .MuiDialog-paper')].map((el) => getComputedStyle(el).outlineStyle),
    );
    assert.deepEqual(outlines, ['none', 'none']);
    await page.getByLabel('Download limit').selectOption({ label: '512 KB/s' });
    await page.waitForFunction(() => window.quarnelFake.downloadLimit === 524288);
    assert.equal(await page.evaluate(() => window.quarnelFake.settings.get('downloadLimit')), 524288);
    await shot(page, 'settings-download-limit');
    await page.getByLabel('Download limit').selectOption({ label: 'No limit' });
    await page.waitForFunction(() => window.quarnelFake.downloadLimit === 0);
    assert.equal(await page.evaluate(() => window.quarnelFake.settings.has('downloadLimit')), false);
    await page.close();
  });
});

describe('dialog and banner', () => {
  it('settings dialog', async () => {
    const page = await open({ options: { settings: { autoPlay: true } } });
    await page.getByRole('button', { name: 'Settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings', exact: true });
    await dialog.waitFor();
    await page.waitForTimeout(400); // fade-in
    // Nothing in the dialog can be selected, though it is mounted outside the frame.
    await page.getByText('Delete all game files and re-download from scratch').click({ clickCount: 3 });
    assert.equal(await page.evaluate(() => window.getSelection().toString()), '');
    assert.equal(await page.getByRole('switch', { name: 'Auto-play' }).isChecked(), true);
    assert.equal(await page.getByRole('switch', { name: 'Close on launch' }).isChecked(), true);
    const paper = await box(page, '.MuiDialog-paper');
    assert.equal(paper.width, 444);
    assert.equal(Math.round(paper.x + paper.width / 2), 480);
    await shot(page, 'dialog-settings');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('fetches the dialog only when the gear is near, and a press before it arrives opens it once it has', async () => {
    const triggers = [
      ['the pointer enters the title bar', (page) => page.mouse.move(300, 20), (page) => page.getByRole('button', { name: 'Settings' }).click()],
      ['the gear gets keyboard focus', (page) => page.getByRole('button', { name: 'Settings' }).focus(), (page) => page.keyboard.press('Enter')],
    ];
    for (const [name, approach, press] of triggers) {
      const page = await open();
      const fetched = [];
      page.on('request', (r) => /SettingsDialog-/.test(r.url()) && fetched.push(r.url()));
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route('**/assets/SettingsDialog-*.js', async (route) => {
        await held;
        await route.continue();
      });
      await page.mouse.move(480, 400);
      await page.waitForTimeout(1500);
      assert.deepEqual(fetched, [], `nothing fetches the dialog before ${name}`);
      await approach(page);
      for (let i = 0; i < 100 && fetched.length === 0; i++) await page.waitForTimeout(20);
      assert.equal(fetched.length, 1, `the dialog is fetched once ${name}`);
      await press(page);
      await page.waitForTimeout(200);
      assert.equal(await page.getByRole('dialog').count(), 0);
      release();
      await page.getByRole('dialog', { name: 'Settings', exact: true }).waitFor();
      assert.deepEqual(page.pageErrors, []);
      await page.close();
    }
  });

  it('banner states push the page down and never make it scroll', async () => {
    const page = await open({ options: { update: { version: '1.4.0' } } });
    const banner = page.getByTestId('update-banner');
    await banner.waitFor();
    await page.getByRole('button', { name: 'Download' }).waitFor();
    assert.equal(await banner.textContent(), 'Launcher update v1.4.0 availableDownload');
    const b = await box(page, '[data-testid="update-banner"]');
    const heights = { available: b.height };
    const title = await box(page, '[data-testid="title-bar"]');
    const grid = await box(page, '[data-testid="main-grid"]');
    assert.equal(b.y, 0);
    assert.ok(b.height > 0);
    assert.equal(title.y, b.height);
    assert.equal(title.height, 40);
    assert.equal(grid.y, b.height + 40);
    assert.equal(grid.bottom, 680);
    assert.equal((await box(page, 'nav[aria-label="Links"]')).width, 280);
    await noDocumentScroll(page);
    await shot(page, 'banner-available');

    await page.evaluate(() => window.quarnelFake.hold('updater.download_and_install'));
    await page.getByRole('button', { name: 'Download' }).click();
    await page.getByText('Downloading update... 0%').waitFor();
    await page.evaluate(() => {
      window.quarnelFake.sendUpdaterMessage({ event: 'Started', data: { contentLength: 1000 } });
      window.quarnelFake.sendUpdaterMessage({ event: 'Progress', data: { chunkLength: 620 } });
    });
    await page.getByText('Downloading update... 62%').waitFor();
    await page.waitForTimeout(500);
    heights.downloading = (await box(page, '[data-testid="update-banner"]')).height;
    await shot(page, 'banner-downloading');

    await page.evaluate(() => window.quarnelFake.sendUpdaterMessage({ event: 'Finished' }));
    await page.getByText('Update ready!').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Restart now' }).isDisabled(), true);
    await page.evaluate(() => window.quarnelFake.release('updater.download_and_install'));
    await page.getByRole('button', { name: 'Restart now' }).and(page.locator(':not([aria-disabled="true"])')).waitFor();
    heights.ready = (await box(page, '[data-testid="update-banner"]')).height;
    await shot(page, 'banner-ready');
    assert.deepEqual(heights, { available: 48, downloading: 48, ready: 48 });
    await page.close();
  });

  it('banner error state', async () => {
    const page = await open({ options: { update: { version: '1.4.0' } } });
    await page.evaluate(() =>
      window.quarnelFake.on('updater.download_and_install', () => Promise.reject('The signature verification failed')),
    );
    await page.getByRole('button', { name: 'Download' }).click();
    await page.getByText('Update check failed').waitFor();
    const colour = await page.getByText('Update check failed').evaluate((el) => getComputedStyle(el).color);
    assert.equal(colour, 'rgb(244, 67, 54)');
    assert.equal((await box(page, '[data-testid="update-banner"]')).height, 48);
    assert.equal((await box(page, '[data-testid="title-bar"]')).y, 48);
    await shot(page, 'banner-error');
    await page.close();
  });
});

describe('keyboard', () => {
  it('shows a gold focus ring and the hint on each control reached with Tab', async () => {
    const page = await open();
    await emit(page, 'download-complete', { success: true, errors: [], files_downloaded: 0 });
    await page.getByRole('button', { name: 'Play' }).and(page.locator(':not([aria-disabled="true"])')).waitFor();
    await page.getByTestId('news-item').first().waitFor();
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return { name: el.getAttribute('aria-label') || el.textContent.trim(), outline: `${style.outlineWidth} ${style.outlineStyle} ${style.outlineColor}` };
      });
    const seen = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      seen.push(f.name);
      assert.equal(f.outline, '2px solid rgb(242, 175, 78)', `focus ring on ${f.name}`);
      if (f.name === 'Settings') {
        await page.waitForFunction(() => getComputedStyle(document.querySelector('button[aria-label="Settings"] + [role="tooltip"]')).opacity === '1');
        await shot(page, 'focus-settings-hint');
      }
      if (f.name === 'Play') break;
    }
    assert.deepEqual(seen.slice(0, 6), ['Settings', 'Close', 'Website', 'Wiki', 'Register', 'Discord']);
    assert.equal(seen.at(-1), 'Play');
    await shot(page, 'focus-play');

    // In the dialog the switch's round base carries the ring (its input is invisible).
    await page.getByRole('button', { name: 'Settings' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Settings', exact: true }).waitFor();
    await page.waitForTimeout(300);
    for (let i = 0; i < 4 && !(await page.evaluate(() => document.activeElement.getAttribute('aria-label') === 'Auto-play')); i++) {
      await page.keyboard.press('Tab');
    }
    const ring = await page.evaluate(() => {
      const base = document.activeElement.closest('.MuiSwitch-switchBase');
      const style = getComputedStyle(base);
      return `${style.outlineWidth} ${style.outlineStyle} ${style.outlineColor}`;
    });
    assert.equal(ring, '2px solid rgb(242, 175, 78)');
    // The ring reaches past the switch's box, which therefore does not clip it.
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement.closest('.MuiSwitch-root')).overflow), 'visible');
    await shot(page, 'focus-switch');
    await page.close();
  });
});
