// Which setting the page runs in, decided from what the window offers. Every test reads the
// window afresh, so tests can stage a setting before calling.

// The desktop shell injects this object at document start; its presence is what makes a page a
// desktop page. It offers invoke(command, args) -> Promise and listen(event, handler) -> unlisten.
export const SHELL_BRIDGE_KEY = '__MIRROWDALE_SHELL__'
// The shell also publishes the local server's port at document start (it may differ from the
// default when MIRROWDALE_PORT names another).
export const SHELL_PORT_KEY = '__MIRROWDALE_PORT__'
export const DEFAULT_LOCAL_PORT = 8790

const DEV_PORTS = new Set(['5173', '5174', '5175', '5210'])

const win = () => (typeof window === 'undefined' ? undefined : window)
const userAgent = () => (typeof navigator === 'undefined' ? '' : navigator.userAgent || '')

export function shellBridge() {
  const w = win()
  const bridge = w && w[SHELL_BRIDGE_KEY]
  return bridge && typeof bridge.invoke === 'function' ? bridge : null
}

export const isDesktopApp = () => shellBridge() !== null
export const isMobileApp = () => isDesktopApp() && /android|iphone|ipad|ipod/i.test(userAgent())
export const isLinuxDesktopApp = () => isDesktopApp() && !isMobileApp() && userAgent().includes('Linux')
export const isWindowsOrMacDesktopApp = () =>
  isDesktopApp() && !isMobileApp() && /Windows|Macintosh|Mac OS X/.test(userAgent())

export function isDevelopmentPage() {
  const w = win()
  return Boolean(w && w.location && DEV_PORTS.has(w.location.port))
}

// The port of the local server as the shell reports it; anything that is not a valid TCP port
// falls back to the default so a missing or garbled value never breaks the page.
export function localServerPort() {
  const w = win()
  const raw = w ? w[SHELL_PORT_KEY] : undefined
  const port = typeof raw === 'string' && /^\d+$/.test(raw.trim()) ? Number(raw.trim()) : raw
  return Number.isInteger(port) && port > 0 && port < 65536 ? port : DEFAULT_LOCAL_PORT
}

export const loopbackOrigin = () => `http://127.0.0.1:${localServerPort()}`

export function pageOrigin() {
  const w = win()
  return w && w.location ? w.location.origin : ''
}
