// Control of the current (frameless) window: the operations its own title bar and resize edges
// need, and the events that tell when it changed.
import { invoke } from './core.js'
import { listen, WINDOW_EVENTS } from './event.js'

export const minimize = () => invoke('window|minimize')
export const maximize = () => invoke('window|maximize')
export const unmaximize = () => invoke('window|unmaximize')
export const isMaximized = async () => Boolean(await invoke('window|is_maximized'))
export const close = () => invoke('window|close')
export const startDragging = () => invoke('window|start_dragging')
export const startResizeDragging = (direction) => invoke('window|start_resize_dragging', { direction })

export const onResized = (handler) => listen(WINDOW_EVENTS.RESIZED, handler)

// Calls handler(focused) whenever the window gains or loses the focus.
export async function onFocusChanged(handler) {
  const offFocus = await listen(WINDOW_EVENTS.FOCUS, () => handler(true))
  const offBlur = await listen(WINDOW_EVENTS.BLUR, () => handler(false))
  return () => {
    offFocus()
    offBlur()
  }
}
