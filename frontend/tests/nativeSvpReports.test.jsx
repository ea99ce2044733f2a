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

// A viewer-sized stand-in: one <video> and the hook, inside a shell that records its calls.
async function mountReports({ dimensions = () => ({ status: 404, data: {} }) } = {}) {
  vi.resetModules()
  const calls = installShell({ update_svp_manager_playback: () => null })
  const { apiClient } = await import('../src/lib/apiClient.js')
  const asked = scriptTransport(apiClient, dimensions)
  const { useNativeSvpReports } = await import('../src/components/viewer/nativeSvpReports.js')
  let video = null
  function Probe({ item, active }) {
    const ref = useRef(null)
    useNativeSvpReports(ref, item, item.file_path, active)
    return <video ref={(el) => { ref.current = el; video = el }} />
  }
  const host = document.createElement('div')
  document.body.append(host)
  const root = createRoot(host)
  const render = async (item, active = true) => {
    await act(async () => root.render(<Probe item={item} active={active} />))
    await act(() => new Promise((r) => setTimeout(r, 0)))
  }
  const reports = () => calls.filter(([name]) => name === 'update_svp_manager_playback').map(([, args]) => args.update)
  // The reports so far once there are `count` of them (the shell's interface loads on first use).
  const reportsWhen = async (count) => {
    await vi.waitFor(() => expect(reports().length).toBeGreaterThanOrEqual(count), { timeout: 3000 })
    await act(() => new Promise((r) => setTimeout(r, 20)))
    return reports()
  }
  return { render, reports, reportsWhen, asked, root, element: () => video }
}

// What a loaded element reports of itself.
function loaded(video, { width = 640, height = 360, duration = 12.5, paused = true } = {}) {
  Object.defineProperty(video, 'readyState', { configurable: true, value: 1 })
  Object.defineProperty(video, 'videoWidth', { configurable: true, value: width })
  Object.defineProperty(video, 'videoHeight', { configurable: true, value: height })
  Object.defineProperty(video, 'duration', { configurable: true, value: duration })
  Object.defineProperty(video, 'paused', { configurable: true, get: () => paused, set: (v) => (paused = v) })
}
const fire = async (video, name) => act(async () => video.dispatchEvent(new Event(name)))

describe('native SVP playback reports', () => {
  it('reports on play, pause and loadedmetadata with the members in order, and the end on an item change', async () => {
    const { render, reports, reportsWhen, element } = await mountReports()
    await render({ file_path: '/films/a.mp4', video_fps: 23.976 }, false)
    expect(reports()).toEqual([])

    loaded(element())
    await render({ file_path: '/films/a.mp4', video_fps: 23.976 })
    // Becoming active for an element that has its metadata reports at once.
    expect(await reportsWhen(1)).toHaveLength(1)
    expect(Object.keys(reports()[0])).toEqual(['enabled', 'mediaKey', 'path', 'width', 'height', 'fps', 'duration', 'paused'])
    expect(reports()[0]).toEqual({
      enabled: true, mediaKey: '/films/a.mp4', path: '/films/a.mp4', width: 640, height: 360, fps: 23.976, duration: 12.5, paused: true,
    })
    element().paused = false
    await fire(element(), 'play')
    await fire(element(), 'loadedmetadata')
    element().paused = true
    await fire(element(), 'pause')
    expect((await reportsWhen(4)).slice(1).map((r) => r.paused)).toEqual([false, false, true])

    await render({ file_path: '/films/b.mp4', frame_rate: 50 })
    const next = await reportsWhen(6)
    expect(next[4]).toEqual({ enabled: false })
    expect(next[5]).toMatchObject({ enabled: true, path: '/films/b.mp4', fps: 50 })
    await render({ file_path: '/films/b.mp4', frame_rate: 50 }, false)
    expect((await reportsWhen(7)).at(-1)).toEqual({ enabled: false })
    await fire(element(), 'play')
    expect(await reportsWhen(7)).toHaveLength(7)
  })

  it('asks the server for a rate the record lacks, and an endless length reads as 0', async () => {
    const { render, reportsWhen, asked, element } = await mountReports({
      dimensions: () => ({ status: 200, data: { width: 640, height: 360, fps: 29.97 } }),
    })
    await render({ file_path: '/films/live.ts', fps: 0 }, false)
    loaded(element(), { duration: Infinity })
    await render({ file_path: '/films/live.ts', fps: 0 })
    expect(asked.map((c) => [c.url, c.params])).toEqual([['/settings/util/dimensions', { file_path: '/films/live.ts' }]])
    expect(await reportsWhen(1)).toEqual([expect.objectContaining({ fps: 29.97, duration: 0 })])
  })

  it('measures the rate of a local file from two presented frames before it reports', async () => {
    const { render, reports, reportsWhen, asked, element } = await mountReports()
    await render({ file_path: '/home/u/clip.mkv', is_local_direct_file: true }, false)
    const video = element()
    const frames = []
    video.requestVideoFrameCallback = (cb) => frames.push(cb)
    video.cancelVideoFrameCallback = vi.fn()
    await render({ file_path: '/home/u/clip.mkv', is_local_direct_file: true })
    await fire(video, 'loadedmetadata')
    expect(reports()).toEqual([])
    loaded(video)
    // Two seconds apart is no video's rate; then two frames 40 ms apart.
    for (const time of [0, 2, 2.04]) await act(async () => frames.shift()(0, { mediaTime: time }))
    expect(asked).toEqual([])
    const measured = await reportsWhen(1)
    expect(measured).toHaveLength(1)
    expect(measured[0].fps).toBeCloseTo(25, 5)
    expect(frames).toEqual([])
  })
})
