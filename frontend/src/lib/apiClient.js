// The one HTTP client of the page: where the API lives, the shared axios instance with its
// interceptors, media URLs, the event streams and the few reads that are cached or queued.
import axios from 'axios'
import toast from './toast.js'
import {
  isDesktopApp,
  isMobileApp,
  isDevelopmentPage,
  loopbackOrigin,
  pageOrigin,
} from './runtime.js'
import { invokeCommand } from './shell/invoke.js'
import { getActiveServer, probeServer } from './servers.js'
import { createRequestQueue } from './requestQueue.js'

export const STARTUP_GRACE_MS = 10000
export const DEFAULT_TIMEOUT_MS = 120000
const MODULE_LOAD_TIME = Date.now()

const remote = {
  url: null,
  authHeader: null,
  certFingerprint: null,
  certificateChecked: false,
}

// ---------------------------------------------------------------------------------------------
// Where the API lives

export function localServerOrigin() {
  if (!isDesktopApp()) return ''
  return isDevelopmentPage() ? '' : loopbackOrigin()
}

export function currentApiBase() {
  if (isDesktopApp() && remote.url) return `${localServerOrigin()}/remote/api`
  return `${localServerOrigin()}/api`
}

export const isUsingLocalServer = () => remote.url === null

const withSlash = (path) => (path.startsWith('/') ? path : `/${path}`)

export function getMediaUrl(path) {
  if (!path) return ''
  if (path.startsWith('http')) return path
  if (isDesktopApp() && remote.url) return `${localServerOrigin()}/remote${withSlash(path)}`
  if (isDevelopmentPage() || isDesktopApp()) return `${loopbackOrigin()}${withSlash(path)}`
  return path
}

export function getAssetUrl(filePath) {
  if (!filePath || !isDesktopApp()) return null
  return `asset://localhost/${encodeURIComponent(filePath)}`
}

export const getShareHlsUrl = (token) => `${pageOrigin()}/api/share/${token}/hls/playlist.m3u8`

export function withCacheBuster(url, time = Date.now()) {
  if (!url) return url
  return `${url}${url.includes('?') ? '&' : '?'}t=${time}`
}

// ---------------------------------------------------------------------------------------------
// The shared client and its interceptors

export const apiClient = axios.create({ baseURL: currentApiBase(), timeout: DEFAULT_TIMEOUT_MS })

const isTimeout = (error) => error?.code === 'ECONNABORTED' || error?.code === 'ETIMEDOUT'

// Which failures deserve a toast. Network errors, 503 and time-outs are transient; during the
// first seconds of the page the server may still be starting; callers may mute their own 404s,
// and a caller that shows the server's answer itself (`showsOwnError`) gets no toast beside it.
export function classifyApiFailure(error, now = Date.now(), loadTime = MODULE_LOAD_TIME) {
  if (error?.response && error?.config?.showsOwnError) return 'caller'
  const status = error?.response?.status
  const transient = !error?.response || status === 503 || isTimeout(error)
  const inGrace = now - loadTime < STARTUP_GRACE_MS
  const suppressed = Boolean(error?.config?.suppressErrorToast) && status === 404
  if (transient || inGrace || suppressed) return inGrace ? 'startup' : 'network'
  return 'toast'
}

// The server's own words for a refused request: the `detail` of its answer when that is a text.
export function serverDetail(error) {
  const detail = error?.response?.data?.detail
  return typeof detail === 'string' ? detail : ''
}

// The words a screen shows for a failed request: the server's detail, else the error's message,
// else `fallback` (by default the error itself as text).
export function errorDetail(error, fallback = String(error)) {
  return serverDetail(error) || error?.message || fallback
}

const pretty = (value) => JSON.stringify(value, null, 2)

export function apiErrorToastText(error) {
  const method = (error?.config?.method || 'UNKNOWN').toUpperCase()
  const path = error?.config?.url || 'unknown'
  const status = error?.response?.status
  const body = error?.response?.data
  let text = `API Error: ${method} ${path}\n\nStatus: ${status}`
  if (body === undefined || body === null || body === '') return text
  if (typeof body === 'string') text += `\n\nResponse: ${body.slice(0, 500)}`
  else if (body.detail !== undefined) text += `\n\nDetail: ${pretty(body.detail)}`
  else if (body.message !== undefined) text += `\n\nMessage: ${body.message}`
  else text += `\n\nResponse: ${pretty(body).slice(0, 500)}`
  return text
}

