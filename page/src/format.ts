const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/**
 * Byte count with one decimal and a binary unit: 1536 -> "1.5 KB".
 * Rates under 1 B are written in B and rates beyond the TB range in TB, so a
 * text always has a unit.
 */
export function formatBytes(n: number): string {
  if (!n || !Number.isFinite(n) || n < 0) return '0 B';
  // Step through the units instead of using logarithms: log(1024^3)/log(1024)
  // is not exactly 3 in floating point.
  let i = 0;
  while (i < UNITS.length - 1 && n >= 1024 ** (i + 1)) i++;
  const value = Math.round((n / 1024 ** i) * 10) / 10;
  return `${value} ${UNITS[i]}`;
}

export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

/**
 * Bar label: one decimal and a percent sign. A full fill always reads
 * 100.0%; below it, until the run has finished, the label stops at 99.9%:
 * rounding 99.95 up would announce a finished run while "Play" is still off.
 */
export function formatPercent(value: number, finished = true): string {
  if (value >= 100) return '100.0%';
  const text = value.toFixed(1);
  if (!finished && text === '100.0') return '99.9%';
  return `${text}%`;
}

/**
 * Time left at the current rate, in rough words: the rate is an average and
 * a precise figure would jump about. Empty when no estimate can be given.
 */
export function formatTimeLeft(remainingBytes: number, bytesPerSecond: number): string {
  if (!(remainingBytes > 0) || !(bytesPerSecond > 0) || !Number.isFinite(bytesPerSecond)) return '';
  const seconds = remainingBytes / bytesPerSecond;
  if (seconds < 60) return 'less than a minute left';
  const minutes = Math.round(seconds / 60);
  if (minutes < 90) return `about ${minutes} min left`;
  const hours = Math.round(minutes / 60);
  if (hours < 48) return `about ${hours} h left`;
  return 'more than two days left';
}
