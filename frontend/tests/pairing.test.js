// @vitest-environment node
import { beforeAll, describe, expect, it } from 'vitest'
import {
  callbackCandidates,
  canAuthorizeWith,
  fingerprintGroups,
  generateDesktopKeys,
  isEligibleServerUrl,
  isPrivateCallbackUrl,
  isPrivateHost,
  isValidDesktopPairingRequest,
  openPairingDelivery,
  publicKeyFingerprint,
  sealPairingPayload,
  toBase64,
  toBase64Url,
  fromBase64Url,
} from '../src/lib/pairing.js'

const now = () => Math.floor(Date.now() / 1000)

let keys
let callbackSpki
beforeAll(async () => {
  keys = await generateDesktopKeys()
  const callback = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify'])
  callbackSpki = toBase64(await crypto.subtle.exportKey('spki', callback.publicKey))
})

const request = (changes = {}) => ({
  type: 'mirrowdale-desktop-pairing',
  version: 1,
  sessionId: 'session-1',
  sessionSecret: 'secret-1',
  displayName: 'Studio Desktop',
  publicKeyFingerprint: keys.publicKeyFingerprint,
  signingPublicKeySpki: keys.signingPublicKeySpki,
  encryptionPublicKeySpki: keys.encryptionPublicKeySpki,
  callbackPublicKeySpki: callbackSpki,
  requestedScope: 'local_network_write',
  callbackUrls: ['http://192.168.1.4:8790'],
  expiresAt: now() + 100,
  ...changes,
})

describe('addresses', () => {
  it.each([
    ['172.31.255.255', true], ['172.32.0.1', false], ['172.16.0.1', true], ['10.1.2.3', true],
    ['127.0.0.1', true], ['192.168.0.9', true], ['192.169.0.1', false], ['100.64.0.1', true],
    ['100.128.0.1', false], ['8.8.8.8', false], ['256.1.1.1', false], ['10.1.2', false],
    ['LOCALHOST', true], ['[::1]', true], ['example.com', false], ['10.0.0.1.nip.io', false],
  ])('%s private: %s', (host, expected) => {
    expect(isPrivateHost(host)).toBe(expected)
  })

  it.each([
    ['http://192.168.1.4:8790', true], ['https://10.0.0.2/', true], ['http://192.168.1.4:8790/api', false],
    ['http://192.168.1.4:8790?x=1', false], ['http://192.168.1.4:8790#top', false], ['http://u:p@10.0.0.2', false],
    ['ftp://10.0.0.2', false], ['http://8.8.8.8', false], ['not a url', false],
  ])('callback %s: %s', (url, expected) => {
    expect(isPrivateCallbackUrl(url)).toBe(expected)
  })

  it('a public server is eligible only over https', () => {
    expect(isEligibleServerUrl('http://203.0.113.5:8790')).toBe(false)
    expect(isEligibleServerUrl('https://203.0.113.5:8790')).toBe(true)
    expect(isEligibleServerUrl('http://192.168.1.5:8790')).toBe(true)
  })

  it.each([
    [{ token: 't', url: 'http://192.168.1.5:8790' }, true],
    [{ token: 't', url: 'https://nas.example.net' }, true],
    [{ token: 't', url: 'http://203.0.113.5:8790' }, false],
    [{ token: null, url: 'http://192.168.1.5:8790' }, false],
    [{ token: 't', url: null }, false],
  ])('the phone may vouch with %j: %s', (server, expected) => {
    expect(canAuthorizeWith(server)).toBe(expected)
  })

  it('loopback callbacks are tried only when nothing else is advertised', () => {
    expect(callbackCandidates(['http://127.0.0.1:8790/', 'http://192.168.1.4:8790'])).toEqual(['http://192.168.1.4:8790'])
    expect(callbackCandidates(['http://127.0.0.1:8790/'])).toEqual(['http://127.0.0.1:8790'])
  })
})

