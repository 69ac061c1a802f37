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

it('holds one document, one script module, one picture and two SVGs', () => {
  const list = files(dist).sort();
  assert.equal(list.length, 5, list.join(', '));
  assert.deepEqual(list.filter((f) => !f.startsWith('assets/')), ['favicon.svg', 'index.html', 'logo.svg']);
  assert.match(list.find((f) => f.endsWith('.js')), /^assets\/index-[\w-]+\.js$/);
  assert.match(list.find((f) => f.endsWith('.png')), /^assets\/window_bg-[\w-]+\.png$/);
});

it('links the script, favicon and font stylesheet from the document', () => {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const script = files(dist).find((f) => f.endsWith('.js'));
  assert.ok(html.includes(`<script type="module" crossorigin src="/${script}"></script>`));
  assert.ok(html.includes('href="/favicon.svg"'));
  assert.ok(html.includes('href="https://fonts.googleapis.com/css2?family=Outfit:wght@300;500;700&display=swap"'));
  assert.ok(html.includes('<html lang="en">'));
  assert.ok(html.includes('<title>Quarnel Launcher</title>'));
  assert.ok(!html.includes('stylesheet" href="/'), 'no local stylesheet');
});

it('uses the real transport only: the in-memory native side is not in the bundle', () => {
  const script = readFileSync(join(dist, files(dist).find((f) => f.endsWith('.js'))), 'utf8');
  assert.ok(script.includes('quarnel:call'));
  assert.ok(!script.includes('quarnelFake'));
  assert.ok(!script.includes('Frostreach'));
  const picture = files(dist).find((f) => f.endsWith('.png'));
  assert.ok(script.includes(`"/${picture}"`), 'the script references the picture by its hashed name');
});
