import { beforeEach, describe, expect, it, vi } from 'vitest'
import * as servers from '../src/lib/servers.js'
import { handleScannedQr, normalizeServerUrl, serverRecordFromForm, testServerForm } from '../src/lib/serverForms.js'

beforeEach(() => {
  localStorage.clear()
  servers.__resetCredentialCache()
})

describe('server form', () => {
  it.each([
    ['192.168.1.5:8790/', 'http://192.168.1.5:8790'],
    ['  https://nas.example.net  ', 'https://nas.example.net'],
    ['HTTP://10.0.0.2:8790', 'HTTP://10.0.0.2:8790'],
    ['http://host//', 'http://host/'],
    ['   ', ''],
  ])('%j is saved as %j', (typed, saved) => {
    expect(normalizeServerUrl(typed)).toBe(saved)
  })

  it('a form without a name takes the host name; blank optional fields are null', () => {
    const record = serverRecordFromForm({ url: '192.168.1.5:8790/', fallbackUrl: ' ', name: ' ', username: '', password: '' })
    expect(record).toMatchObject({ name: '192.168.1.5', url: 'http://192.168.1.5:8790', fallbackUrl: null, username: null, password: null })
    expect(serverRecordFromForm({ url: 'x', name: 'Attic' }).name).toBe('Attic')
  })

  it('a primary address that times out falls back; an answered failure does not', async () => {
    const test = vi.fn(async (url) =>
      url.includes('10.0.0.2') ? { success: false, error: 'Connection timeout', networkFailure: true } : { success: true })
    const answer = await testServerForm({ url: '10.0.0.2:8790', fallbackUrl: '100.64.0.9:8790/' }, test)
    expect(answer).toMatchObject({ success: true, message: 'Connection successful (via fallback URL)!', fallbackUrl: 'http://100.64.0.9:8790' })

    const refused = vi.fn(async () => ({ success: false, error: 'Authentication required', networkFailure: false }))
    expect(await testServerForm({ url: '10.0.0.2:8790', fallbackUrl: '100.64.0.9:8790' }, refused)).toMatchObject({
      success: false, message: 'Error: Authentication required',
    })
    expect(refused).toHaveBeenCalledTimes(1)
  })
})

describe('scanned QR codes', () => {
  const serverQr = (changes = {}) => JSON.stringify({ type: 'mirrowdale', local: 'http://192.168.1.5:8790', public: 'https://nas.example.net', nonce: 'n-1', name: 'Attic', ...changes })
  const reachable = (ok) => async (url) => (ok.includes(url) ? { success: true } : { success: false, error: 'Connection refused' })

  it.each([
    ['not JSON', '{nope', 'Invalid QR code format'],
    ['another kind of QR', JSON.stringify({ type: 'wifi' }), 'Not a Mirrowdale QR code'],
    ['a desktop request that fails its checks', JSON.stringify({ type: 'mirrowdale-desktop-pairing', version: 1 }), 'This desktop authorization QR is invalid or expired'],
    ['a server QR without nonce', serverQr({ nonce: undefined }), 'This server QR cannot issue a revocable device credential. Create a new QR on the server.'],
  ])('%s is refused and nothing is stored', async (_, text, message) => {
    const handshake = vi.fn()
    await expect(handleScannedQr(text, { connect: reachable(['http://192.168.1.5:8790']), handshake })).rejects.toThrow(message)
    expect(handshake).not.toHaveBeenCalled()
    expect(await servers.getServers()).toEqual([])
  })

  it('no reachable address: the settings text, or every address tried', async () => {
    await expect(handleScannedQr(serverQr(), { connect: reachable([]) })).rejects.toThrow(
      'Could not connect to server. Make sure you are on the same network.')
    await expect(handleScannedQr(serverQr(), { connect: reachable([]), collectFailures: true })).rejects.toThrow(
      'Could not connect. Tried: http://192.168.1.5:8790: Connection refused; https://nas.example.net: Connection refused')
  })

  it('the first reachable address is handshaken with the nonce and stored with the issued token', async () => {
    const handshake = vi.fn(async () => ({ success: true, token: 'device-token', serverId: 'srv-a', serverName: 'Attic NAS' }))
    const { server } = await handleScannedQr(serverQr(), { connect: reachable(['https://nas.example.net']), handshake })
    expect(handshake).toHaveBeenCalledWith('https://nas.example.net', 'n-1')
    expect(server).toMatchObject({ id: 'srv-a', name: 'Attic NAS', url: 'https://nas.example.net' })
    expect((await servers.getServers())[0].token).toBe('device-token')
  })

  it('a refused handshake stores nothing', async () => {
    const handshake = vi.fn(async () => ({ success: false, error: 'Nonce already used' }))
    await expect(handleScannedQr(serverQr(), { connect: reachable(['http://192.168.1.5:8790']), handshake })).rejects.toThrow(
      'Pairing authorization failed: Nonce already used')
    expect(await servers.getServers()).toEqual([])
  })
})
