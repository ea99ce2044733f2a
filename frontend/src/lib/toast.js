// Page-wide notices. `toast` hands each notice to every mounted container; with none mounted
// the notice is dropped, which is what callers outside components rely on.

const DEFAULT_DURATION = 4000
const ERROR_DURATION = 6000

let nextId = 1
const listeners = new Set()

export function subscribeToasts(listener) {
  listeners.add(listener)
  return () => listeners.delete(listener)
}

export function toast(message, type = 'info', duration = DEFAULT_DURATION) {
  const item = { id: nextId++, message: String(message), type, duration }
  for (const listener of [...listeners]) listener(item)
  return item.id
}

toast.success = (message, duration = DEFAULT_DURATION) => toast(message, 'success', duration)
toast.warning = (message, duration = DEFAULT_DURATION) => toast(message, 'warning', duration)
toast.info = (message, duration = DEFAULT_DURATION) => toast(message, 'info', duration)
toast.error = (message, duration = ERROR_DURATION) => toast(message, 'error', duration)

export const TOAST_ICONS = { success: '✓', error: '✗', warning: '⚠', info: 'ℹ' }
export const TOAST_EXIT_MS = 300

export default toast
