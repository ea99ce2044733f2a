import { afterEach, describe, expect, it, vi } from 'vitest'
import { installShell, removeShell } from './helpers.js'

afterEach(() => {
  removeShell()
  vi.resetModules()
})

async function bridgeWith(commands) {
  vi.resetModules()
  const calls = installShell(commands)
  const listeners = []
  window.__MIRROWDALE_SHELL__.listen = vi.fn(async (event, handler) => {
    const entry = { event, handler, removed: false }
    listeners.push(entry)
    return () => (entry.removed = true)
  })
  const { getDesktopAPI } = await import('../src/lib/desktop.js')
  return { api: getDesktopAPI(), calls, listeners }
}

describe('desktop bridge', () => {
  it('is absent in a browser', async () => {
    vi.resetModules()
    const { getDesktopAPI } = await import('../src/lib/desktop.js')
    expect(getDesktopAPI()).toBeNull()
  })

  it('maximize toggles: a maximised window is restored and answers false', async () => {
    let maximized = true
    const { api, calls } = await bridgeWith({
      'window|is_maximized': () => maximized,
      'window|unmaximize': () => (maximized = false),
      'window|maximize': () => (maximized = true),
    })
    expect(await api.maximizeWindow()).toBe(false)
    expect(calls.map(([n]) => n)).toEqual(['window|is_maximized', 'window|unmaximize', 'window|is_maximized'])
    expect(await api.maximizeWindow()).toBe(true)
  })

  it('failures become the documented fallbacks', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { api } = await bridgeWith({ backend_restart: () => { throw new Error('busy') } })
    expect(await api.restartBackend()).toEqual({ success: false, error: 'busy' })
    expect(await api.getVersion()).toBeNull()
    expect(await api.isMaximized()).toBe(false)
    expect(await api.addDirectory()).toBeNull()
    expect((await api.copyImageToClipboard('http://x/y.png')).success).toBe(false)
    await expect(api.updateSvpManagerPlayback({ position: 1 })).rejects.toThrow()
  })

  it('a cancelled folder picker answers null; a chosen folder its path', async () => {
    let answer = null
    const { api, calls } = await bridgeWith({ 'dialog|open': () => answer })
    expect(await api.addDirectory()).toBeNull()
    answer = '/media/photos'
    expect(await api.addDirectory()).toBe('/media/photos')
    expect(calls[0][1]).toEqual({ options: { directory: true, multiple: false, title: 'Select folder to watch' } })
  })

  it('subscribeToSvpManager listens only for the callbacks given and removes them', async () => {
    const { api, listeners } = await bridgeWith({})
    const paused = []
    const off = await api.subscribeToSvpManager({ onPaused: (p) => paused.push(p) })
    expect(listeners.map((l) => l.event)).toEqual(['svp-manager-set-paused'])
    listeners[0].handler({ payload: true })
    expect(paused).toEqual([true])
    off()
    expect(listeners[0].removed).toBe(true)
  })
})
