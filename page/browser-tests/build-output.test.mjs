// What the shell embeds: a fixed, small file table with no test code in it.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { it } from 'node:test';
import { fileURLToPath } from 'node:url';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [relative(dist, path)];
  });
}

const entryOf = (html) => html.match(/<script type="module" crossorigin src="\/(assets\/index-[\w-]+\.js)"><\/script>/)?.[1];

it('holds one document, the first script and its two on-demand chunks, the picture in two densities and two SVGs', () => {
  const list = files(dist).sort();
  assert.equal(list.length, 8, list.join(', '));
  assert.deepEqual(list.filter((f) => !f.startsWith('assets/')), ['favicon.svg', 'index.html', 'logo.svg']);
  const scripts = list.filter((f) => f.endsWith('.js'));
  assert.equal(scripts.length, 3, scripts.join(', '));
  assert.equal(scripts.filter((f) => /^assets\/index-[\w-]+\.js$/.test(f)).length, 1);
  assert.ok(scripts.some((f) => /^assets\/SettingsDialog-[\w-]+\.js$/.test(f)));
  assert.ok(scripts.some((f) => /^assets\/UpdateBannerContent-[\w-]+\.js$/.test(f)));
  const pictures = list.filter((f) => f.endsWith('.jpg'));
  assert.equal(pictures.length, 2);
  assert.ok(pictures.every((f) => /^assets\/window_bg-[12]x-[\w-]+\.jpg$/.test(f)));
  assert.ok(!list.some((f) => f.endsWith('.png')), 'no PNG is shipped');
});

it('keeps the first script small and loads the chunks only on demand', () => {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const entry = entryOf(html);
  assert.ok(entry, 'the document loads one module script');
  assert.ok(!html.includes('modulepreload'), 'no chunk is preloaded by the document');
  const script = readFileSync(join(dist, entry), 'utf8');
  for (const chunk of files(dist).filter((f) => f.endsWith('.js') && f !== entry)) {
    assert.ok(script.includes(`import("./${chunk.slice('assets/'.length)}")`),
      `${chunk} is imported dynamically by the first script`);
    assert.ok(!html.includes(chunk), `${chunk} is not in the document`);
  }
  // Before the split the single script was 434 KB.
  assert.ok(statSync(join(dist, entry)).size < 400 * 1024, `first script is ${statSync(join(dist, entry)).size} bytes`);
});

it('links the script, favicon and font stylesheet from the document', () => {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  assert.ok(entryOf(html));
  assert.ok(html.includes('href="/favicon.svg"'));
  assert.ok(html.includes('href="https://fonts.googleapis.com/css2?family=Outfit:wght@300;500;700&display=swap"'));
  assert.ok(html.includes('<html lang="en">'));
  assert.ok(html.includes('<title>Quarnel Launcher</title>'));
  assert.ok(!html.includes('stylesheet" href="/'), 'no local stylesheet');
});

it('draws the first screen from an inline stylesheet, leaving MUI and emotion to the chunk of the dialog', () => {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const head = html.slice(0, html.indexOf('</head>'));
  // The page's own rules (the play panel's, the progress bar's) are in the head, before any markup.
  const sheets = head.match(/<style>[^<]*<\/style>/g) ?? [];
  assert.ok(sheets.some((sheet) => sheet.includes('.play{') && sheet.includes('.bar-fill{')), 'the page\'s rules are inline');
  assert.ok(!files(dist).some((f) => f.endsWith('.css')), 'no stylesheet file is left beside the document');
  const entry = readFileSync(join(dist, entryOf(html)), 'utf8');
  const dialog = readFileSync(join(dist, files(dist).find((f) => /SettingsDialog-/.test(f))), 'utf8');
  // Class names MUI gives its components, and emotion's style-element marker.
  for (const mark of ['MuiButtonBase', 'MuiDialog', 'data-emotion']) {
    assert.ok(!entry.includes(mark), `the first script holds ${mark}`);
    assert.ok(dialog.includes(mark), `the dialog's chunk holds ${mark}`);
  }
});

it('uses the real transport only: the in-memory native side is not in the bundle', () => {
  const scripts = files(dist).filter((f) => f.endsWith('.js')).map((f) => readFileSync(join(dist, f), 'utf8'));
  const entry = readFileSync(join(dist, entryOf(readFileSync(join(dist, 'index.html'), 'utf8'))), 'utf8');
  assert.ok(entry.includes('quarnel:call'));
  for (const script of scripts) {
    assert.ok(!script.includes('quarnelFake'));
    assert.ok(!script.includes('Frostreach'));
  }
  for (const picture of files(dist).filter((f) => f.endsWith('.jpg'))) {
    assert.ok(entry.includes(`"/${picture}"`), `the first script references ${picture} by its hashed name`);
  }
});
