// Pure rules of the video player: what a key does, where a seek lands, how gestures, speeds,
// display modes, preview frames, stream retries and the countdown to the next item decide.

// The quality the user chose for the web player, kept in local storage.
export const QUALITY_KEY = 'video_quality_preference'

export const SPEED_STEP = 0.25
export const MIN_SPEED = 0.25
export const MAX_SPEED = 4
export const FRAME_STEP_SECONDS = 1 / 30
export const VOLUME_STEP = 0.05
export const TAP_SEEK_SECONDS = 10
export const DISPLAY_MODES = ['fit', 'original', 'fill']

// The keys of a video item, after the curation and delete-dialog keys and before the viewer's
// navigation. Plain arrows page through the items (the viewer does that), so they answer null
// here; f and v are the viewer's own. Answers {action, amount?} or null.
export function videoKeyAction(e) {
  if (e.altKey) return null
  const ctrl = e.ctrlKey || e.metaKey
  if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
    const sign = e.key === 'ArrowLeft' ? -1 : 1
    if (ctrl) return { action: 'seek', amount: 30 * sign }
    if (e.shiftKey) return { action: 'seek', amount: sign }
    return null
  }
  if (ctrl) return null
  switch (e.key) {
    case ' ': case 'Spacebar': return { action: 'play-pause' }
    case 'ArrowUp': return { action: 'volume', amount: VOLUME_STEP }
    case 'ArrowDown': return { action: 'volume', amount: -VOLUME_STEP }
    case 'm': case 'M': return { action: 'mute' }
    case '+': case '=': case ']': return { action: 'faster' }
    case '-': case '[': return { action: 'slower' }
    case 'Backspace': return { action: 'normal-speed' }
    case 'e': case 'E': return { action: 'frame' }
    case 'c': case 'C': return { action: 'subtitles' }
    case 'i': case 'I': return { action: 'stats' }
    case 'b': case 'B': return { action: 'bare' }
    default: return null
  }
}

const round2 = (n) => Math.round(n * 100) / 100
export const fasterSpeed = (speed) => Math.min(MAX_SPEED, round2(speed + SPEED_STEP))
export const slowerSpeed = (speed) => Math.max(MIN_SPEED, round2(speed - SPEED_STEP))
export const clampVolume = (v) => Math.min(1, Math.max(0, Number(v) || 0))

// "1.5x", "0.25x", "2x": two decimals with trailing zeros and a trailing point removed.
export function speedLabel(speed) {
  return `${Number(speed).toFixed(2).replace(/0+$/, '').replace(/\.$/, '')}x`
}

export function nextDisplayMode(mode) {
  const i = DISPLAY_MODES.indexOf(mode)
  return DISPLAY_MODES[(i + 1) % DISPLAY_MODES.length]
}

// Whether a target (absolute seconds) is inside what an interpolated stream has buffered: its
// stream-relative time is not before the stream and lies in a buffered range of the element
// widened by half a second, or, with no range known, within the buffered duration.
export function svpTargetBuffered(target, offset, ranges, bufferedDuration) {
  const relative = target - offset
  if (relative < -0.25) return false
  if (ranges.length === 0) return relative >= -0.5 && relative <= bufferedDuration + 0.5
  return ranges.some(([start, end]) => relative >= start - 0.5 && relative <= end + 0.5)
}

// Whether a target can be reached inside the transcode that is playing, or needs a restart.
export function seekWithinStream(target, offset, buffered) {
  return target >= offset - 1 && target <= offset + Math.max(0, buffered) + 2
}

export const clampTime = (t, duration) => Math.max(0, duration > 0 ? Math.min(t, duration) : t)

// The pointer's fraction along an element, 0..1.
export function pointerFraction(clientX, rect) {
  if (!rect || !(rect.width > 0)) return 0
  return Math.min(1, Math.max(0, (clientX - rect.left) / rect.width))
}

// A tap on the picture: the left third seeks back, the right third forward, the middle plays.
export function tapZone(fraction) {
  if (fraction < 0.33) return 'back'
  if (fraction > 0.67) return 'forward'
  return 'toggle'
}

// Seconds a horizontal touch drag seeks: none until it clearly runs sideways, then ten seconds
// for every 50 pixels past the first 20.
export function dragSeekAmount(dx, dy) {
  const ax = Math.abs(dx)
  if (ax <= 20 || ax <= 1.5 * Math.abs(dy)) return null
  return Math.sign(dx) * Math.ceil((ax - 20) / 50 + 0.001) * 10
}

// The preview frame shown at a fraction of the timeline.
export function previewFrameIndex(fraction, count) {
  if (!(count > 0)) return -1
  return Math.min(count - 1, Math.max(0, Math.floor(fraction * count)))
}

// Back-off before retry n (1-based) of a failed interpolated stream.
export const SVP_STREAM_RETRIES = 10
export function retryDelayMs(n) {
  return Math.min(1000 * 2 ** (n - 1), 30000)
}

// Seconds buffered ahead of `time` in the range that holds it.
export function bufferedAhead(ranges, time) {
  const range = ranges.find(([start, end]) => time >= start - 0.1 && time <= end)
  return range ? range[1] - time : 0
}

export function timeRanges(buffered) {
  const out = []
  for (let i = 0; i < (buffered?.length || 0); i += 1) out.push([buffered.start(i), buffered.end(i)])
  return out
}

// Whether an `ended` event may start the countdown to the next item. A stream that stopped
// short of the source's end (or of what it had buffered) only paused for data.
export function mayAutoAdvance({ hasNext, transitioning, buffering, pendingSeek, streaming, duration, position, bufferedEnd, readyState }) {
  if (!hasNext || transitioning || buffering || (pendingSeek !== null && pendingSeek !== undefined)) return false
  if (streaming) {
    if (!(duration > 0)) return false
    if (duration - position > 0.75) return false
    if (bufferedEnd > 0 && bufferedEnd - position > 0.75) return false
    if (readyState < 2) return false
  }
  if (duration > 0 && duration - position > 2) return false
  return true
}

// The stage text sent to the desktop shell for a media event of a directly opened file.
export function directFileStage(name, video) {
  const fixed = (n) => (Number.isFinite(n) ? n.toFixed(3) : String(n))
  let text = `${name} ready=${video.readyState} network=${video.networkState} time=${fixed(video.currentTime)} duration=${fixed(video.duration)} paused=${Boolean(video.paused)} loop=${Boolean(video.loop)}`
  if (video.error) text += ` error=${video.error.code}:${video.error.message || ''}`
  return text
}

// Seconds a play may stop short of the declared length and still count as having reached the end.
export const CUT_SHORT_SECONDS = 1.5

// Where a file cut short (a download broken off) really ends: `there`, the end of what could be
// played, when it lies more than `CUT_SHORT_SECONDS` before the `declared` length its header
// gives; null for a file that is whole or whose length is unknown.
export function cutShortEnd(there, declared) {
  if (!(there > 0) || !(declared > 0) || !Number.isFinite(declared)) return null
  return declared - there > CUT_SHORT_SECONDS ? there : null
}
