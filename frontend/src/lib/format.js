// Small text formats shared by the screens.

const UNITS = ['B', 'KB', 'MB', 'GB']

export function formatBytes(bytes) {
  if (!bytes) return '0 B'
  let unit = 0
  let value = bytes
  while (unit < UNITS.length - 1 && value >= 1024) {
    value /= 1024
    unit += 1
  }
  return `${String(Math.round(value * 10) / 10)} ${UNITS[unit]}`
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

// "1 image", "2 images", "1,557 directories": a count in the reader's number format with its
// noun, singular only for exactly one. The plural adds "s", or turns a final consonant and "y"
// into "ies"; an irregular one is given.
export function pluralWord(count, singular, pluralForm) {
  if (Number(count) === 1) return singular
  return pluralForm ?? (/[^aeiou]y$/.test(singular) ? `${singular.slice(0, -1)}ies` : `${singular}s`)
}

export const plural = (count, singular, pluralForm) =>
  `${Number(count) || 0} ${pluralWord(count, singular, pluralForm)}`
