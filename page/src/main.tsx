import { createRoot, hydrateRoot } from 'react-dom/client';
import { App } from './App';

async function start() {
  // Only `vite --mode fake` (and `npm run dev`) bring in the in-memory native
  // side; in every other build this branch is removed and the page talks to
  // the shell's shim.
  if (import.meta.env.MODE === 'fake') {
    const { installDemo } = await import('./fake/demo');
    installDemo();
  }
  // No StrictMode: its double effects would start the synchronisation, the
  // news fetch and the update check twice, and each must run once per run.
  const root = document.getElementById('root')!;
  // The built document already holds the first state's markup and styles
  // (scripts/prerender.mjs), painted before this script ran: take it over.
  // The dev server's document is empty.
  if (root.firstElementChild) hydrateRoot(root, <App />);
  else createRoot(root).render(<App />);
}

void start();
