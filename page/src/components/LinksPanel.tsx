import { useEffect, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Stack from '@mui/material/Stack';
import ForumIcon from '@mui/icons-material/Forum';
import MenuBookIcon from '@mui/icons-material/MenuBook';
import PersonAddIcon from '@mui/icons-material/PersonAdd';
import PublicIcon from '@mui/icons-material/Public';
import { invoke, openUrl } from '../bridge';
import { GOLD } from '../theme';

const LINKS = [
  { label: 'Website', key: 'WEBSITE_URL', Icon: PublicIcon },
  { label: 'Wiki', key: 'WIKI_URL', Icon: MenuBookIcon },
  { label: 'Register', key: 'REGISTER_URL', Icon: PersonAddIcon },
  { label: 'Discord', key: 'DISCORD_INVITE', Icon: ForumIcon },
] as const;

type Addresses = Record<(typeof LINKS)[number]['key'], string>;

const EMPTY: Addresses = { WEBSITE_URL: '', WIKI_URL: '', REGISTER_URL: '', DISCORD_INVITE: '' };

export function LinksPanel() {
  const [addresses, setAddresses] = useState<Addresses>(EMPTY);

  useEffect(() => {
    let alive = true;
    // All four or none: one failed lookup leaves every button inert.
    Promise.all(LINKS.map(({ key }) => invoke('get_config', { key })))
      .then((values) => {
        if (!alive) return;
        const next = { ...EMPTY };
        LINKS.forEach(({ key }, i) => {
          next[key] = typeof values[i] === 'string' ? (values[i] as string) : '';
        });
        setAddresses(next);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const open = (address: string) => {
    if (!address) return;
    openUrl(address).catch(() => {
      // The opener refuses some schemes; nothing to show for it.
    });
  };

  return (
    <Box component="nav" aria-label="Links" sx={{ gridColumn: 1, gridRow: 1, display: 'flex', flexDirection: 'column', pt: 0.5, minHeight: 0 }}>
      <Stack spacing={1.5}>
        {LINKS.map(({ label, key, Icon }) => (
          <Button
            key={key}
            variant="outlined"
            size="medium"
            fullWidth
            startIcon={<Icon />}
            onClick={() => open(addresses[key])}
            sx={{
              justifyContent: 'flex-start',
              py: '9.6px',
              color: 'text.primary',
              borderColor: 'rgba(255,255,255,0.1)',
              background: 'rgba(255,255,255,0.03)',
              backdropFilter: 'blur(10px)',
              '&:hover': { borderColor: GOLD, background: 'rgba(242, 175, 78, 0.08)' },
            }}
          >
            {label}
          </Button>
        ))}
      </Stack>
    </Box>
  );
}
