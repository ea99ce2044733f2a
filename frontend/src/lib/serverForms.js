// What the server screens share: the add/edit form's rules and the handling of a scanned QR code
// (a server's own QR, or a desktop asking to be authorized).
import { verifyHandshake } from './api.js'
import { isValidDesktopPairingRequest } from './pairing.js'
import { isDesktopApp } from './runtime.js'
import { invokeCommand } from './shell/invoke.js'
import { DEFAULT_SERVER_NAME, addOrUpdateServer, serverFromQrHandshake, testServerConnection } from './servers.js'
import { errorDetail } from './apiClient.js'

// Trimmed; "http://" unless the text names http or https; one trailing "/" removed.
export function normalizeServerUrl(text) {
  const trimmed = String(text ?? '').trim()
  if (!trimmed) return ''
  const withScheme = /^https?:\/\//i.test(trimmed) ? trimmed : `http://${trimmed}`
  return withScheme.endsWith('/') ? withScheme.slice(0, -1) : withScheme
}

function hostOf(url) {
  try {
    return new URL(url).hostname || null
  } catch {
    return null
  }
}

const orNull = (value) => (value ? value : null)

// The record a form saves: the entered name, else the address's host name, else the default.
export function serverRecordFromForm(form, now = new Date()) {
  const url = normalizeServerUrl(form.url)
  return {
    name: form.name?.trim() || hostOf(url) || DEFAULT_SERVER_NAME,
    url,
    fallbackUrl: orNull(normalizeServerUrl(form.fallbackUrl)),
    username: orNull(form.username?.trim()),
    password: orNull(form.password),
    lastConnected: now.toISOString(),
  }
}

// Tests the primary address, then the fallback after a network failure.
// Answers {success, message, url, fallbackUrl} with both addresses normalised.
export async function testServerForm(form, test = testServerConnection) {
  const url = normalizeServerUrl(form.url)
  const fallbackUrl = normalizeServerUrl(form.fallbackUrl)
  const primary = await test(url, form.username || null, form.password || null)
  if (primary.success) return { success: true, message: 'Connection successful!', url, fallbackUrl }
  if (primary.networkFailure && fallbackUrl) {
    const second = await test(fallbackUrl, form.username || null, form.password || null)
    if (second.success) return { success: true, message: 'Connection successful (via fallback URL)!', url, fallbackUrl }
    return { success: false, message: `Error: ${second.error}`, url, fallbackUrl }
  }
  return { success: false, message: `Error: ${primary.error}`, url, fallbackUrl }
}

// Inside the shell a scanned server is reached through the shell's own networking: the
// `connect` and `handshake` of `handleScannedQr` for the phone's server screen.
export const THROUGH_SHELL = {
  connect: async (url) => {
    if (!isDesktopApp()) return testServerConnection(url)
    return invokeCommand('test_remote_server', { url })
  },
  handshake: async (url, nonce) => {
    if (!isDesktopApp()) return verifyHandshake(url, nonce)
    return invokeCommand('verify_remote_handshake', { url, nonce })
  },
}

export const ERR_QR_FORMAT = 'Invalid QR code format'
export const ERR_DESKTOP_QR = 'This desktop authorization QR is invalid or expired'
export const ERR_NOT_OURS = 'Not a Mirrowdale QR code'
export const ERR_UNREACHABLE = 'Could not connect to server. Make sure you are on the same network.'
export const ERR_NO_NONCE = 'This server QR cannot issue a revocable device credential. Create a new QR on the server.'

// What a scanned text asks for: {desktopRequest} for a desktop authorization, or {server} once a
// server's QR has been tested, handshaken and stored. Failures throw with the text to show.
// `connect` tests one candidate address ({success, error}); `handshake` posts the nonce.
export async function handleScannedQr(text, {
  connect = (url) => testServerConnection(url),
  handshake = verifyHandshake,
  collectFailures = false,
} = {}) {
  let qr
  try {
    qr = JSON.parse(text)
  } catch {
    throw new Error(ERR_QR_FORMAT)
  }
  if (!qr || typeof qr !== 'object') throw new Error(ERR_QR_FORMAT)
  if (qr.type === 'mirrowdale-desktop-pairing') {
    if (!(await isValidDesktopPairingRequest(qr))) throw new Error(ERR_DESKTOP_QR)
    return { desktopRequest: qr }
  }
  if (qr.type !== 'mirrowdale') throw new Error(ERR_NOT_OURS)
  const candidates = [qr.local, qr.public].filter((u) => typeof u === 'string' && u)
  let reached = null
  const failures = []
  for (const candidate of candidates) {
    const answer = await connect(candidate)
    if (answer?.success) {
      reached = candidate
      break
    }
    failures.push(`${candidate}: ${answer?.error || 'Connection failed'}`)
  }
  if (!reached) throw new Error(collectFailures ? `Could not connect. Tried: ${failures.join('; ')}` : ERR_UNREACHABLE)
  if (!qr.nonce) throw new Error(ERR_NO_NONCE)
  let record
  try {
    record = serverFromQrHandshake(qr, reached, await handshake(reached, qr.nonce))
  } catch (error) {
    throw new Error(`Pairing authorization failed: ${errorDetail(error)}`)
  }
  return { server: await addOrUpdateServer(record) }
}
