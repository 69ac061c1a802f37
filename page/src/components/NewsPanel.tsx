import { useEffect, useState } from 'react';
import { invoke, openUrl } from '../bridge';
import { chipColours, hasContent, itemLink, text, type NewsItem } from '../news';
import './NewsPanel.css';

async function fetchNews(): Promise<NewsItem[]> {
  const api = await invoke<string>('get_config', { key: 'API_URL' });
  const response = await fetch(`${api}/launcher/news.php`);
  if (!response.ok) throw new Error('Failed to fetch news');
  const body: unknown = await response.json();
  if (!Array.isArray(body)) throw new Error('News feed is not a list');
  return body.filter((item): item is NewsItem => item !== null && typeof item === 'object' && hasContent(item));
}

/** How long the spinner turns before the panel says there is no news; a later answer still fills it. */
export const NEWS_BOUND_MS = 10000;

function NewsEntry({ item }: { item: NewsItem }) {
  const link = itemLink(item);
  const { color, background } = chipColours(item.type);
  const type = text(item.type).trim();
  const date = text(item.date);
  const open = () => {
    if (link) openUrl(link).catch(() => {});
  };
  return (
    <li
      className="news-item"
      data-testid="news-item"
      role={link ? 'link' : undefined}
      tabIndex={link ? 0 : undefined}
      onClick={link ? open : undefined}
      onKeyDown={link ? (e) => e.key === 'Enter' && open() : undefined}
    >
      {(type || date) && (
        <div className="news-meta">
          {type && (
            // The chip's colours depend on the item's category.
            <span className="news-chip" data-testid="news-chip" title={type} style={{ color, background }}>
              <span className="news-chip-label">{type}</span>
            </span>
          )}
          {date && (
            <span className="type-caption news-date" title={date}>
              {date}
            </span>
          )}
        </div>
      )}
      <p className="type-body2 news-title" data-testid="news-title">
        {text(item.title)}
      </p>
    </li>
  );
}

export function NewsPanel() {
  const [items, setItems] = useState<NewsItem[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let alive = true;
    const bound = setTimeout(() => setLoading(false), NEWS_BOUND_MS);
    fetchNews()
      .then((list) => alive && setItems(list))
      .catch((error) => console.error('Error fetching news:', error))
      .finally(() => {
        clearTimeout(bound);
        if (alive) setLoading(false);
      });
    return () => {
      alive = false;
      clearTimeout(bound);
    };
  }, []);

  return (
    <section className="news" aria-label="News">
      <div className="news-head">
        <h2 className="type-subtitle1 news-heading">News</h2>
        <div className="news-rule" />
      </div>
      <div className="news-list" data-testid="news-list">
        {loading ? (
          <div className="news-loading">
            <span className="spinner" role="progressbar" aria-label="Loading news">
              <svg className="spinner-svg" viewBox="22 22 44 44">
                <circle className="spinner-circle" cx="44" cy="44" r="20.2" fill="none" strokeWidth="3.6" />
              </svg>
            </span>
          </div>
        ) : items.length === 0 ? (
          <p className="type-body2 news-empty">No news available.</p>
        ) : (
          <ul className="news-items">
            {items.map((item, i) => (
              <NewsEntry key={i} item={item} />
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