describe('desktop requests', () => {
  it('a well-formed request with real keys passes', async () => {
    expect(await isValidDesktopPairingRequest(request())).toBe(true)
  })

  it.each([
    ['expires more than 180 s ahead', () => ({ expiresAt: now() + 200 })],
    ['already expired', () => ({ expiresAt: now() - 1 })],
    ['five callback URLs', () => ({ callbackUrls: Array.from({ length: 5 }, (_, i) => `http://10.0.0.${i + 1}:8790`) })],
    ['no callback URL', () => ({ callbackUrls: [] })],
    ['a callback URL with a path', () => ({ callbackUrls: ['http://192.168.1.4:8790/pair'] })],
    ['a public callback URL', () => ({ callbackUrls: ['http://172.32.0.1:8790'] })],
    ['another type', () => ({ type: 'mirrowdale' })],
    ['another scope', () => ({ requestedScope: 'admin' })],
    ['a name over 80 characters', () => ({ displayName: 'x'.repeat(81) })],
    ['a key that does not import', () => ({ callbackPublicKeySpki: toBase64(new Uint8Array([1, 2, 3])) })],
    ['an encryption key swapped for a signing key', () => ({ encryptionPublicKeySpki: callbackSpki })],
  ])('refused: %s', async (_, changes) => {
    expect(await isValidDesktopPairingRequest(request(changes()))).toBe(false)
  })

  it('a fingerprint made with another separator does not match', async () => {
    const bytes = new TextEncoder().encode(`${keys.signingPublicKeySpki}|${keys.encryptionPublicKeySpki}`)
    const other = toBase64Url(await crypto.subtle.digest('SHA-256', bytes))
    expect(other).not.toBe(keys.publicKeyFingerprint)
    expect(await isValidDesktopPairingRequest(request({ publicKeyFingerprint: other }))).toBe(false)
    expect(await publicKeyFingerprint(keys.signingPublicKeySpki, keys.encryptionPublicKeySpki)).toBe(keys.publicKeyFingerprint)
  })

  it('fingerprints show their first 24 characters in groups of four; base64url round-trips', () => {
    expect(fingerprintGroups('abcdefghijklmnopqrstuvwxyz0123')).toBe('abcd efgh ijkl mnop qrst uvwx')
    const bytes = new Uint8Array([251, 255, 0, 62, 63])
    expect(toBase64Url(bytes)).not.toMatch(/[+/=]/)
    expect([...fromBase64Url(toBase64Url(bytes))]).toEqual([...bytes])
  })
})

describe('deliveries', () => {
  const grant = (changes = {}) => ({
    serverId: 'server-a', serverName: 'Attic', url: 'http://192.168.1.20:8790/', fallbackUrl: null,
    grantId: 'g', grantSecret: 's', challenge: 'c', expiresAt: now() + 60, ...changes,
  })
  const deliver = async (payload, serverId = 'server-a') => ({ serverId, encryptedPayload: await sealPairingPayload(payload, keys.encryptionPublicKeySpki) })

  it('a sealed grant opens with the session key, its addresses reduced to origins', async () => {
    const opened = await openPairingDelivery(await deliver(grant({ fallbackUrl: 'https://attic.example.net/x' })), keys)
    expect(opened).toMatchObject({ serverId: 'server-a', url: 'http://192.168.1.20:8790', fallbackUrl: 'https://attic.example.net', grantSecret: 's' })
  })

  it.each([
    ['names another server than the delivery', grant(), 'server-b', 'Pairing delivery identity or expiry check failed'],
    ['has expired', grant({ expiresAt: now() - 1 }), 'server-a', 'Pairing delivery identity or expiry check failed'],
    ['points at a public plain-http address', grant({ url: 'http://203.0.113.5:8790' }), 'server-a', 'Desktop authorization requires HTTPS or an authenticated private-LAN server'],
  ])('refused when it %s', async (_, payload, serverId, message) => {
    await expect(openPairingDelivery(await deliver(payload, serverId), keys)).rejects.toThrow(message)
  })

  it('a delivery sealed for other keys does not open', async () => {
    const other = await generateDesktopKeys()
    const delivery = { serverId: 'server-a', encryptedPayload: await sealPairingPayload(grant(), other.encryptionPublicKeySpki) }
    await expect(openPairingDelivery(delivery, keys)).rejects.toThrow('Pairing delivery could not be decrypted')
  })
})
