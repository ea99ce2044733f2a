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

// The port this page reaches its own server on: the shell's port inside the desktop window, the
// page's port in a browser (the server serves the page itself). The stored network settings may
// name another port that nothing listens on, so addresses offered to other devices use this one.
export function servingPort() {
  if (isDesktopApp()) return localServerPort()
  const w = win()
  const location = w && w.location
  if (!location) return DEFAULT_LOCAL_PORT
  if (location.port) return Number(location.port)
  return location.protocol === 'https:' ? 443 : 80
}

// An http(s) URL with its port replaced by `port`; text that is no URL comes back unchanged.
export function withPort(url, port) {
  try {
    const parsed = new URL(url)
    parsed.port = String(port)
    return parsed.toString().replace(/\/$/, '')
  } catch {
    return url
  }
}
