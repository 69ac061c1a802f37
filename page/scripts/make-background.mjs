#!/usr/bin/env node
// Paints the window background (src/assets/window_bg-1x.jpg and -2x.jpg): a dusk valley
// with layered ridges, a hill keep and drifting embers, dark and warm so the
// gold controls stand out. Deterministic: the same seed gives the same file.
// Needs ImageMagick's `convert`. Run with `npm run art`.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const W = 2816;
const H = 1536;
const here = dirname(fileURLToPath(import.meta.url));
const assets = join(here, '..', 'src', 'assets');

let seed = 0x51a7e;
function rand() {
  // mulberry32
  seed |= 0;
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

/** A ridge line from left to right as polygon points closed along the bottom. */
function ridge(base, amplitude, roughness, step) {
  const points = [];
  let y = base;
  let drift = 0;
  for (let x = -20; x <= W + 20; x += step) {
    drift += (rand() - 0.5) * roughness;
    drift *= 0.92;
    y = base + Math.sin(x / (W / 3.1) + base) * amplitude * 0.6 + drift * amplitude;
    points.push([x, Math.round(y)]);
  }
  points.push([W + 20, H + 20], [-20, H + 20]);
  return points;
}

const poly = (points) => `polygon ${points.map(([x, y]) => `${x},${y}`).join(' ')}`;

const tmp = mkdtempSync(join(tmpdir(), 'quarnel-bg-'));
try {
  const draw = [];

  // Far ridges, lit by the glow behind them; nearer ones darker.
  const layers = [
    { base: 930, amp: 130, rough: 0.35, step: 44, fill: '#3a2110' },
    { base: 1040, amp: 120, rough: 0.4, step: 36, fill: '#26150b' },
    { base: 1160, amp: 100, rough: 0.45, step: 30, fill: '#170d07' },
  ];
  for (const l of layers) draw.push(`fill ${l.fill}`, poly(ridge(l.base, l.amp, l.rough, l.step)));

  // A keep on the left hill: towers, wall and a lit window.
  const kx = 620;
  const ky = 1010;
  draw.push('fill #120a05');
  draw.push(`rectangle ${kx},${ky - 210} ${kx + 90},${ky + 80}`);
  draw.push(`polygon ${kx - 12},${ky - 210} ${kx + 45},${ky - 300} ${kx + 102},${ky - 210}`);
  draw.push(`rectangle ${kx + 90},${ky - 90} ${kx + 300},${ky + 80}`);
  draw.push(`rectangle ${kx + 300},${ky - 160} ${kx + 370},${ky + 80}`);
  draw.push(`polygon ${kx + 290},${ky - 160} ${kx + 335},${ky - 230} ${kx + 380},${ky - 160}`);
  for (let i = 0; i < 7; i++) draw.push(`rectangle ${kx + 100 + i * 30},${ky - 110} ${kx + 115 + i * 30},${ky - 90}`);
  draw.push('fill #f2af4e');
  draw.push(`rectangle ${kx + 38},${ky - 150} ${kx + 52},${ky - 122}`);
  draw.push(`rectangle ${kx + 328},${ky - 110} ${kx + 340},${ky - 88}`);

  // Foreground ridge last so it overlaps the keep's base.
  draw.push('fill #0b0705', poly(ridge(1300, 80, 0.5, 26)));

  // Embers: small warm dots, blurred afterwards.
  const embers = ['fill #f5c47a'];
  for (let i = 0; i < 260; i++) {
    const x = Math.round(rand() * W);
    const y = Math.round(300 + rand() * (H - 300));
    const r = (0.8 + rand() * 2.6).toFixed(1);
    embers.push(`circle ${x},${y} ${x},${(y + Number(r)).toFixed(1)}`);
  }

  const sky = join(tmp, 'sky.png');
  const glow = join(tmp, 'glow.png');
  const land = join(tmp, 'land.png');
  const dots = join(tmp, 'embers.png');

  execFileSync('convert', ['-size', `${W}x${H}`, 'gradient:#0c0807-#3b1f0c', sky]);
  // Dusk glow behind the ridges, off-centre to the right; cropped from a larger
  // gradient so no edge of it shows. Black adds nothing under "screen".
  const gw = 3400;
  const gh = 2400;
  execFileSync('convert', [
    '-size', `${gw}x${gh}`, 'radial-gradient:#8a521c-black',
    '-crop', `${W}x${H}+${Math.round(gw / 2 - W * 0.58)}+${Math.round(gh / 2 - H * 0.64)}`, '+repage', glow,
  ]);
  execFileSync('convert', ['-size', `${W}x${H}`, 'xc:none', '-draw', draw.join('\n'), '-blur', '0x1.2', land]);
  execFileSync('convert', ['-size', `${W}x${H}`, 'xc:none', '-draw', embers.join('\n'), '-blur', '0x2.5', dots]);

  const full = join(tmp, 'full.png');
  execFileSync('convert', [
    sky, glow, '-compose', 'screen', '-composite',
    land, '-compose', 'over', '-composite',
    dots, '-compose', 'screen', '-composite', full,
  ]);
  // The window is 960 x 680 and never resized, so each picture is the painting
  // scaled to cover that size (centred, as the page's "cover" would) at one
  // and two device pixels per CSS pixel: the page then draws it unscaled, and
  // its web process holds no more pixels than the window shows. Baseline JPEG
  // with full-resolution colour: no banding in the glow (PSNR ~49 dB against
  // the lossless picture), and WebKit decodes it with less memory at its peak
  // than a lossless WebP of the same size.
  const jpeg = ['-strip', '-quality', '92', '-sampling-factor', '1x1', '-interlace', 'none'];
  for (const [name, size] of [['window_bg-2x.jpg', '1920x1360'], ['window_bg-1x.jpg', '960x680']]) {
    const cover = ['-resize', `${size}^`, '-gravity', 'center', '-extent', size];
    execFileSync('convert', [full, ...cover, ...jpeg, join(assets, name)]);
    console.log(`wrote ${join(assets, name)}`);
  }
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
