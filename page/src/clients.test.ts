import { describe, expect, it } from 'vitest';
import { chooseClient, clientNames } from './clients';

const BOTH = ['Quarnel OpenGL', 'Quarnel DirectX'];

describe('client choice', () => {
  it.each([
    [BOTH, 1, 'Quarnel DirectX'],
    [BOTH, 2, 'Quarnel OpenGL'],
    [BOTH, 0, 'Quarnel DirectX'], // unknown engine: first DirectX
    [BOTH, undefined, 'Quarnel DirectX'], // engine lookup failed
    [['Classic', 'Quarnel OpenGL'], 1, 'Classic'], // no DirectX at all: first name
    [['Classic', 'Next'], 2, 'Classic'],
    [['A DIRECTX', 'b directx'], 1, 'A DIRECTX'], // case-insensitive, first match
    [[], 1, ''],
  ] as [string[], number | undefined, string][])('%j with engine %s -> %j', (names, engine, chosen) => {
    expect(chooseClient(names, engine)).toBe(chosen);
  });

  it('takes the CLIENTS keys in delivered order, and nothing from a non-object', () => {
    expect(clientNames({ b: 1, a: 2 })).toEqual(['b', 'a']);
    expect(clientNames(null)).toEqual([]);
    expect(clientNames(['x'])).toEqual([]);
    expect(clientNames('x')).toEqual([]);
  });
});
