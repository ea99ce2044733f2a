import { act, useRef } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installShell, removeShell, scriptTransport } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

afterEach(() => {
  removeShell()
  vi.resetModules()
  document.body.innerHTML = ''
})

// The viewer's video in small: the hook and the element it places the overlay over, inside a
// shell that records commands and lets the test emit snapshots, with the video settings given.
async function mountWith(playerMode, openAnswer) {
  vi.resetModules()
  const calls = installShell({
    native_video_set_desktop_player_mode: ({ mode }) => ({ desktop_shell: true, native_renderer_available: true, safe_mode: false, desktop_player_mode: mode }),
    native_video_open: () => openAnswer,
    native_video_set_viewport: () => null,
    native_video_release_viewport: () => true,
    native_video_set_paused: () => null,
  })
  const listeners = {}
  window.__MIRROWDALE_SHELL__.listen = async (name, handler) => {
    ;(listeners[name] ||= new Set()).add(handler)
    return () => listeners[name].delete(handler)
  }
  const { apiClient } = await import('../src/lib/apiClient.js')
  scriptTransport(apiClient, (config) =>
    config.url.endsWith('/settings/video-playback') ? { status: 200, data: { desktop_player_mode: playerMode } } : { status: 404, data: {} })
  const { useNativeVideo } = await import('../src/components/viewer/useNativeVideo.js')
  const seen = []
  function Viewer({ item }) {
    const ref = useRef(null)
    const native = useNativeVideo(item, ref)
    seen.push(native.mode)
    return (
      <div className="box">
        <video ref={ref} data-mode={native.mode} />
      </div>
    )
  }
  const host = document.createElement('div')
  document.body.append(host)
  const root = createRoot(host)
  const item = { id: 7, file_path: '/films/clip.mp4' }
  await act(async () => root.render(<Viewer item={item} />))
  const mode = () => host.querySelector('video').dataset.mode
  const emit = async (name, payload) => {
    await act(async () => [...(listeners[name] || [])].forEach((h) => h({ event: name, payload })))
  }
  const unmount = () => act(async () => root.unmount())
  return { calls, mode, emit, unmount, seen }
}

const snapshot = (presentation) => ({ generation: 3, presentation, position: 0, item_id: 7, playback: {} })

describe('the viewer on the desktop player', () => {
  it('opens the video natively, places the viewport and gives it back on leaving', async () => {
    const { calls, mode, unmount, seen } = await mountWith('native', snapshot('preparing_native'))
    await vi.waitFor(() => expect(mode()).toBe('native'))
    expect(seen[0]).toBe('deciding')
    const names = calls.map(([n]) => n)
    expect(names.slice(0, 2)).toEqual(['native_video_set_desktop_player_mode', 'native_video_open'])
    expect(calls[0][1]).toEqual({ mode: 'native' })
    expect(calls[1][1]).toEqual({ itemId: 7, path: '/films/clip.mp4', resumePosition: 0 })
    const viewport = calls.find(([n]) => n === 'native_video_set_viewport')
    expect(viewport[1].request).toMatchObject({ visible: true })
    expect(viewport[1].request.width).toBeGreaterThanOrEqual(1)
    await unmount()
    await vi.waitFor(() => expect(calls.map(([n]) => n)).toContain('native_video_release_viewport'))
    expect(calls.find(([n]) => n === 'native_video_release_viewport')[1]).toEqual({ generation: 3 })
  })

  it('plays in the web player when the open answers web_fallback', async () => {
    const { calls, mode } = await mountWith('native_svp', snapshot('web_fallback'))
    await vi.waitFor(() => expect(mode()).toBe('web'))
    expect(calls[0][1]).toEqual({ mode: 'native_svp' })
    expect(calls.map(([n]) => n)).not.toContain('native_video_set_viewport')
  })

  it('falls back when a later snapshot of its generation says web_fallback', async () => {
    const { mode, emit } = await mountWith('native', snapshot('preparing_native'))
    await vi.waitFor(() => expect(mode()).toBe('native'))
    await emit('native-video-snapshot', { ...snapshot('web_fallback'), generation: 2 })
    expect(mode()).toBe('native')
    await emit('native-video-snapshot', snapshot('web_fallback'))
    expect(mode()).toBe('web')
  })

  it('leaves the native commands alone when the settings choose the web player', async () => {
    const { calls, mode } = await mountWith('react', snapshot('preparing_native'))
    await vi.waitFor(() => expect(mode()).toBe('web'))
    expect(calls).toEqual([])
  })
})