function onRequestFailure(error) {
  if (axios.isCancel(error)) return Promise.reject(error)
  const kind = classifyApiFailure(error)
  if (kind === 'caller') return Promise.reject(error)
  if (kind === 'toast') {
    toast.error(apiErrorToastText(error))
  } else {
    const method = (error?.config?.method || 'UNKNOWN').toUpperCase()
    console.warn(`[API] Transient error (${kind}): ${method} ${error?.config?.url || 'unknown'}`)
  }
  return Promise.reject(error)
}

// The phone's certificate pin is checked by its shell, which alone sees the TLS session. Without
// a way to check, the check fails: a pinned server is never used unverified.
async function verifyPinnedCertificate() {
  const pinning = typeof window !== 'undefined' ? window.AndroidCertificatePinning : undefined
  if (!pinning || typeof pinning.verify !== 'function') return { ok: false, reason: 'Connection failed' }
  try {
    const answer = JSON.parse(await pinning.verify(remote.url, remote.certFingerprint))
    return answer?.success ? { ok: true } : { ok: false, reason: answer?.error || 'Connection failed' }
  } catch (e) {
    return { ok: false, reason: e?.message || 'Connection failed' }
  }
}

async function onRequest(config) {
  if (!isMobileApp()) return config
  if (remote.authHeader) {
    config.headers = config.headers || {}
    config.headers.Authorization = remote.authHeader
  }
  if (remote.url?.startsWith('https://') && !remote.certificateChecked) {
    if (!remote.certFingerprint) {
      console.warn('[SSL Pinning] HTTPS server without stored fingerprint - skipping validation')
    } else {
      const check = await verifyPinnedCertificate()
      if (!check.ok) {
        console.error('[API] Certificate validation failed:', check.reason)
        throw new axios.Cancel(`Certificate validation failed: ${check.reason}`)
      }
      remote.certificateChecked = true
    }
  }
  return config
}

apiClient.interceptors.request.use(onRequest)
apiClient.interceptors.response.use((response) => response.data, onRequestFailure)

// ---------------------------------------------------------------------------------------------
// Server selection

function authHeaderFor(record) {
  if (record.token) return `Bearer ${record.token}`
  if (record.username && record.password) return `Basic ${btoa(`${record.username}:${record.password}`)}`
  return null
}

