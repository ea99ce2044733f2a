// Small text formats shared by the screens.

const UNITS = ['B', 'KB', 'MB', 'GB']

// How each screen writes a byte count: the units it scales through (by 1024, never past the
// last), the decimals each unit gets, whether trailing zeros are dropped, and the text for a
// count that is no number (otherwise it reads as zero) or that is not positive.
const BYTE_STYLES = {
  // "0 B", "1.5 KB", "3 GB": library sizes
  short: { units: UNITS, decimals: [1, 1, 1, 1], trim: true },
  // "1.50 KB": the SVP menu's file block
  exact: { units: UNITS, decimals: [2, 2, 2, 2], unknown: 'Unknown' },
  // "1023 B", "2 KB", "5.0 MB": download progress, which names no size until bytes have come
  progress: { units: UNITS, decimals: [0, 0, 1, 1], notPositive: 'Preparing packages' },
  // "1024 KB", "1.0 MB": the sidebar's file size
  file: { units: ['KB', 'MB'], first: 1, decimals: [0, 1] },
}

export function formatBytes(bytes, styleName = 'short') {
  const style = BYTE_STYLES[styleName]
  const n = Number(bytes)
  const valid = bytes !== null && bytes !== undefined && Number.isFinite(n) && n >= 0
  if (!valid && style.unknown) return style.unknown
  if (!(valid && n > 0) && style.notPositive) return style.notPositive
  let value = (valid ? n : 0) / 1024 ** (style.first ?? 0)
  let unit = 0
  while (unit < style.units.length - 1 && value >= 1024) {
    value /= 1024
    unit += 1
  }
  const decimals = style.decimals[unit]
  const text = style.trim ? String(Math.round(value * 10 ** decimals) / 10 ** decimals) : value.toFixed(decimals)
  return `${text} ${style.units[unit]}`
}

const two = (n) => String(n).padStart(2, '0')

// Player and watch-history times: "m:ss", or "h:mm:ss" from one hour on.
export function formatPlaybackTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00'
  const s = Math.floor(seconds)
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`
}

// A count with a comma between each group of three digits ("1,545"), the same in every browser:
// the desktop window's engine may run without the reader's locale and would group nothing.
export function formatCount(value) {
  const n = Number(value)
  if (!Number.isFinite(n)) return String(value)
  const [whole, fraction] = String(Math.abs(n)).split('.')
  const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',')
  return `${n < 0 ? '-' : ''}${grouped}${fraction ? `.${fraction}` : ''}`
}

// "1 image", "2 images", "1,557 directories": a count in the reader's number format with its
// noun, singular only for exactly one. The plural adds "s", or turns a final consonant and "y"
// into "ies"; an irregular one is given.
export function pluralWord(count, singular, pluralForm) {
  if (Number(count) === 1) return singular
  return pluralForm ?? (/[^aeiou]y$/.test(singular) ? `${singular.slice(0, -1)}ies` : `${singular}s`)
}

export const plural = (count, singular, pluralForm) =>
  `${Number(count) || 0} ${pluralWord(count, singular, pluralForm)}`
