// Puts the server-rendered first state of the page into dist/index.html.
// Run after `vite build` and `vite build --ssr src/prerender.tsx`.
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const ssrDir = join(root, 'dist-ssr');
const documentPath = join(root, 'dist', 'index.html');

const { render } = await import(pathToFileURL(join(ssrDir, 'prerender.js')).href);
const html = readFileSync(documentPath, 'utf8');
const empty = '<div id="root"></div>';
if (!html.includes(empty)) throw new Error('dist/index.html has no empty root container');
writeFileSync(documentPath, html.replace(empty, `<div id="root">${render()}</div>`));
rmSync(ssrDir, { recursive: true, force: true });
