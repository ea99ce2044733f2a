// Pictures this page has already received. The browser keeps a page's loaded pictures for any later
// picture element with the same address, which has it complete at once, so a tile that shows one of
// these draws it straight away: the fade-in is for a picture still on its way. The first screen's
// pictures, asked for while the interface itself loads, are the ones it matters most for: faded in
// although they are there, they would hold back the first screen by the fade and, where the window
// composites without a GPU, by the compiling of what the fade draws with.

// Only the most recent ones are remembered: a long scroll through a large library is not kept.
export const REMEMBERED_PICTURES = 2000

const received = new Set()
// Pictures asked for early, by address, until they have arrived (or failed): held here, none is
// dropped half-way.
const awaited = new Map()

export function pictureReceived(url) {
  if (!url) return
  awaited.delete(url)
  received.delete(url)
  received.add(url)
  if (received.size > REMEMBERED_PICTURES) received.delete(received.values().next().value)
}

// An early request's picture element, looked at when a tile asks before its load event has run.
export function pictureAwaited(url, img) {
  if (url) awaited.set(url, img)
}

export function pictureFailed(url) {
  awaited.delete(url)
  received.delete(url)
}

export function pictureAlreadyReceived(url) {
  if (!url) return false
  if (received.has(url)) return true
  const img = awaited.get(url)
  if (img && img.complete && img.naturalWidth > 0) {
    pictureReceived(url)
    return true
  }
  return false
}
