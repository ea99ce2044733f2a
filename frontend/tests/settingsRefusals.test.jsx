import { act } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { apiClient, currentApiBase, isUsingLocalServer, updateServerConfig } from '../src/lib/apiClient.js'
import * as servers from '../src/lib/servers.js'
import { subscribeToasts } from '../src/lib/toast.js'
import { useSavedServers } from '../src/screens/settings/useSavedServers.js'
import { useQueueProgress, useVideoPlaybackConfig } from '../src/screens/settings/useSettingsData.js'
import { installShell, mountHook, removeShell, scriptTransport } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

let hook
let toasts
let unsubscribe
const errorToasts = () => toasts.filter((t) => t.type === 'error').map((t) => t.message)

beforeEach(() => {
  toasts = []
  unsubscribe = subscribeToasts((t) => toasts.push(t))
})
afterEach(() => {
  hook?.unmount()
  hook = undefined
  unsubscribe()
  vi.restoreAllMocks()
})

describe('pausing and resuming the tagging queue', () => {
  it.each([
    ['a refused pause leaves it running', false, 500, false, ['Failed to pause processing: Queue is locked']],
    ['a refused resume leaves it paused', true, 500, true, ['Failed to resume processing: Queue is locked']],
    ['a taken pause pauses it', false, 200, true, []],
  ])('%s', async (_, pausedAtStart, answer, pausedAfter, errors) => {
    const asked = []
    scriptTransport(apiClient, (config) => {
      if (config.url === '/library/queue') return { status: 200, data: { by_status: { pending: 3 } } }
      if (config.url === '/library/queue/paused') return { status: 200, data: { paused: pausedAtStart } }
      asked.push(config.url)
      return answer === 200 ? { status: 200, data: {} } : { status: answer, data: { detail: 'Queue is locked' } }
    })
    hook = await mountHook(useQueueProgress)
    expect(hook.current.paused).toBe(pausedAtStart)
    await act(() => hook.current.togglePause())
    expect(asked).toEqual([pausedAtStart ? '/library/queue/resume' : '/library/queue/pause'])
    expect(hook.current.paused).toBe(pausedAfter)
    expect(errorToasts()).toEqual(errors)
  })
})

describe('the video tab\'s settings', () => {
  const STORED = { auto_advance_enabled: true, auto_advance_delay: 5 }
  it.each([
    ['a refused change is shown and put back', 500, STORED, ['Failed to save video playback config: Settings are read-only']],
    ['a taken change shows the server\'s answer', 200, { auto_advance_enabled: true, auto_advance_delay: 12 }, []],
  ])('%s', async (_, answer, shown, errors) => {
    const posted = []
    scriptTransport(apiClient, (config) => {
      if (config.method === 'get') return { status: 200, data: STORED }
      posted.push(JSON.parse(config.data))
      return answer === 200
        ? { status: 200, data: { ...STORED, auto_advance_delay: 12 } }
        : { status: answer, data: { detail: 'Settings are read-only' } }
    })
    hook = await mountHook(useVideoPlaybackConfig)
    await act(() => hook.current.save({ auto_advance_delay: 10 }))
    expect(posted).toEqual([{ auto_advance_delay: 10 }])
    expect(hook.current.config).toEqual(shown)
    expect(hook.current.saving).toBe(false)
    expect(errorToasts()).toEqual(errors)
  })
})

describe('the saved servers', () => {
  let protectedStore
  beforeEach(() => {
    localStorage.clear()
    servers.__resetCredentialCache()
    protectedStore = {}
  })
  afterEach(removeShell)

  const shell = (overrides = {}) =>
    installShell({
      load_paired_server_credentials: () => protectedStore,
      store_paired_server_credentials: ({ credentials }) => {
        protectedStore = credentials
      },
      set_remote_proxy: () => {},
      ...overrides,
    })

  it('a server the page cannot switch to leaves the page on the one it used', async () => {
    shell()
    await servers.addServer({ id: 'home', url: 'http://home' })
    // A password outside Latin-1 cannot be written as a Basic authorisation header.
    await servers.addServer({ id: 'odd', url: 'http://odd', username: 'u', password: 'pässwörd€' })
    servers.setActiveServerId('home')
    const onServerChange = vi.fn()
    hook = await mountHook(() => useSavedServers(true, onServerChange))
    let chosen
    await act(async () => {
      chosen = await hook.current.choose('odd')
    })
    expect(chosen).toBe(false)
    expect(servers.getActiveServerId()).toBe('home')
    expect(hook.current.activeId).toBe('home')
    expect(onServerChange).not.toHaveBeenCalled()
    expect(errorToasts()).toEqual([expect.stringMatching(/^Failed to switch server: /)])
  })

  it('a server the client cannot switch to leaves the client on the one it used', async () => {
    const calls = shell()
    // A password outside Latin-1 cannot be written as a Basic authorisation header.
    await servers.addServer({ id: 'odd', url: 'http://odd', username: 'u', password: 'pässwörd€' })
    servers.setActiveServerId('odd')
    await expect(updateServerConfig()).rejects.toThrow()
    expect(isUsingLocalServer()).toBe(true)
    expect(currentApiBase()).not.toMatch(/remote/)
    expect(calls.filter(([name]) => name === 'set_remote_proxy')).toEqual([])
  })

  it('a removal the credential store refuses keeps the server listed', async () => {
    shell()
    await servers.addServer({ id: 'home', url: 'http://home', token: 't' })
    await servers.addServer({ id: 'work', url: 'http://work' })
    const onServerChange = vi.fn()
    hook = await mountHook(() => useSavedServers(true, onServerChange))
    shell({
      store_paired_server_credentials: () => {
        throw new Error('store is locked')
      },
    })
    await act(() => hook.current.remove('work'))
    expect(hook.current.servers.map((s) => s.id)).toEqual(['home', 'work'])
    expect(servers.getActiveServerId()).toBe('home')
    expect(onServerChange).not.toHaveBeenCalled()
    expect(errorToasts()).toEqual(['Failed to remove server: store is locked'])
  })
})
