import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import * as servers from '../src/lib/servers.js'
import { installShell, removeShell } from './helpers.js'

beforeEach(() => {
  localStorage.clear()
  servers.__resetCredentialCache()
})
afterEach(removeShell)

const stored = () => JSON.parse(localStorage.getItem(servers.SERVERS_KEY) || '[]')

describe('list and active entry', () => {
  it('the first server added becomes active, a second does not', async () => {
    const a = await servers.addServer({ name: 'A', url: 'http://a' })
    await servers.addServer({ name: 'B', url: 'http://b' })
    expect(servers.getActiveServerId()).toBe(a.id)
    expect((await servers.getServers()).map((s) => s.name)).toEqual(['A', 'B'])
  })

  it('records are normalised to exactly the known fields', async () => {
    const s = await servers.addServer({ url: 'http://a', extra: 1 })
    expect(Object.keys(s).sort()).toEqual(
      ['certFingerprint', 'fallbackUrl', 'id', 'lastConnected', 'name', 'password', 'token', 'url', 'username'])
    expect(s.name).toBe('Mirrowdale Server')
  })

  it('concurrent writes run one after another and none is lost', async () => {
    await Promise.all(['1', '2', '3', '4'].map((n) => servers.addServer({ id: n, url: `http://h${n}` })))
    expect(stored().map((s) => s.id)).toEqual(['1', '2', '3', '4'])
  })

  it.each([
    ['the active one while others remain activates the first remaining', ['a', 'b', 'c'], 'b', 'b', 'a'],
    ['an inactive one keeps the active entry', ['a', 'b'], 'a', 'b', 'a'],
    ['the only one clears the active entry', ['a'], 'a', 'a', null],
    ['the only one clears "This Device" as active too', ['a'], '__local__', 'a', null],
  ])('removing %s', async (_, ids, active, removed, expected) => {
    for (const id of ids) await servers.addServer({ id, url: `http://${id}` })
    servers.setActiveServerId(active)
    await servers.removeServer(removed)
    expect(servers.getActiveServerId()).toBe(expected)
  })

  it('getActiveServer answers the built-in entry, a record, or null', async () => {
    expect(await servers.getActiveServer()).toBeNull()
    servers.setActiveServerId('__local__')
    expect(await servers.getActiveServer()).toBe(servers.LOCAL_SERVER)
    servers.setActiveServerId('gone')
    expect(await servers.getActiveServer()).toBeNull()
  })

  it('a garbled stored list reads as empty', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    localStorage.setItem(servers.SERVERS_KEY, '{not json')
    expect(await servers.getServers()).toEqual([])
  })
})

describe('pairing identity', () => {
  it('pairing again with a known server updates it in place', async () => {
    await servers.addOrUpdateServer({ id: 'srv-1', url: 'http://10.0.0.2:8790/', token: 't1' })
    await servers.addServer({ id: 'other', url: 'http://x' })
    const updated = await servers.addOrUpdateServer({ id: 'srv-1', url: 'http://10.0.0.2:8790', token: 't2' })
    expect(updated).toMatchObject({ id: 'srv-1', token: 't2' })
    expect((await servers.getServers()).map((s) => [s.id, s.token])).toEqual([['srv-1', 't2'], ['other', null]])
    expect(servers.getActiveServerId()).toBe('srv-1')
  })

  it.each([
    ['a different server at a stored address (trailing slash ignored)', { id: 'srv-2', url: 'http://10.0.0.2:8790/' }, servers.ERR_DIFFERENT_SERVER],
    ['no id', { url: 'http://new' }, servers.ERR_INVALID_IDENTITY],
    ['a blank id', { id: '  ', url: 'http://new' }, servers.ERR_INVALID_IDENTITY],
    ['the built-in id', { id: '__local__', url: 'http://new' }, servers.ERR_INVALID_IDENTITY],
  ])('refuses %s', async (_, record, message) => {
    await servers.addOrUpdateServer({ id: 'srv-1', url: 'http://10.0.0.2:8790' })
    await expect(servers.addOrUpdateServer(record)).rejects.toThrow(message)
    expect(stored().map((s) => s.id)).toEqual(['srv-1'])
  })

  it('builds a record from a handshake and refuses answers without credential or identity', () => {
    const record = servers.serverFromQrHandshake({ name: 'Desk', cert_fingerprint: 'fp' }, 'http://h', { success: true, token: 'tok', serverId: 'sid' })
    expect(record).toMatchObject({ id: 'sid', name: 'Desk', url: 'http://h', token: 'tok', certFingerprint: 'fp', username: null })
    expect(() => servers.serverFromQrHandshake({}, 'u', { success: true })).toThrow('The server did not issue a device credential')
    expect(() => servers.serverFromQrHandshake({}, 'u', { success: false, error: 'Denied' })).toThrow('Denied')
    expect(() => servers.serverFromQrHandshake({}, 'u', { success: true, token: 't', serverId: ' ' }))
      .toThrow('The server did not provide its stable identity with the device credential')
  })
})

