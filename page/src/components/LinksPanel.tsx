import { useEffect, useState } from 'react';
import { invoke, openUrl } from '../bridge';
import { Button } from './Button';
import { Icon } from './icons';
import './LinksPanel.css';

const LINKS = [
  { label: 'Website', key: 'WEBSITE_URL', icon: 'public' },
  { label: 'Wiki', key: 'WIKI_URL', icon: 'menuBook' },
  { label: 'Register', key: 'REGISTER_URL', icon: 'personAdd' },
  { label: 'Discord', key: 'DISCORD_INVITE', icon: 'forum' },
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
    <nav className="links" aria-label="Links">
      <div className="links-list">
        {LINKS.map(({ label, key, icon }) => (
          <Button
            key={key}
            variant="outlined"
            size="medium"
            className="link-btn"
            startIcon={<Icon name={icon} />}
            onClick={() => open(addresses[key])}
          >
            {label}
          </Button>
        ))}
      </div>
    </nav>
  );
}