const withScheme = (url) => (url && !/^https?:\/\//i.test(url) ? `http://${url}` : url)

async function setRemoteProxy(args, failureLog) {
  try {
    await invokeCommand('set_remote_proxy', args)
  } catch (e) {
    console.error(failureLog, e)
  }
}

function clearRemoteState() {
  remote.url = null
  remote.authHeader = null
  remote.certFingerprint = null
  remote.certificateChecked = false
}

async function proxyEnds(record, preferredUrl) {
  let primary = record.url
  let fallback = record.fallbackUrl || null
  if (record.fallbackUrl) {
    let reachable = preferredUrl || record._lastReachableUrl || null
    if (!reachable) {
      const probe = await probeServer(record)
      if (probe.success) reachable = probe.url
    }
    if (reachable) {
      primary = reachable
      fallback = reachable === record.url ? record.fallbackUrl : record.url
    }
  }
  return { primary: withScheme(primary), fallback: withScheme(fallback) }
}

export async function updateServerConfig(preferredUrl) {
  if (!isDesktopApp()) return
  const active = await getActiveServer()
  const clearArgs = { url: null, fallbackUrl: null, token: null }
  if (!active || active.isLocal || active.id === '__local__') {
    clearRemoteState()
    await setRemoteProxy(clearArgs, '[API] Failed to clear remote proxy:')
    // With no active entry at all the desktop keeps using its own server rather than no base.
    apiClient.defaults.baseURL = currentApiBase()
    return
  }
  // Everything the switch needs is built first: a record that cannot be used (a password that
  // cannot be sent as a header) fails here and leaves the server in use as it was.
  const authHeader = authHeaderFor(active)
  const { primary, fallback } = await proxyEnds(active, preferredUrl)
  remote.url = active.url
  remote.certFingerprint = active.certFingerprint || null
  remote.certificateChecked = false
  remote.authHeader = authHeader
  await setRemoteProxy(
    { url: primary, fallbackUrl: fallback, token: active.token || null },
    '[API] Failed to set remote proxy:',
  )
  apiClient.defaults.baseURL = currentApiBase()
}

// ---------------------------------------------------------------------------------------------
// Health

export async function healthCheck() {
  if (isMobileApp() && remote.url) {
    const response = await axios.get(`${localServerOrigin()}/remote/api/directories`, { timeout: 20000 })
    return response.data
  }
  if (isDesktopApp()) {
    const healthy = await invokeCommand('backend_health_check')
    if (!healthy) throw new Error('Backend not ready')
    return { status: 'healthy' }
  }
  const response = await axios.get('/health', { timeout: 2000 })
  return response.data
}

// ---------------------------------------------------------------------------------------------
// Event streams

function openStream(url, onMessage, onError, tag) {
  const source = new EventSource(url)
  source.onmessage = (event) => {
    let data
    try {
      data = JSON.parse(event.data)
    } catch (e) {
      console.error(`${tag} Failed to parse event:`, e)
      return
    }
    onMessage(data)
  }
  source.onerror = (error) => {
    console.error(`${tag} Connection error:`, error)
    onError?.(error)
  }
  return source
}

// The library stream is shared: every screen, tile and control that follows library events
// listens to one connection per page, opened with the first subscriber and closed with the last.
const libraryStream = { source: null, url: null, subscribers: new Set() }

function closeLibraryStream() {
  libraryStream.source?.close()
  libraryStream.source = null
  libraryStream.url = null
}

function ensureLibraryStream() {
  const url = `${currentApiBase()}/library/events`
  if (libraryStream.source && libraryStream.url === url) return
  closeLibraryStream()
  libraryStream.url = url
  libraryStream.source = openStream(
    url,
    (data) => {
      for (const s of [...libraryStream.subscribers]) s.onEvent(data)
    },
    (error) => {
      for (const s of [...libraryStream.subscribers]) s.onError?.(error)
    },
    '[SSE]',
  )
}

export function subscribeToLibraryEvents(onEvent, onError) {
  const subscriber = { onEvent, onError }
  libraryStream.subscribers.add(subscriber)
  ensureLibraryStream()
  return () => {
    if (!libraryStream.subscribers.delete(subscriber)) return
    if (libraryStream.subscribers.size === 0) closeLibraryStream()
  }
}

function subscribe(url, callback, tag) {
  const source = openStream(url, callback, null, tag)
  return () => source.close()
}

export const subscribeToMigrationEvents = (callback) =>
  subscribe(`${currentApiBase()}/settings/migration/events`, callback, '[Migration SSE]')
export const subscribeToSubtitleEvents = (streamId, callback) =>
  subscribe(`${currentApiBase()}/settings/whisper/events/${streamId}`, callback, '[Subtitle SSE]')
export const subscribeToCastEvents = (callback) =>
  subscribe(`${currentApiBase()}/cast/status`, callback, '[Cast SSE]')
export const subscribeToShareEvents = (token, callback) =>
  subscribe(`${pageOrigin()}/api/share/${token}/events`, callback, '[Share SSE]')

// ---------------------------------------------------------------------------------------------
// Cached and queued reads

export const DIRECTORY_CACHE_MS = 5000
const directoryCache = { answer: null, time: 0 }

export function invalidateDirectoriesCache() {
  directoryCache.answer = null
  directoryCache.time = 0
}

export async function fetchDirectories(force = false, libraryId = null) {
  if (!force && !libraryId && directoryCache.answer && Date.now() - directoryCache.time < DIRECTORY_CACHE_MS) {
    return directoryCache.answer
  }
  const params = libraryId ? { library_id: libraryId } : undefined
  const answer = await apiClient.get('/directories', { params })
  if (!libraryId) {
    directoryCache.answer = answer
    directoryCache.time = Date.now()
  }
  return answer
}

export const previewFrameQueue = createRequestQueue(3)

export function fetchPreviewFrames(video, signal) {
  return previewFrameQueue.enqueue(
    () =>
      apiClient.get(`/images/${video.imageId}/preview-frames`, {
        params: { directory_id: video.directoryId, library_id: video.libraryId, file_hash: video.fileHash },
        signal,
        suppressErrorToast: true,
      }),
    signal,
  )
}

// Test seams: the remote-mode state is module-wide by design.
export const __remoteState = remote
