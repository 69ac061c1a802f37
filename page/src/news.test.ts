import { describe, expect, it } from 'vitest';
import { chipColours, itemLink } from './news';

describe('news chip colours', () => {
  it.each([
    ['update', '#00aeff'],
    ['event', '#f2af4e'],
    ['hotfix', '#ff4444'],
    ['news', '#4caf50'],
    ['Update', '#a0a0a0'], // exact, case-sensitive match
    ['', '#a0a0a0'],
    ['constructor', '#a0a0a0'], // not fooled by the object prototype
    [undefined, '#a0a0a0'],
  ])('%s -> %s, background at alpha 22', (type, colour) => {
    expect(chipColours(type)).toEqual({ color: colour, background: `${colour}22` });
  });
});

describe('news links', () => {
  it.each([
    [{ link: 'https://quarnel.test/a' }, 'https://quarnel.test/a'],
    [{ link: '' }, null],
    [{}, null],
    [{ link: 42 }, null],
  ])('%j -> %s', (item, link) => expect(itemLink(item)).toBe(link));
});
