import axios from 'axios'
import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import * as client from '../src/lib/apiClient.js'
import * as servers from '../src/lib/servers.js'
import { ServerSelectScreen } from '../src/screens/ServerSelectScreen.jsx'
import { useAppStartup } from '../src/screens/useAppStartup.js'
import { installShell, mountHook, removeShell } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

// The client's switch to another server, made to fail on demand: the servers' probes refuse the
// records whose login cannot be sent before a switch is tried, so a real one cannot get there.
vi.mock('../src/lib/apiClient.js', async (original) => {
  const real = await original()
  return { ...real, updateServerConfig: vi.fn(real.updateServerConfig) }
})
const switchFails = () => client.updateServerConfig.mockRejectedValueOnce(new Error('the login cannot be sent'))

const HOME = { id: 'home', name: 'Home', url: 'http://home', token: 't' }
let cleanup = []

beforeEach(async () => {
  localStorage.clear()
  servers.__resetCredentialCache()
  let store = {}
  installShell({
    load_paired_server_credentials: () => store,
    store_paired_server_credentials: ({ credentials }) => {
      store = credentials
    },
    set_remote_proxy: () => {},
    backend_health_check: () => true,
  })
  await servers.addServer(HOME)
})
afterEach(async () => {
  for (const undo of cleanup.reverse()) await undo()
  cleanup = []
  removeShell()
  vi.restoreAllMocks()
})

describe('a server the page cannot switch to', () => {
  it('is shown by the picker, which stays, with the page on the server it used', async () => {
    servers.setActiveServerId('home')
    const host = document.createElement('div')
    const root = createRoot(host)
    cleanup.push(() => act(() => root.unmount()))
    const onConnect = vi.fn()
    await act(async () => root.render(<ServerSelectScreen servers={[HOME]} statuses={{ home: 'online' }} onConnect={onConnect} />))
    switchFails()
    const local = host.querySelector('.local-server .connect-btn')
    await act(async () => local.click())
    expect(host.querySelector('[role="alert"]')?.textContent).toContain('Failed to switch server: the login cannot be sent')
    expect(onConnect).not.toHaveBeenCalled()
    expect(servers.getActiveServerId()).toBe('home')
  })

  it('at the phone\'s start, opens the picker saying why', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Linux; Android 14)')
    const adapter = axios.defaults.adapter
    axios.defaults.adapter = async (config) => ({ data: {}, status: 200, statusText: '', headers: {}, config })
    cleanup.push(() => {
      axios.defaults.adapter = adapter
    })
    servers.setActiveServerId(null)
    switchFails()
    const hook = await mountHook(useAppStartup)
    cleanup.push(hook.unmount)
    await act(async () => {})
    expect(hook.current.initialised).toBe(true)
    expect(hook.current.selector).toBe(true)
    expect(hook.current.connectionError).toBe('Failed to connect to Home: the login cannot be sent')
    expect(servers.getActiveServerId()).toBe(null)
  })
})
