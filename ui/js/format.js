// How the page writes values: error texts, outside values as text, base names, sizes and durations.

// A command's error arrives as its own text; the page's own errors read "Error: {message}".
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return `Error: ${error.message}`;
  if (error && typeof error.message === 'string') return `Error: ${error.message}`;
  return String(error);
}

export function text(value) {
  return value === null || value === undefined ? '' : String(value);
}

// The part after the last "\" or "/".
export function baseName(path) {
  const value = text(path);
  return value.slice(Math.max(value.lastIndexOf('/'), value.lastIndexOf('\\')) + 1);
}

// Sizes and speeds: decimal units, two decimals from KB up, an exact half rounds up.
const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatRemoteSize(value) {
  const number = Number(value);
  if (!Number.isFinite(number) || number <= 0) return '0 B';
  let k = 0;
  while (k < SIZE_UNITS.length - 1 && number >= 1000 ** (k + 1)) k += 1;
  if (k === 0) return `${Math.round(number)} B`;
  let hundredths;
  if (Number.isSafeInteger(number)) {
    // Integer arithmetic keeps 1005 bytes at "1.01 KB" where binary fractions would round down.
    const divisor = 10 ** (3 * k - 2);
    hundredths = Math.floor(number / divisor);
    if (2 * (number - hundredths * divisor) >= divisor) hundredths += 1;
  } else {
    hundredths = Math.round((number / 1000 ** k) * 100);
  }
  const whole = Math.floor(hundredths / 100);
  return `${whole}.${String(hundredths % 100).padStart(2, '0')} ${SIZE_UNITS[k]}`;
}

export function formatTransferTime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '--';
  const s = Math.ceil(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${r}s`;
  return `${r}s`;
}
