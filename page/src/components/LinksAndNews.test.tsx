import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFake, renderPage, settle, stubNews } from '../test/helpers';
import { LinksPanel } from './LinksPanel';
import { NEWS_BOUND_MS, NewsPanel } from './NewsPanel';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const ok = (body: unknown) => async () => ({ ok: true, json: async () => body });

describe('links panel', () => {
  it('opens each configured address', async () => {
    const fake = installFake();
    renderPage(<LinksPanel />);
    await settle();
    for (const name of ['Website', 'Wiki', 'Register', 'Discord']) fireEvent.click(screen.getByRole('button', { name }));
    await settle();
    expect(fake.openedUrls).toEqual([
      'https://quarnel.test',
      'https://quarnel.test/wiki',
      'https://quarnel.test/register',
      'https://chat.quarnel.test/invite',
    ]);
  });

  it('stays inert until all four addresses have arrived', async () => {
    const fake = installFake().hold('get_config');
    renderPage(<LinksPanel />);
    await settle();
    expect(fake.heldCalls('get_config')).toBe(4);
    fake.release('get_config', { ok: 'https://quarnel.test' });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Website' }));
    await settle();
    expect(fake.callsOf('opener.open_url')).toHaveLength(0);
  });

  it('keeps every button inert when one lookup fails', async () => {
    const fake = installFake();
    fake.on('get_config', ({ key }) => (key === 'WIKI_URL' ? Promise.reject('Configuration key not found: WIKI_URL') : `https://x.test/${key}`));
    renderPage(<LinksPanel />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Website' }));
    fireEvent.click(screen.getByRole('button', { name: 'Discord' }));
    await settle();
    expect(fake.callsOf('opener.open_url')).toHaveLength(0);
  });
});

describe('news panel', () => {
  const ITEMS = [
    { type: 'update', title: 'Frostreach is live', date: '2025-11-02', link: 'https://quarnel.test/n/1' },
    { type: 'Update', title: 'Capitalised category', date: '2025-11-01', link: '' },
    { type: 'news', title: 'No link at all', date: '2025-10-30' },
  ];

  it('fetches API_URL + /launcher/news.php once and shows the items in order', async () => {
    installFake({ config: { API_URL: 'https://api.quarnel.test/v2' } });
    const fetch = stubNews(ok(ITEMS));
    renderPage(<NewsPanel />);
    expect(screen.getByRole('progressbar', { name: 'Loading news' })).toBeInTheDocument();
    await settle();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch.mock.calls[0]).toEqual(['https://api.quarnel.test/v2/launcher/news.php']);
    const titles = screen.getAllByTestId('news-item').map((el) => el.textContent);
    expect(titles).toEqual(['update2025-11-02Frostreach is live', 'Update2025-11-01Capitalised category', 'news2025-10-30No link at all']);
    expect(screen.queryByRole('progressbar')).toBeNull();
  });

  it('makes only items with a non-empty link clickable', async () => {
    const fake = installFake();
    stubNews(ok(ITEMS));
    renderPage(<NewsPanel />);
    await settle();
    const [linked, empty, missing] = screen.getAllByTestId('news-item');
    expect(screen.getAllByRole('link')).toEqual([linked]);
    fireEvent.click(empty);
    fireEvent.click(missing);
    fireEvent.click(linked);
    await settle();
    expect(fake.openedUrls).toEqual(['https://quarnel.test/n/1']);
  });

  it('colours chips by exact category', async () => {
    installFake();
    stubNews(ok(ITEMS));
    renderPage(<NewsPanel />);
    await settle();
    const chips = screen.getAllByTestId('news-item').map((el) => el.querySelector('[data-testid="news-chip"]') as HTMLElement);
    expect(getComputedStyle(chips[0]).color).toBe('rgb(0, 174, 255)');
    expect(getComputedStyle(chips[1]).color).toBe('rgb(160, 160, 160)');
    expect(getComputedStyle(chips[2]).color).toBe('rgb(76, 175, 80)');
  });

  it('shows no chip for an empty or missing category, and keeps a long one whole in its hover text', async () => {
    installFake();
    const long = 'maintenance-window-announcement-for-every-realm';
    stubNews(ok([{ type: '', title: 'Empty category', date: '' }, { title: 'No fields but a title' }, { type: long, title: 't', date: '2025-01-01' }]));
    renderPage(<NewsPanel />);
    await settle();
    const [empty, missing, longType] = screen.getAllByTestId('news-item');
    expect(empty.querySelector('[data-testid="news-chip"]')).toBeNull();
    expect(missing.querySelector('[data-testid="news-chip"]')).toBeNull();
    expect(empty).toHaveTextContent(/^Empty category$/);
    expect(longType.querySelector('[data-testid="news-chip"]')).toHaveAttribute('title', long);
  });

  it.each([
    ['an empty array', ok([])],
    ['JSON that is not an array', ok({ items: [] })],
    ['a failed status', async () => ({ ok: false, json: async () => [] })],
    ['a network failure', async () => Promise.reject(new TypeError('Load failed'))],
    ['a body that is not JSON', async () => ({ ok: true, json: async () => Promise.reject(new SyntaxError('Unexpected token')) })],
  ])('shows "No news available." for %s', async (_name, respond) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    installFake();
    stubNews(respond as () => Promise<{ ok: boolean; json: () => Promise<unknown> }>);
    renderPage(<NewsPanel />);
    await settle();
    expect(screen.getByText('No news available.')).toBeInTheDocument();
    if (_name !== 'an empty array') expect(log.mock.calls[0][0]).toBe('Error fetching news:');
  });

  it('skips items with nothing to show and leaves out fields that are not text', async () => {
    installFake();
    stubNews(
      ok([
        { type: '', title: '', date: '' },
        { type: { a: 1 }, title: ['x'], date: 5, link: 'https://quarnel.test/nothing' },
        { type: 'news', title: { text: 'odd' }, date: '2025-01-01' },
        { title: 'Kept' },
      ]),
    );
    renderPage(<NewsPanel />);
    await settle();
    const rows = screen.getAllByTestId('news-item').map((el) => el.textContent);
    expect(rows).toEqual(['news2025-01-01', 'Kept']);
    expect(document.body.textContent).not.toContain('[object Object]');
  });

  it('stops waiting for a feed that never answers, and still shows a late answer', async () => {
    installFake();
    let answer: (body: unknown) => void = () => {};
    stubNews(() => new Promise((resolve) => (answer = (body) => resolve({ ok: true, json: async () => body }))));
    renderPage(<NewsPanel />);
    await settle(NEWS_BOUND_MS - 100);
    expect(screen.getByRole('progressbar', { name: 'Loading news' })).toBeInTheDocument();
    await settle(200);
    expect(screen.queryByRole('progressbar', { name: 'Loading news' })).toBeNull();
    expect(screen.getByText('No news available.')).toBeInTheDocument();
    answer([{ title: 'Late but welcome' }]);
    await settle();
    expect(screen.getByText('Late but welcome')).toBeInTheDocument();
  });

  it('logs and shows the empty list when API_URL cannot be read, without fetching', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = installFake();
    fake.on('get_config', () => Promise.reject('Configuration key not found: API_URL'));
    const fetch = stubNews(ok(ITEMS));
    renderPage(<NewsPanel />);
    await settle();
    expect(fetch).not.toHaveBeenCalled();
    expect(log).toHaveBeenCalledWith('Error fetching news:', 'Configuration key not found: API_URL');
    expect(screen.getByText('No news available.')).toBeInTheDocument();
  });
});
