export interface NewsItem {
  type?: unknown;
  title?: unknown;
  date?: unknown;
  link?: unknown;
}

const CATEGORY_COLOURS: Record<string, string> = {
  update: '#00aeff',
  event: '#f2af4e',
  hotfix: '#ff4444',
  news: '#4caf50',
};
export const FALLBACK_COLOUR = '#a0a0a0';

/** Exact, case-sensitive match; own keys only, so "constructor" stays grey. */
export function categoryColour(type: unknown): string {
  if (typeof type === 'string' && Object.prototype.hasOwnProperty.call(CATEGORY_COLOURS, type)) {
    return CATEGORY_COLOURS[type];
  }
  return FALLBACK_COLOUR;
}

export function chipColours(type: unknown): { color: string; background: string } {
  const color = categoryColour(type);
  return { color, background: `${color}22` };
}

export function itemLink(item: NewsItem): string | null {
  return typeof item.link === 'string' && item.link !== '' ? item.link : null;
}

/** A field as shown: only strings are text; anything else the server sends is left out. */
export function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** An item with nothing to show (every field empty or not text) takes no row. */
export function hasContent(item: NewsItem): boolean {
  return [item.type, item.title, item.date].some((field) => text(field).trim() !== '');
}