describe('secrets', () => {
  it('browser storage never holds tokens or passwords', async () => {
    await servers.addServer({ id: 'a', url: 'http://a', token: 'secret', username: 'u', password: 'pw' })
    expect(JSON.stringify(stored())).not.toMatch(/secret|pw/)
    expect((await servers.getServers())[0]).toMatchObject({ token: 'secret', password: 'pw' })
  })

  it('inside the shell an older list holding tokens moves them into the protected store', async () => {
    let protectedObject = null
    const calls = installShell({
      load_paired_server_credentials: () => protectedObject,
      store_paired_server_credentials: ({ credentials }) => {
        protectedObject = credentials
        return null
      },
    })
    localStorage.setItem(servers.SERVERS_KEY, JSON.stringify([{ id: 'a', url: 'http://a', token: 'old-token' }]))
    const list = await servers.getServers()
    expect(list[0].token).toBe('old-token')
    expect(protectedObject).toEqual({ a: { token: 'old-token' } })
    expect(JSON.stringify(stored())).not.toContain('old-token')
    expect(calls.map(([n]) => n)).toEqual(['load_paired_server_credentials', 'store_paired_server_credentials'])
  })

  it('a refused protected store leaves the list unchanged and reaches the caller', async () => {
    installShell({
      load_paired_server_credentials: () => ({}),
      store_paired_server_credentials: () => {
        throw new Error('Credential payload too large')
      },
    })
    await expect(servers.addServer({ id: 'a', url: 'http://a', token: 't' })).rejects.toThrow('Credential payload too large')
    expect(localStorage.getItem(servers.SERVERS_KEY)).toBeNull()
    // the chain goes on after a failure
    installShell({ load_paired_server_credentials: () => ({}), store_paired_server_credentials: () => null })
    await servers.addServer({ id: 'b', url: 'http://b' })
    expect(stored().map((s) => s.id)).toEqual(['b'])
  })

  it('an unavailable protected store keeps secrets still in storage in use and rewrites nothing', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const calls = installShell({ load_paired_server_credentials: () => { throw new Error('locked keyring') } })
    localStorage.setItem(servers.SERVERS_KEY, JSON.stringify([{ id: 'a', url: 'http://a', token: 'kept' }]))
    expect((await servers.getServers())[0].token).toBe('kept')
    expect((await servers.getServers())[0].token).toBe('kept')
    expect(calls.map(([n]) => n)).toEqual(['load_paired_server_credentials'])
  })
})

describe('testing servers', () => {
  it.each([
    [{ status: 401 }, { success: false, error: 'Authentication required', networkFailure: false }],
    [{ status: 500 }, { success: false, error: 'Server returned 500', networkFailure: false }],
    [{ status: 200 }, { success: true }],
  ])('a server answering %j', async (reply, expected) => {
    const axios = (await import('axios')).default
    const seen = []
    axios.defaults.adapter = async (config) => {
      seen.push(config)
      if (reply.status === 200) return { data: {}, status: 200, headers: {}, config }
      const e = new Error('fail')
      e.response = { status: reply.status, data: {} }
      e.config = config
      throw e
    }
    expect(await servers.testServerConnection('10.0.0.9:8790', 'u', 'p', null)).toEqual(expected)
    expect(seen[0].url).toBe('http://10.0.0.9:8790/api')
    expect(seen[0].headers.Authorization).toBe(`Basic ${btoa('u:p')}`)
  })

  it('probeServer does not try the fallback after an authentication failure', async () => {
    const axios = (await import('axios')).default
    const urls = []
    axios.defaults.adapter = async (config) => {
      urls.push(config.url)
      const e = new Error('fail')
      e.response = { status: 401 }
      throw e
    }
    const r = await servers.probeServer({ url: 'http://a', fallbackUrl: 'http://b', token: 't' })
    expect(r).toMatchObject({ success: false, error: 'Authentication required' })
    expect(urls).toEqual(['http://a/api'])
  })

  it('probeServer falls back after a network failure', async () => {
    const axios = (await import('axios')).default
    axios.defaults.adapter = async (config) => {
      if (config.url.startsWith('http://a')) throw Object.assign(new Error('refused'), { code: 'ERR_NETWORK' })
      return { data: {}, status: 200, headers: {}, config }
    }
    expect(await servers.probeServer({ url: 'http://a', fallbackUrl: 'http://b' })).toEqual({ success: true, url: 'http://b', usedFallback: true })
  })
})
