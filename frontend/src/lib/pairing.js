// Desktop pairing by QR code, the page's half. The desktop opens a session on its own server and
// shows it as a QR code; a phone already signed in to servers asks each of them for a one-time
// grant and delivers it sealed with the desktop's public key; the desktop opens the delivery,
// signs the grant's challenge and exchanges the grant for a device token of its own.
//
// Keys are made here with Web Crypto and live in page memory only. Session secrets, grant secrets
// and tokens are never written to the console.
import { invokeCommand } from './shell/invoke.js'
import { isDesktopApp } from './runtime.js'
import { addOrUpdateServer } from './servers.js'

export const DESKTOP_PAIRING_TYPE = 'mirrowdale-desktop-pairing'
export const DESKTOP_PAIRING_SCOPE = 'local_network_write'
export const SECRET_HEADER = 'X-Mirrowdale-Pairing-Secret'
const REQUEST_TIMEOUT_MS = 10000
const MAX_REQUEST_LIFETIME_S = 180

// ---------------------------------------------------------------------------------------------
// Encodings: base64 is the standard alphabet with padding; base64url the URL-safe one without.

export function toBase64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes)
  let text = ''
  for (let i = 0; i < view.length; i += 0x8000) text += String.fromCharCode(...view.subarray(i, i + 0x8000))
  return btoa(text)
}

export const toBase64Url = (bytes) => toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')

export function fromBase64(text) {
  const binary = atob(text)
  const out = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i)
  return out
}

export function fromBase64Url(text) {
  const standard = text.replace(/-/g, '+').replace(/_/g, '/')
  return fromBase64(standard + '='.repeat((4 - (standard.length % 4)) % 4))
}

const utf8 = (text) => new TextEncoder().encode(text)
const subtle = () => globalThis.crypto.subtle
const nowSeconds = () => Math.floor(Date.now() / 1000)

// base64url of SHA-256 over the signing SPKI text, one zero byte, and the encryption SPKI text.
export async function publicKeyFingerprint(signingSpki, encryptionSpki) {
  const a = utf8(signingSpki)
  const b = utf8(encryptionSpki)
  const joined = new Uint8Array(a.length + 1 + b.length)
  joined.set(a, 0)
  joined.set(b, a.length + 1)
  return toBase64Url(await subtle().digest('SHA-256', joined))
}

// The first 24 characters of a fingerprint in groups of four.
export const fingerprintGroups = (fingerprint) => (String(fingerprint || '').slice(0, 24).match(/.{1,4}/g) || []).join(' ')

// ---------------------------------------------------------------------------------------------
// Addresses

// localhost, ::1, or a dotted IPv4 address in 10/8, 127/8, 192.168/16, 172.16/12 or 100.64/10.
export function isPrivateHost(host) {
  const h = String(host || '').toLowerCase().replace(/^\[|\]$/g, '')
  if (h === 'localhost' || h === '::1') return true
  const parts = h.split('.')
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p))) return false
  const [a, b] = parts.map(Number)
  if (parts.some((p) => Number(p) > 255)) return false
  return a === 10 || a === 127 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) ||
    (a === 100 && b >= 64 && b <= 127)
}

const isLoopbackHost = (host) => {
  const h = String(host || '').toLowerCase().replace(/^\[|\]$/g, '')
  return h === 'localhost' || h === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h)
}

