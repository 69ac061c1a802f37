import { useEffect, useState } from 'react';
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import CircularProgress from '@mui/material/CircularProgress';
import Typography from '@mui/material/Typography';
import { invoke, openUrl } from '../bridge';
import { chipColours, itemLink, text, type NewsItem } from '../news';
import { GOLD } from '../theme';

async function fetchNews(): Promise<NewsItem[]> {
  const api = await invoke<string>('get_config', { key: 'API_URL' });
  const response = await fetch(`${api}/launcher/news.php`);
  if (!response.ok) throw new Error('Failed to fetch news');
  const body: unknown = await response.json();
  if (!Array.isArray(body)) throw new Error('News feed is not a list');
  return body.filter((item): item is NewsItem => item !== null && typeof item === 'object');
}

function NewsEntry({ item }: { item: NewsItem }) {
  const link = itemLink(item);
  const { color, background } = chipColours(item.type);
  const type = text(item.type).trim();
  const date = text(item.date);
  const open = () => {
    if (link) openUrl(link).catch(() => {});
  };
  return (
    <Box
      component="li"
      data-testid="news-item"
      role={link ? 'link' : undefined}
      tabIndex={link ? 0 : undefined}
      onClick={link ? open : undefined}
      onKeyDown={link ? (e) => e.key === 'Enter' && open() : undefined}
      sx={{
        listStyle: 'none',
        display: 'flex',
        flexDirection: 'column',
        gap: 0.5,
        minWidth: 0,
        p: '12px 8px',
        borderBottom: '1px solid rgba(255,255,255,0.05)',
        borderRadius: '12px',
        cursor: link ? 'pointer' : 'default',
        ...(link
          ? {
              '&:hover': { background: 'rgba(255,255,255,0.03)' },
              '&:focus-visible': { outline: `2px solid ${GOLD}`, outlineOffset: -2 },
            }
          : {}),
      }}
    >
      {(type || date) && (
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, minWidth: 0 }}>
          {/* A long category is cut with an ellipsis (full text on hover); the date never wraps. */}
          {type && (
            <Chip
              data-testid="news-chip"
              label={type}
              title={type}
              size="small"
              sx={{
                height: 20,
                maxWidth: '60%',
                flexShrink: 1,
                fontSize: 10,
                fontWeight: 600,
                textTransform: 'uppercase',
                color,
                background,
                '& .MuiChip-label': { px: 1 },
              }}
            />
          )}
          {date && (
            <Typography
              variant="caption"
              title={date}
              sx={{ color: 'text.secondary', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis', minWidth: 0, flexShrink: 0, maxWidth: '40%' }}
            >
              {date}
            </Typography>
          )}
        </Box>
      )}
      <Typography variant="body2" data-testid="news-title" sx={{ fontWeight: 500, overflowWrap: 'anywhere' }}>
        {text(item.title)}
      </Typography>
    </Box>
  );
}

export function NewsPanel() {
  const [items, setItems] = useState<NewsItem[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let alive = true;
    fetchNews()
      .then((list) => alive && setItems(list))
      .catch((error) => console.error('Error fetching news:', error))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, []);

  return (
    <Box
      component="section"
      aria-label="News"
      sx={{ gridColumn: 2, gridRow: 1, mt: '2px', display: 'flex', flexDirection: 'column', overflow: 'hidden', minHeight: 0 }}
    >
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5, mb: 1.5 }}>
        <Typography variant="subtitle1" component="h2" sx={{ fontWeight: 700, color: GOLD, textTransform: 'uppercase', letterSpacing: '2px' }}>
          News
        </Typography>
        <Box sx={{ flex: 1, height: '1px', background: 'linear-gradient(90deg, rgba(242,175,78,0.6), transparent)' }} />
      </Box>
      <Box
        data-testid="news-list"
        sx={{
          flex: 1,
          minHeight: 0,
          overflowY: 'auto',
          pr: 1,
          '&::-webkit-scrollbar': { width: 6 },
          '&::-webkit-scrollbar-track': { background: 'transparent' },
          '&::-webkit-scrollbar-thumb': { background: 'rgba(255,255,255,0.1)', borderRadius: 10 },
          '&::-webkit-scrollbar-thumb:hover': { background: 'rgba(242,175,78,0.6)' },
        }}
      >
        {loading ? (
          <Box sx={{ display: 'flex', justifyContent: 'center', py: 4 }}>
            <CircularProgress size={24} color="primary" aria-label="Loading news" />
          </Box>
        ) : items.length === 0 ? (
          <Typography variant="body2" sx={{ color: 'text.secondary', py: 2 }}>
            No news available.
          </Typography>
        ) : (
          <Box component="ul" sx={{ m: 0, p: 0 }}>
            {items.map((item, i) => (
              <NewsEntry key={i} item={item} />
            ))}
          </Box>
        )}
      </Box>
    </Box>
  );
}
