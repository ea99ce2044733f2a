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
