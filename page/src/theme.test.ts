import { describe, expect, it } from 'vitest';
import { ERROR_RED, GOLD_LIGHT } from './palette';
import css from './styles/base.css?raw';
import { DISABLED_LABEL_ALPHA, DISABLED_VEIL_ALPHA, GOLD, GOLD_DARK, PAGE_BACKGROUND, theme } from './theme';

type Rgb = [number, number, number];
const rgb = (hex: string): Rgb => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)) as Rgb;
const over = (top: Rgb, alpha: number, under: Rgb): Rgb => top.map((v, i) => alpha * v + (1 - alpha) * under[i]) as Rgb;
const luminance = (c: Rgb) =>
  c
    .map((v) => v / 255)
    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
    .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
const contrast = (a: Rgb, b: Rgb) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

describe('disabled filled button', () => {
  it('keeps its label readable (at least 3 : 1) across the whole veiled gradient', () => {
    for (const stop of [GOLD, GOLD_DARK]) {
      const fill = over(rgb(PAGE_BACKGROUND), DISABLED_VEIL_ALPHA, rgb(stop));
      const label = over([255, 255, 255], DISABLED_LABEL_ALPHA, fill);
      expect(contrast(label, fill)).toBeGreaterThanOrEqual(3);
    }
    // The old look, for scale: the plain disabled text colour on bare gold.
    expect(contrast(over([255, 255, 255], 0.3, rgb(GOLD)), rgb(GOLD))).toBeLessThan(1.5);
  });

  it('the theme uses those values', () => {
    const disabled = (theme.components?.MuiButton?.styleOverrides?.containedPrimary as Record<string, Record<string, string>>)['&.Mui-disabled'];
    expect(disabled.color).toBe(`rgba(255, 255, 255, ${DISABLED_LABEL_ALPHA})`);
    expect(disabled.background).toContain(`rgba(10, 10, 12, ${DISABLED_VEIL_ALPHA})`);
    expect(disabled.background).toContain(GOLD);
  });
});

describe('the first screen stylesheet', () => {
  // The first screen (styles/base.css) and the dialog (theme.ts) must look like one page.
  const property = (name: string) => css.match(new RegExp(`--${name}:\\s*([^;]+);`))?.[1].trim();

  it.each([
    ['gold', GOLD],
    ['gold-light', GOLD_LIGHT],
    ['gold-dark', GOLD_DARK],
    ['error-red', ERROR_RED],
    ['page-background', PAGE_BACKGROUND],
    ['disabled-veil', `rgba(10, 10, 12, ${DISABLED_VEIL_ALPHA})`],
    ['disabled-label', `rgba(255, 255, 255, ${DISABLED_LABEL_ALPHA})`],
  ])('--%s is the palette value', (name, value) => {
    expect(property(name)).toBe(value);
  });

  it('draws a disabled filled button with the veil and the pale label', () => {
    const rule = css.match(/\.btn-contained:disabled,\s*\.btn-contained\[aria-disabled='true'\]\s*\{([^}]*)\}/)?.[1] ?? '';
    expect(rule).toMatch(/color:\s*var\(--disabled-label\)/);
    expect(rule).toMatch(/linear-gradient\(var\(--disabled-veil\), var\(--disabled-veil\)\)/);
  });
});
