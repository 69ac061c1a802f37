import { describe, expect, it } from 'vitest';
import { chipColours, hasContent, itemLink, text } from './news';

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

describe('news fields', () => {
  it.each([
    ['Frostreach', 'Frostreach'],
    [42, ''],
    [{ a: 1 }, ''], // never "[object Object]"
    [['x'], ''],
    [null, ''],
    [undefined, ''],
  ])('%j is shown as %j', (value, shown) => expect(text(value)).toBe(shown));

  it.each([
    [{ title: 'Only a title' }, true],
    [{ type: 'news' }, true],
    [{ date: '2025-01-01' }, true],
    [{ type: '', title: ' ', date: '' }, false],
    [{ title: { text: 'x' }, date: 7 }, false],
    [{ link: 'https://quarnel.test/a' }, false], // a link alone gives nothing to click on
  ])('%j has content: %s', (item, content) => expect(hasContent(item)).toBe(content));
});
