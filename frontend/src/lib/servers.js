// The list of paired servers, the active entry, and their secrets. The list lives in browser
// storage without secrets; tokens and passwords live in the shell's protected store (in page
// memory in a plain browser). Every write runs in one queue, strictly one after another.
import axios from 'axios'
import { isDesktopApp } from './runtime.js'
import { invokeCommand } from './shell/invoke.js'

export const SERVERS_KEY = 'mirrowdale_servers'
export const ACTIVE_SERVER_KEY = 'mirrowdale_active_server'
export const LOCAL_SERVER_ID = '__local__'
export const LOCAL_SERVER = Object.freeze({ id: LOCAL_SERVER_ID, name: 'This Device', url: null, isLocal: true })
export const DEFAULT_SERVER_NAME = 'Mirrowdale Server'

export const ERR_INVALID_IDENTITY = 'Paired server returned an invalid stable identity'
export const ERR_DIFFERENT_SERVER = 'This address now identifies a different Mirrowdale server'
export const ERR_ANDROID_REJECTED = 'Android protected credential store rejected the update'

const FIELDS = ['id', 'name', 'url', 'fallbackUrl', 'username', 'password', 'token', 'certFingerprint', 'lastConnected']

export function normalizeServer(record) {
  const out = {}
  for (const field of FIELDS) out[field] = record?.[field] ?? null
  if (!out.name) out.name = DEFAULT_SERVER_NAME
  return out
}

