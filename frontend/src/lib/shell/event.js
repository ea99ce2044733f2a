// Webview events from the shell. The bridge's listen(event, handler) registers a handler that
// receives {event, payload} and answers (or resolves to) the function that removes it.
import { shellBridge } from '../runtime.js'

export const WINDOW_EVENTS = {
  RESIZED: 'window-resized',
  MOVED: 'window-moved',
  CLOSE_REQUESTED: 'window-close-requested',
  FOCUS: 'window-focus',
  BLUR: 'window-blur',
}

export async function listen(event, handler) {
  const bridge = shellBridge()
  if (!bridge || typeof bridge.listen !== 'function') throw new Error('Desktop shell events are not available')
  const unlisten = await bridge.listen(event, handler)
  return typeof unlisten === 'function' ? unlisten : () => {}
}

export async function once(event, handler) {
  const unlisten = await listen(event, (e) => {
    unlisten()
    handler(e)
  })
  return unlisten
}

export const emit = (event, payload) => shellBridge()?.invoke('event|emit', { event, payload })