function bareUrl(text) {
  let url
  try {
    url = new URL(text)
  } catch {
    return null
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null
  if (url.username || url.password || url.search || url.hash) return null
  if (url.pathname !== '' && url.pathname !== '/') return null
  // The URL parser drops an empty "?" or "#": look at the text too.
  if (/[?#]/.test(String(text))) return null
  return url
}

// http or https, no credentials, query, fragment or path, on a private host.
export function isPrivateCallbackUrl(text) {
  const url = bareUrl(text)
  return Boolean(url && isPrivateHost(url.hostname))
}

// The same shape as a callback URL, with https or a private host: a server that may be authorized.
export function isEligibleServerUrl(text) {
  const url = bareUrl(text)
  return Boolean(url && (url.protocol === 'https:' || isPrivateHost(url.hostname)))
}

function eligibleOrigin(text) {
  if (text === null || text === undefined || text === '') return null
  let origin
  try {
    origin = new URL(text).origin
  } catch {
    throw new Error('Pairing delivery names an invalid server address')
  }
  if (!isEligibleServerUrl(origin)) throw new Error('Desktop authorization requires HTTPS or an authenticated private-LAN server')
  return origin
}

// ---------------------------------------------------------------------------------------------
// Requests

// Inside the shell: the loopback origin with the port the shell answers; elsewhere relative.
export async function pairingServiceBase() {
  if (!isDesktopApp()) return '/api/device-pairing'
  const port = Number(await invokeCommand('backend_get_port'))
  if (!Number.isInteger(port) || port < 1024 || port > 65535) {
    throw new Error('The local pairing service reported an invalid port')
  }
  return `http://127.0.0.1:${port}/api/device-pairing`
}

async function readJson(response) {
  const text = await response.text()
  if (!text) return {}
  try {
    return JSON.parse(text)
  } catch {
    return {}
  }
}

// A JSON request with a 10-second time-out unless the caller gives a signal; a failure status
// raises the answer's `detail`, else its `error`, else the status.
export async function pairingRequest(url, { method = 'GET', body, headers = {}, signal } = {}, failed = (status) => `Server returned ${status}`) {
  const controller = signal ? null : new AbortController()
  const timer = controller ? setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS) : null
  try {
    const response = await fetch(url, {
      method,
      headers: { 'Content-Type': 'application/json', ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: signal || controller.signal,
    })
    const answer = await readJson(response)
    if (!response.ok) throw new Error(answer.detail || answer.error || failed(response.status))
    return answer
  } catch (error) {
    if (error?.name === 'AbortError') throw new Error('Request timed out')
    throw error
  } finally {
    if (timer) clearTimeout(timer)
  }
}

// The host's list of authorized devices and their revocation.
export const pairingDevicesRequest = (url, options) => pairingRequest(url, options, (status) => `Request failed (${status})`)

export async function listPairedDevices() {
  return (await pairingDevicesRequest(`${await pairingServiceBase()}/devices`)).devices || []
}

export async function revokePairedDevice(deviceId) {
  return pairingDevicesRequest(`${await pairingServiceBase()}/devices/${encodeURIComponent(deviceId)}`, { method: 'DELETE' })
}

// ---------------------------------------------------------------------------------------------
// Desktop role

export async function generateDesktopKeys() {
  const signing = await subtle().generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify'])
  const encryption = await subtle().generateKey(
    { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
    true,
    ['encrypt', 'decrypt'],
  )
  const signingPublicKeySpki = toBase64(await subtle().exportKey('spki', signing.publicKey))
  const encryptionPublicKeySpki = toBase64(await subtle().exportKey('spki', encryption.publicKey))
  return {
    signingPublicKeySpki,
    encryptionPublicKeySpki,
    publicKeyFingerprint: await publicKeyFingerprint(signingPublicKeySpki, encryptionPublicKeySpki),
    signingPrivateKey: signing.privateKey,
    encryptionPrivateKey: encryption.privateKey,
  }
}

export async function createDesktopPairingSession(displayName) {
  const keys = await generateDesktopKeys()
  const base = await pairingServiceBase()
  const session = await pairingRequest(`${base}/desktop-sessions`, {
    method: 'POST',
    body: {
      displayName,
      signingPublicKeySpki: keys.signingPublicKeySpki,
      encryptionPublicKeySpki: keys.encryptionPublicKeySpki,
      publicKeyFingerprint: keys.publicKeyFingerprint,
    },
  })
  return { session, signingPrivateKey: keys.signingPrivateKey, encryptionPrivateKey: keys.encryptionPrivateKey }
}

const sessionPath = async (sessionId) => `${await pairingServiceBase()}/desktop-sessions/${encodeURIComponent(sessionId)}`

export async function getDesktopPairingSession(sessionId, sessionSecret) {
  return pairingRequest(await sessionPath(sessionId), { headers: { [SECRET_HEADER]: sessionSecret } })
}

export async function cancelDesktopPairingSession(sessionId, sessionSecret) {
  try {
    await pairingRequest(await sessionPath(sessionId), { method: 'DELETE', headers: { [SECRET_HEADER]: sessionSecret } })
  } catch {
    // The session ends on its own two minutes after it was made.
  }
}

const DELIVERY_CHECK = 'Pairing delivery identity or expiry check failed'

// Opens a sealed delivery with the session's encryption key and checks who it claims to be from.
export async function openPairingDelivery(delivery, request) {
  let sealed
  try {
    sealed = JSON.parse(delivery.encryptedPayload)
  } catch {
    throw new Error('Pairing delivery is not readable')
  }
  if (!sealed || sealed.version !== 1) throw new Error('Pairing delivery is not readable')
  let payload
  try {
    const raw = await subtle().decrypt({ name: 'RSA-OAEP' }, request.encryptionPrivateKey, fromBase64(sealed.wrappedKey))
    const key = await subtle().importKey('raw', raw, { name: 'AES-GCM' }, false, ['decrypt'])
    const plain = await subtle().decrypt({ name: 'AES-GCM', iv: fromBase64(sealed.iv) }, key, fromBase64(sealed.ciphertext))
    payload = JSON.parse(new TextDecoder().decode(plain))
  } catch {
    throw new Error('Pairing delivery could not be decrypted')
  }
  if (!payload || payload.serverId !== delivery.serverId || !(Number(payload.expiresAt) > nowSeconds())) {
    throw new Error(DELIVERY_CHECK)
  }
  const url = eligibleOrigin(payload.url)
  if (!url) throw new Error(DELIVERY_CHECK)
  return { ...payload, url, fallbackUrl: eligibleOrigin(payload.fallbackUrl) }
}

// Signs the grant's challenge, exchanges the grant for a device token and stores the server.
export async function exchangePairingGrant(payload, request) {
  if (!(Number(payload.expiresAt) > nowSeconds())) throw new Error('Pairing grant has expired')
  if (!isDesktopApp()) throw new Error('Paired credentials require protected native storage')
  const signature = await subtle().sign(
    { name: 'ECDSA', hash: 'SHA-256' },
    request.signingPrivateKey,
    utf8(payload.challenge),
  )
  const answer = await pairingRequest(`${payload.url}/api/device-pairing/exchange`, {
    method: 'POST',
    body: { grantId: payload.grantId, grantSecret: payload.grantSecret, signature: toBase64Url(signature) },
  })
  if (answer.serverId !== payload.serverId) throw new Error('Pairing server identity changed during credential exchange')
  return addOrUpdateServer({
    id: answer.serverId,
    name: answer.serverName || payload.serverName,
    url: payload.url,
    fallbackUrl: payload.fallbackUrl ?? null,
    token: answer.token,
    deviceId: answer.deviceId,
    username: null,
    password: null,
    lastConnected: new Date().toISOString(),
  })
}

// ---------------------------------------------------------------------------------------------
// Phone role: checking a scanned desktop request

const text = (value, max) => typeof value === 'string' && value.length > 0 && value.length <= max

async function importable(spki, algorithm, usages) {
  try {
    await subtle().importKey('spki', fromBase64(spki), algorithm, false, usages)
    return true
  } catch {
    return false
  }
}

// Every rule of a desktop authorization request; anything off, including a key that does not
// import, answers false.
export async function isValidDesktopPairingRequest(request, now = nowSeconds()) {
  try {
    if (!request || typeof request !== 'object') return false
    if (request.type !== DESKTOP_PAIRING_TYPE || request.version !== 1) return false
    if (!text(request.sessionId, 128) || !text(request.sessionSecret, 128) || !text(request.displayName, 80)) return false
    if (request.requestedScope !== DESKTOP_PAIRING_SCOPE) return false
    if (!text(request.signingPublicKeySpki, 2048) || !text(request.encryptionPublicKeySpki, 4096)) return false
    if (!text(request.callbackPublicKeySpki, 2048) || !text(request.publicKeyFingerprint, 256)) return false
    const urls = request.callbackUrls
    if (!Array.isArray(urls) || urls.length < 1 || urls.length > 4 || !urls.every(isPrivateCallbackUrl)) return false
    const expiresAt = request.expiresAt
    if (typeof expiresAt !== 'number' || !(expiresAt > now) || expiresAt - now > MAX_REQUEST_LIFETIME_S) return false
    const ec = { name: 'ECDSA', namedCurve: 'P-256' }
    if (!(await importable(request.signingPublicKeySpki, ec, ['verify']))) return false
    if (!(await importable(request.callbackPublicKeySpki, ec, ['verify']))) return false
    if (!(await importable(request.encryptionPublicKeySpki, { name: 'RSA-OAEP', hash: 'SHA-256' }, ['encrypt']))) return false
    const expected = await publicKeyFingerprint(request.signingPublicKeySpki, request.encryptionPublicKeySpki)
    return expected === request.publicKeyFingerprint
  } catch {
    return false
  }
}

// The callback addresses to try, without trailing slashes, loopback ones only when nothing else is left.
export function callbackCandidates(urls) {
  const trimmed = (urls || []).map((u) => String(u).replace(/\/+$/, ''))
  const others = trimmed.filter((u) => {
    try {
      return !isLoopbackHost(new URL(u).hostname)
    } catch {
      return false
    }
  })
  return others.length > 0 ? others : trimmed
}

// Seals a grant payload for the desktop: a fresh AES-GCM key wrapped with RSA-OAEP under the
// desktop's encryption key, a 12-byte IV, and the encrypted JSON.
export async function sealPairingPayload(payload, encryptionPublicKeySpki) {
  const publicKey = await subtle().importKey('spki', fromBase64(encryptionPublicKeySpki), { name: 'RSA-OAEP', hash: 'SHA-256' }, false, ['encrypt'])
  const key = await subtle().generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt'])
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12))
  const ciphertext = await subtle().encrypt({ name: 'AES-GCM', iv }, key, utf8(JSON.stringify(payload)))
  const wrappedKey = await subtle().encrypt({ name: 'RSA-OAEP' }, publicKey, await subtle().exportKey('raw', key))
  return JSON.stringify({ version: 1, wrappedKey: toBase64(wrappedKey), iv: toBase64(iv), ciphertext: toBase64(ciphertext) })
}

// The message a desktop's callback signs to prove it serves a session.
export const CALLBACK_PROOF_LABEL = 'mirrowdale-callback-v1'
export function callbackProofMessage(sessionId, fingerprint, challenge, expiresAt) {
  return utf8([CALLBACK_PROOF_LABEL, sessionId, fingerprint, challenge, String(expiresAt)].join('\0'))
}

const randomUuid = () => globalThis.crypto.randomUUID()

// Asks each advertised callback address to prove it serves the request's session; answers the
// first address that does.
export async function verifyDesktopCallback(request) {
  const candidates = callbackCandidates(request.callbackUrls)
  if (candidates.length === 0) {
    throw new Error('Desktop callback could not prove this pairing session. Tried: no reachable desktop callback was advertised')
  }
  const callbackKey = await subtle().importKey(
    'spki', fromBase64(request.callbackPublicKeySpki), { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify'],
  )
  const tried = []
  for (const url of candidates) {
    const challenge = randomUuid()
    try {
      const answer = await pairingRequest(`${url}/api/device-pairing/desktop-sessions/${encodeURIComponent(request.sessionId)}/verify`, {
        method: 'POST',
        body: { sessionSecret: request.sessionSecret, publicKeyFingerprint: request.publicKeyFingerprint, callbackChallenge: challenge },
      })
      if (answer.sessionId !== request.sessionId || answer.publicKeyFingerprint !== request.publicKeyFingerprint ||
        answer.callbackChallenge !== challenge || !(Number(answer.expiresAt) > nowSeconds())) {
        throw new Error('Desktop callback identity did not match the QR request')
      }
      let valid = false
      try {
        valid = await subtle().verify(
          { name: 'ECDSA', hash: 'SHA-256' }, callbackKey, fromBase64Url(answer.callbackSignature),
          callbackProofMessage(request.sessionId, request.publicKeyFingerprint, challenge, answer.expiresAt),
        )
      } catch {
        valid = false
      }
      if (!valid) throw new Error('Desktop callback proof signature was invalid')
      return url
    } catch (error) {
      tried.push(`${url}: ${error?.message || error}`)
    }
  }
  throw new Error(`Desktop callback could not prove this pairing session. Tried: ${tried.join('; ')}`)
}

// ---------------------------------------------------------------------------------------------
// Phone role: authorizing a desktop for one saved server

const originOf = (url) => {
  try {
    return new URL(url).origin
  } catch {
    return null
  }
}

// A saved server this phone may vouch for: a token session on an eligible address.
export const canAuthorizeWith = (server) => Boolean(server?.token && originOf(server.url) && isEligibleServerUrl(originOf(server.url)))

// `probe` reaches the server ({success, url, error}); see probeServer.
export async function authorizeDesktop(server, request, { probe }) {
  if (!server?.token) throw new Error('This server does not have a token-based authenticated session')
  if (!isDesktopApp()) throw new Error('Desktop authorization requires Mirrowdale protected native networking')
  const reached = await probe(server)
  if (!reached?.success) throw new Error(`The selected server is not reachable: ${reached?.error || 'connection failed'}`)
  const base = originOf(reached.url)
  if (!base || !isEligibleServerUrl(base)) throw new Error('Desktop authorization requires HTTPS or an authenticated private-LAN server')
  const fallbackUrl = [server.url, server.fallbackUrl]
    .map((u) => (u ? originOf(u) : null))
    .find((o) => o && o !== base && isEligibleServerUrl(o)) || null
  const callback = await verifyDesktopCallback(request)
  const grant = await pairingRequest(`${base}/api/device-pairing/grants`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}` },
    body: {
      desktopSessionId: request.sessionId,
      displayName: request.displayName,
      signingPublicKeySpki: request.signingPublicKeySpki,
      encryptionPublicKeySpki: request.encryptionPublicKeySpki,
      publicKeyFingerprint: request.publicKeyFingerprint,
      requestedScope: request.requestedScope,
    },
  })
  const encryptedPayload = await sealPairingPayload({
    serverId: grant.serverId,
    serverName: grant.serverName,
    url: base,
    fallbackUrl,
    grantId: grant.grantId,
    grantSecret: grant.grantSecret,
    challenge: grant.challenge,
    expiresAt: grant.expiresAt,
  }, request.encryptionPublicKeySpki)
  await pairingRequest(`${callback}/api/device-pairing/desktop-sessions/${encodeURIComponent(request.sessionId)}/deliver`, {
    method: 'POST',
    body: { sessionSecret: request.sessionSecret, serverId: grant.serverId, encryptedPayload },
  })
  return { serverId: grant.serverId, serverName: grant.serverName }
}

// Asks the phone app to confirm on the device, when it offers that; settles within 60 s.
export function confirmOnDevice() {
  const approval = typeof window !== 'undefined' ? window.AndroidDeviceApproval : undefined
  if (!approval || typeof approval.request !== 'function') return Promise.resolve()
  return new Promise((resolve, reject) => {
    const id = randomUuid()
    const pending = (window.__mirrowdaleDeviceApprovalPending ||= {})
    const timer = setTimeout(() => {
      delete pending[id]
      reject(new Error('Device confirmation timed out'))
    }, 60000)
    pending[id] = { resolve, reject, timer }
    window.__mirrowdaleDeviceApprovalResolve = (answeredId, approved, message) => {
      const entry = window.__mirrowdaleDeviceApprovalPending?.[answeredId]
      if (!entry) return
      clearTimeout(entry.timer)
      delete window.__mirrowdaleDeviceApprovalPending[answeredId]
      if (approved) entry.resolve()
      else entry.reject(new Error(message || 'Device confirmation was cancelled'))
    }
    try {
      approval.request(id)
    } catch (error) {
      clearTimeout(timer)
      delete pending[id]
      reject(error)
    }
  })
}
