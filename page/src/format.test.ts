import { describe, expect, it } from 'vitest';
import { formatBytes, formatPercent, formatRate, formatTimeLeft } from './format';

describe('rate text', () => {
  it.each([
    [0, '0 B/s'],
    [Number.NaN, '0 B/s'],
    [1, '1 B/s'],
    [1023, '1023 B/s'],
    [1024, '1 KB/s'],
    [1536, '1.5 KB/s'],
    [1048575, '1024 KB/s'], // rounding does not move to the next unit
    [1048576, '1 MB/s'],
    [5242880, '5 MB/s'],
    [1024 ** 3, '1 GB/s'], // exact powers land in their own unit
    [1.25 * 1024 ** 4, '1.3 TB/s'],
  ])('%s bytes per second -> %s', (n, text) => {
    expect(formatRate(n)).toBe(text);
  });

  it('keeps a unit outside the table: below 1 B and beyond TB', () => {
    expect(formatBytes(0.5)).toBe('0.5 B');
    expect(formatBytes(2 * 1024 ** 5)).toBe('2048 TB');
  });
});

describe('bar label', () => {
  it.each([
    [0, true, '0.0%'],
    [57.3, false, '57.3%'],
    [(573 / 1000) * 100, false, '57.3%'], // 57.29999…: rounds, not truncated, below the top end
    [99.94, false, '99.9%'],
    [(999999 / 1000000) * 100, false, '99.9%'], // would round to 100.0
    [99.96, false, '99.9%'],
    [100, false, '100.0%'], // a full fill never reads less
    [120, false, '100.0%'],
    [100, true, '100.0%'],
    [99.96, true, '100.0%'],
  ])('%s (finished: %s) -> %s', (v, finished, text) => expect(formatPercent(v, finished)).toBe(text));
});

describe('time left', () => {
  it.each([
    [0, 1000, ''], // nothing left
    [1000, 0, ''], // no rate yet: no guess
    [1000, Number.NaN, ''],
    [59 * 1000, 1000, 'less than a minute left'],
    [60 * 1000, 1000, 'about 1 min left'],
    [150 * 1000, 1000, 'about 3 min left'], // 2.5 min rounds up
    [89 * 60 * 1000, 1000, 'about 89 min left'],
    [90 * 60 * 1000, 1000, 'about 2 h left'],
    [3 * 24 * 3600 * 1000, 1000, 'more than two days left'],
  ])('%s bytes at %s B/s -> %s', (remaining, rate, text) => expect(formatTimeLeft(remaining, rate)).toBe(text));
});
