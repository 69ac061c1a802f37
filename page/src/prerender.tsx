// Renders the page's first state to HTML at build time, so the document's
// first paint is the page itself (its styles inline beside the markup)
// before the script has run; the script then hydrates that markup.
import { renderToString } from 'react-dom/server';
import { App } from './App';

export function render(): string {
  return renderToString(<App />);
}
