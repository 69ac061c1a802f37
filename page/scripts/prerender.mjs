// Puts the server-rendered first state of the page into dist/index.html,
// and the page's stylesheet into a <style> element in its head, so the first
// paint needs no request beyond the document.
// Run after `vite build` and `vite build --ssr src/prerender.tsx`.
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const ssrDir = join(root, 'dist-ssr');
const documentPath = join(root, 'dist', 'index.html');

const { render } = await import(pathToFileURL(join(ssrDir, 'prerender.js')).href);
let html = readFileSync(documentPath, 'utf8');

const links = [...html.matchAll(/<link rel="stylesheet" crossorigin href="\/(assets\/[\w-]+\.css)">/g)];
if (links.length !== 1) throw new Error(`dist/index.html links ${links.length} local stylesheets, expected one`);
const [link, cssPath] = links[0];
const css = readFileSync(join(root, 'dist', cssPath), 'utf8').trim();
if (css.includes('</style')) throw new Error(`${cssPath} cannot be inlined`);
html = html.replace(link, () => `<style>${css}</style>`);
rmSync(join(root, 'dist', cssPath));

const empty = '<div id="root"></div>';
if (!html.includes(empty)) throw new Error('dist/index.html has no empty root container');
writeFileSync(documentPath, html.replace(empty, `<div id="root">${render()}</div>`));
rmSync(ssrDir, { recursive: true, force: true });