function randomId() {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID()
  const b = globalThis.crypto.getRandomValues(new Uint8Array(16))
  b[6] = (b[6] & 0x0f) | 0x40
  b[8] = (b[8] & 0x3f) | 0x80
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('')
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`
}

const sameUrl = (a, b) => Boolean(a && b) && a.replace(/\/+$/, '') === b.replace(/\/+$/, '')

// ---------------------------------------------------------------------------------------------
// Protected credentials: {serverId: {token?, password?}}

const androidStore = () => {
  const store = typeof window !== 'undefined' ? window.AndroidCredentialStore : undefined
  return store && typeof store.load === 'function' ? store : null
}

const NOT_LOADED = Symbol('not loaded')
const credentials = { cache: NOT_LOADED, loading: null, memory: {} }

async function readProtected() {
  const android = androidStore()
  if (android) {
    const text = await android.load()
    return text ? JSON.parse(text) : {}
  }
  return (await invokeCommand('load_paired_server_credentials')) || {}
}

// Answers the protected object, or null when the store is unavailable for this page.
async function loadCredentials() {
  if (!isDesktopApp()) return credentials.memory
  if (credentials.cache !== NOT_LOADED) return credentials.cache
  if (!credentials.loading) {
    credentials.loading = readProtected()
      .then((object) => (object && typeof object === 'object' ? object : {}))
      .catch((error) => {
        console.warn('[Servers] Protected credential store is unavailable:', error)
        return null
      })
      .then((object) => {
        credentials.cache = object
        credentials.loading = null
        return object
      })
  }
  return credentials.loading
}

async function storeCredentials(object) {
  if (!isDesktopApp()) {
    credentials.memory = object
    return
  }
  const android = androidStore()
  if (android && typeof android.store === 'function') {
    if (!(await android.store(JSON.stringify(object)))) throw new Error(ERR_ANDROID_REJECTED)
  } else {
    await invokeCommand('store_paired_server_credentials', { credentials: object })
  }
  credentials.cache = object
}

// ---------------------------------------------------------------------------------------------
// Reading

function readStoredList() {
  const text = localStorage.getItem(SERVERS_KEY)
  if (!text) return []
  const list = JSON.parse(text)
  return Array.isArray(list) ? list : []
}

export async function getServers() {
  try {
    const stored = readStoredList()
    const secrets = await loadCredentials()
    const merged = stored.map((record) => ({
      ...record,
      token: secrets?.[record.id]?.token ?? record.token ?? null,
      password: secrets?.[record.id]?.password ?? record.password ?? null,
    }))
    // Lists written before the protected store existed carried secrets: move them there now.
    if (secrets !== null && stored.some((r) => r.token || r.password)) await writeServers(merged)
    return merged
  } catch (error) {
    console.error('Failed to get servers:', error)
    return []
  }
}

export const getActiveServerId = () => localStorage.getItem(ACTIVE_SERVER_KEY)

export async function getActiveServer() {
  const id = getActiveServerId()
  if (!id) return null
  if (id === LOCAL_SERVER_ID) return LOCAL_SERVER
  return (await getServers()).find((s) => s.id === id) || null
}

export function setActiveServerId(id) {
  if (id === null || id === undefined) localStorage.removeItem(ACTIVE_SERVER_KEY)
  else localStorage.setItem(ACTIVE_SERVER_KEY, id)
}

// ---------------------------------------------------------------------------------------------
// Writing

async function writeServers(list) {
  const secrets = {}
  for (const record of list) {
    if (!record.token && !record.password) continue
    secrets[record.id] = {}
    if (record.token) secrets[record.id].token = record.token
    if (record.password) secrets[record.id].password = record.password
  }
  await storeCredentials(secrets)
  const plain = list.map(({ token, password, _lastReachableUrl, ...rest }) => rest)
  localStorage.setItem(SERVERS_KEY, JSON.stringify(plain))
}

let chain = Promise.resolve()
function enqueue(operation) {
  const result = chain.then(operation)
  chain = result.catch(() => {})
  return result
}

export const saveServers = (list) => enqueue(() => writeServers(list))

export const addServer = (record) =>
  enqueue(async () => {
    const servers = await getServers()
    const created = normalizeServer({ ...record, id: record?.id || randomId() })
    servers.push(created)
    await writeServers(servers)
    if (servers.length === 1) setActiveServerId(created.id)
    return created
  })

const definedFields = (record) => Object.fromEntries(Object.entries(record).filter(([, v]) => v !== undefined))

export const addOrUpdateServer = (record) =>
  enqueue(async () => {
    const id = typeof record?.id === 'string' ? record.id.trim() : ''
    if (!id || id === LOCAL_SERVER_ID) throw new Error(ERR_INVALID_IDENTITY)
    const servers = await getServers()
    const byUrl = servers.find((s) => sameUrl(s.url, record.url))
    if (byUrl && byUrl.id !== id) throw new Error(ERR_DIFFERENT_SERVER)
    const index = servers.findIndex((s) => s.id === id)
    if (index >= 0) {
      servers[index] = normalizeServer({ ...servers[index], ...definedFields(record), id })
      await writeServers(servers)
      return servers[index]
    }
    const created = normalizeServer({ ...record, id })
    servers.push(created)
    await writeServers(servers)
    if (servers.length === 1) setActiveServerId(id)
    return created
  })

export const updateServer = (id, changes) =>
  enqueue(async () => {
    const servers = await getServers()
    const index = servers.findIndex((s) => s.id === id)
    if (index < 0) return null
    servers[index] = normalizeServer({ ...servers[index], ...changes, id })
    await writeServers(servers)
    return servers[index]
  })

export const removeServer = (id) =>
  enqueue(async () => {
    const remaining = (await getServers()).filter((s) => s.id !== id)
    await writeServers(remaining)
    if (remaining.length === 0) setActiveServerId(null)
    else if (getActiveServerId() === id) setActiveServerId(remaining[0].id)
  })

// ---------------------------------------------------------------------------------------------
// Testing servers

const withScheme = (url) => (/^https?:\/\//i.test(url) ? url : `http://${url}`)

export async function testServerConnection(url, username, password, token) {
  const headers = {}
  if (token) headers.Authorization = `Bearer ${token}`
  else if (username && password) headers.Authorization = `Basic ${btoa(`${username}:${password}`)}`
  try {
    await axios.get(`${withScheme(url)}/api`, { headers, timeout: 5000 })
    return { success: true }
  } catch (error) {
    const status = error?.response?.status
    if (status === 401) return { success: false, error: 'Authentication required', networkFailure: false }
    if (status) return { success: false, error: `Server returned ${status}`, networkFailure: false }
    if (error?.code === 'ECONNABORTED' || error?.code === 'ETIMEDOUT') {
      return { success: false, error: 'Connection timeout', networkFailure: true }
    }
    return { success: false, error: error?.message || 'Connection failed', networkFailure: true }
  }
}

export async function probeServer(record) {
  if (!record || !record.url) return { success: false, error: 'No URL configured' }
  const test = (url) => testServerConnection(url, record.username, record.password, record.token)
  const main = await test(record.url)
  if (main.success) return { success: true, url: record.url, usedFallback: false }
  if (!main.networkFailure || !record.fallbackUrl) return main
  const fallback = await test(record.fallbackUrl)
  if (fallback.success) return { success: true, url: record.fallbackUrl, usedFallback: true }
  return fallback
}

export async function pingAllServers(list) {
  const answers = await Promise.all(list.map((record) => probeServer(record)))
  const statuses = {}
  list.forEach((record, i) => {
    statuses[record.id] = answers[i].success ? 'online' : 'offline'
    if (answers[i].success) record._lastReachableUrl = answers[i].url
  })
  return statuses
}

export function serverFromQrHandshake(qr, reachedUrl, answer) {
  if (!answer?.success || !answer.token) {
    throw new Error(answer?.error || 'The server did not issue a device credential')
  }
  if (typeof answer.serverId !== 'string' || answer.serverId.trim() === '') {
    throw new Error('The server did not provide its stable identity with the device credential')
  }
  return {
    id: answer.serverId,
    name: answer.serverName || qr?.name || DEFAULT_SERVER_NAME,
    url: reachedUrl,
    token: answer.token,
    username: null,
    password: null,
    certFingerprint: qr?.cert_fingerprint || null,
    lastConnected: new Date().toISOString(),
  }
}

// Test seam: forget the cached protected object and the in-memory secrets.
export function __resetCredentialCache() {
  credentials.cache = NOT_LOADED
  credentials.loading = null
  credentials.memory = {}
}
