// The cast status stream's messages as the viewer reads them, and the small rules of its
// relative cast commands.

const objectOr = (value) => (value && typeof value === 'object' && !Array.isArray(value) ? value : {})
const firstDefined = (...values) => values.find((v) => v !== undefined && v !== null)

// A message with a `type` is already normalised; a server status message becomes
// "cast_status" or, once the device is idle, "cast_disconnected".
export function normalizeCastEvent(message) {
  if (message && typeof message === 'object' && message.type) return message
  const event = objectOr(message)
  const live = objectOr(event.live)
  const media = objectOr(event.current_media)
  let state = firstDefined(live.status, event.status, 'idle')
  if (state === 'casting') state = 'playing'
  const data = {
    state,
    current_time: firstDefined(live.current_time, live.position, media.position, 0),
    duration: firstDefined(live.duration, media.duration, 0),
    volume: firstDefined(live.volume, 1),
    title: live.title ?? null,
  }
  return { type: state === 'idle' || state === 'stopped' ? 'cast_disconnected' : 'cast_status', data }
}

// The target of a relative seek: from the current time, kept within the duration when known.
export function relativeSeekTarget(status, delta) {
  const current = Number(status?.current_time) || 0
  const duration = Number(status?.duration) || 0
  const target = current + delta
  return duration > 0 ? Math.min(Math.max(target, 0), duration) : Math.max(target, 0)
}

export function relativeVolume(status, delta) {
  const volume = status?.volume ?? 1
  return Math.min(Math.max(volume + delta, 0), 1)
}

export const devicesFoundText = (count) => `${count} device${count === 1 ? '' : 's'} found`
