// The repair is started from the settings dialog but followed by the play
// panel, which must show it at once and show its failure: the two share this.
import { invoke } from './bridge';

export type RepairNews = { type: 'repair' } | { type: 'repair-failed'; message: string };

const listeners = new Set<(news: RepairNews) => void>();

export function onRepair(listener: (news: RepairNews) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function tell(news: RepairNews): void {
  for (const listener of [...listeners]) listener(news);
}

export function repairClient(): void {
  tell({ type: 'repair' });
  invoke('repair_client').catch((error) => {
    console.error('Repair failed:', error);
    tell({ type: 'repair-failed', message: typeof error === 'string' ? error : String(error) });
  });
}
