import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import useFullscreenControls, { HIDE_CONTROLS_MS } from '../src/components/viewer/useFullscreenControls.js'
import { installShell, removeShell } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

let hook
function Probe() {
  hook = useFullscreenControls({ current: null })
  return null
}

async function mount() {
  const el = document.createElement('div')
  const root = createRoot(el)
  await act(async () => root.render(<Probe />))
  return root
}

describe('viewer controls and fullscreen', () => {
  let agent
  beforeEach(() => {
    agent = vi.spyOn(navigator, 'userAgent', 'get')
  })
  afterEach(() => {
    removeShell()
    delete window.AndroidImmersive
    delete document.documentElement.requestFullscreen
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  test('on a phone inside the shell the button drives immersive mode, never the document', async () => {
    agent.mockReturnValue('Mozilla/5.0 (Linux; Android 14) Mobile')
    installShell({})
    const request = vi.fn(() => Promise.resolve())
    document.documentElement.requestFullscreen = request
    window.AndroidImmersive = { enter: vi.fn(), exit: vi.fn() }
    const root = await mount()
    await act(async () => hook.handleToggleFullscreen())
    expect(hook.isFullscreen).toBe(true)
    expect(window.AndroidImmersive.enter).toHaveBeenCalledTimes(1)
    await act(async () => hook.handleToggleFullscreen())
    expect(hook.isFullscreen).toBe(false)
    expect(window.AndroidImmersive.exit).toHaveBeenCalledTimes(1)
    await act(async () => hook.handleToggleFullscreen())
    // Leaving the viewer leaves an active immersive mode.
    await act(async () => root.unmount())
    expect(window.AndroidImmersive.exit).toHaveBeenCalledTimes(2)
    expect(request).not.toHaveBeenCalled()
  })

  test('a failing fullscreen interface is logged and the hook keeps its own flag from then on', async () => {
    agent.mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)')
    const request = vi.fn(() => Promise.reject(new Error('denied')))
    document.documentElement.requestFullscreen = request
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    const root = await mount()
    await act(async () => hook.handleToggleFullscreen())
    expect(logged).toHaveBeenCalledWith('Fullscreen error:', expect.any(Error))
    expect(hook.isFullscreen).toBe(true)
    await act(async () => hook.handleToggleFullscreen())
    expect(hook.isFullscreen).toBe(false)
    expect(request).toHaveBeenCalledTimes(1)
    await act(async () => root.unmount())
  })

  test('controls hide after three idle seconds; the touch that brings them back is a reveal tap once', async () => {
    agent.mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)')
    vi.useFakeTimers()
    const root = await mount()
    expect(hook.showUI).toBe(true)
    await act(async () => vi.advanceTimersByTime(HIDE_CONTROLS_MS))
    expect(hook.showUI).toBe(false)
    await act(async () => hook.handleTouchInteractionStart())
    expect(hook.showUI).toBe(true)
    expect(hook.consumeRevealTap()).toBe(true)
    expect(hook.consumeRevealTap()).toBe(false)
    await act(async () => hook.handleTouchInteractionStart())
    expect(hook.consumeRevealTap()).toBe(false)
    await act(async () => root.unmount())
  })
})
