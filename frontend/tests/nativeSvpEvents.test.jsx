import { act, useRef } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installShell, removeShell } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

// jsdom's media elements do not play: this one keeps a pause state and a time, answers play()
// with a promise and sends the element's play and pause events.
const media = new WeakMap()
const stateOf = (el) => {
  if (!media.has(el)) media.set(el, { paused: true, time: 0, loads: 0 })
  return media.get(el)
}
const proto = HTMLVideoElement.prototype
const saved = {}
const overridden = ['paused', 'currentTime', 'readyState', 'videoWidth', 'videoHeight', 'duration', 'play', 'pause', 'load']
beforeEach(() => {
  for (const name of overridden) saved[name] = Object.getOwnPropertyDescriptor(proto, name)
  const value = (name, get) => Object.defineProperty(proto, name, { configurable: true, get })
  value('paused', function paused() { return stateOf(this).paused })
  Object.defineProperty(proto, 'currentTime', {
    configurable: true,
    get() { return stateOf(this).time },
    set(v) { stateOf(this).time = v },
  })
  value('readyState', function readyState() { return this.getAttribute('src') && stateOf(this).loaded ? 1 : 0 })
  value('videoWidth', function videoWidth() { return this.getAttribute('src') ? 640 : 0 })
  value('videoHeight', function videoHeight() { return this.getAttribute('src') ? 360 : 0 })
  value('duration', function duration() { return this.getAttribute('src') ? 20 : NaN })
  proto.play = function play() {
    stateOf(this).paused = false
    this.dispatchEvent(new Event('play'))
    return Promise.resolve()
  }
  proto.pause = function pause() {
    if (stateOf(this).paused) return
    stateOf(this).paused = true
    this.dispatchEvent(new Event('pause'))
  }
  proto.load = function load() {
    stateOf(this).loads += 1
    stateOf(this).loaded = false
  }
})

afterEach(() => {
  vi.useRealTimers()
  for (const name of overridden) {
    if (saved[name]) Object.defineProperty(proto, name, saved[name])
    else delete proto[name]
  }
  removeShell()
  vi.resetModules()
  document.body.innerHTML = ''
})

// The viewer's part in small: the element keyed as the viewer keys it, the events hook and the
// reports, inside a shell that records commands and lets the test emit the Manager's events.
async function mountViewer(item) {
  vi.resetModules()
  const calls = installShell({ update_svp_manager_playback: () => null })
  const listeners = {}
  window.__MIRROWDALE_SHELL__.listen = async (name, handler) => {
    ;(listeners[name] ||= new Set()).add(handler)
    return () => listeners[name].delete(handler)
  }
  const { useNativeSvpEvents } = await import('../src/components/viewer/useNativeSvpEvents.js')
  const { useNativeSvpReports } = await import('../src/components/viewer/nativeSvpReports.js')
  const elements = []
  const sourced = new Set()
  function Viewer({ item, active }) {
    const ref = useRef(null)
    const key = item.file_path
    const events = useNativeSvpEvents(ref, key, active)
    useNativeSvpReports(ref, item, key, active, { element: events.generation, holdsReports: events.holdsReports })
    return (
      <video
        key={events.videoKey}
        ref={(el) => {
          ref.current = el
          if (el && !elements.includes(el)) {
            // The viewer's source hook gives a new item's element its file; a re-created one
            // must get it back from the events hook.
            if (!sourced.has(key)) el.setAttribute('src', `/media${key}`)
            sourced.add(key)
            elements.push(el)
          }
        }}
      />
    )
  }
  const host = document.createElement('div')
  document.body.append(host)
  const root = createRoot(host)
  const flush = () => act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve()
  })
  const render = async (next, active = true) => {
    await act(async () => root.render(<Viewer item={next} active={active} />))
    await vi.waitFor(() => expect(listeners['svp-manager-filter-changed']?.size ?? 0).toBe(active ? 1 : 0))
    await flush()
  }
  const emit = async (name, payload) => {
    await act(async () => [...(listeners[name] || [])].forEach((h) => h({ event: name, payload })))
    await flush()
  }
  const later = async (ms) => {
    await act(async () => vi.advanceTimersByTime(ms))
    await flush()
  }
  const fire = async (el, name) => {
    if (name === 'loadedmetadata') stateOf(el).loaded = true
    await act(async () => el.dispatchEvent(new Event(name)))
    await flush()
  }
  const reports = () => calls.filter(([name]) => name === 'update_svp_manager_playback').map(([, args]) => args.update)
  await render(item)
  const element = () => elements.at(-1)
  await fire(element(), 'loadedmetadata')
  return { render, emit, later, fire, reports, elements, element, listeners }
}

const clip = { file_path: '/films/a.mp4', video_fps: 25 }
const filterChanged = (enabled, mediaKey = clip.file_path) => ['svp-manager-filter-changed', { enabled, scriptPath: null, graphRevision: 3, mediaKey }]

// A viewer playing the clip at 7.5 s, with fake timers from here on.
async function playingAt(time = 7.5) {
  const viewer = await mountViewer(clip)
  const video = viewer.element()
  await act(async () => video.play())
  stateOf(video).time = time
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  return { ...viewer, video }
}

describe('the SVP Manager changes the filter', () => {
  it('lets the element go, re-creates it 150 ms later and carries on at the same time, playing', async () => {
    const { emit, later, fire, reports, elements, element, video } = await playingAt(7.5)
    const before = reports().length
    await emit(...filterChanged(true))
    expect(video.paused).toBe(true)
    expect(video.getAttribute('src')).toBeNull()
    expect(stateOf(video).loads).toBe(1)
    // The element let go reports nothing of itself.
    expect(reports().length).toBe(before)

    await later(149)
    expect(elements).toHaveLength(1)
    await later(1)
    expect(elements).toHaveLength(2)
    const fresh = element()
    expect(fresh).not.toBe(video)
    expect(fresh.isConnected && !video.isConnected).toBe(true)
    expect(fresh.getAttribute('src')).toBe('/media/films/a.mp4')

    await fire(fresh, 'loadedmetadata')
    expect(fresh.currentTime).toBe(7.5)
    expect(fresh.paused).toBe(false)
    // The new element reports again, and the bridge is never told native SVP ended.
    await vi.waitFor(() => expect(reports().slice(before)).toEqual(expect.arrayContaining([expect.objectContaining({ enabled: true, paused: false, width: 640 })])))
    expect(reports()).not.toContainEqual({ enabled: false })
  })

  it('re-creates the element once for changes within 150 ms, and resumes paused when it was paused', async () => {
    const { emit, later, fire, elements, element, video } = await playingAt(3)
    await act(async () => video.pause())
    await emit(...filterChanged(true))
    await later(100)
    await emit(...filterChanged(false, null))
    await later(100)
    expect(elements).toHaveLength(1)
    await later(50)
    expect(elements).toHaveLength(2)
    await later(1000)
    expect(elements).toHaveLength(2)
    await fire(element(), 'loadedmetadata')
    expect(element().currentTime).toBe(3)
    expect(element().paused).toBe(true)
  })

  it('ignores events for another item', async () => {
    const { emit, later, elements, video } = await playingAt()
    await emit(...filterChanged(true, '/films/other.mp4'))
    await emit('svp-manager-set-paused', { paused: true, mediaKey: '/films/other.mp4' })
    await later(500)
    expect(elements).toHaveLength(1)
    expect(video.paused).toBe(false)
    expect(video.getAttribute('src')).toBe('/media/films/a.mp4')
  })
})

describe('the SVP Manager pauses and resumes', () => {
  it.each([
    ['as an object', (paused) => ({ paused, mediaKey: clip.file_path })],
    ['as a bare boolean', (paused) => paused],
  ])('pauses and plays the element, %s', async (_name, payload) => {
    const { emit, video } = await playingAt()
    await emit('svp-manager-set-paused', payload(true))
    expect(video.paused).toBe(true)
    await emit('svp-manager-set-paused', payload(false))
    expect(video.paused).toBe(false)
  })

  it('a resume while a reload is pending plays the re-created element, and a pause keeps it paused', async () => {
    const { emit, later, fire, element, video } = await playingAt(4)
    // The Manager's own sequence: pause, new filter, resume.
    await emit('svp-manager-set-paused', true)
    stateOf(video).time = 4.2
    await emit(...filterChanged(true))
    await emit('svp-manager-set-paused', false)
    expect(video.paused).toBe(true)
    await later(150)
    await fire(element(), 'loadedmetadata')
    expect(element().currentTime).toBe(4)
    expect(element().paused).toBe(false)

    // Paused when the filter changed, resumed by the Manager before the reload finished.
    await act(async () => element().pause())
    await emit(...filterChanged(true))
    await emit('svp-manager-set-paused', { paused: false, mediaKey: clip.file_path })
    await later(150)
    await fire(element(), 'loadedmetadata')
    expect(element().paused).toBe(false)

    // A pause that arrives during the reload is kept.
    await emit(...filterChanged(false))
    await emit('svp-manager-set-paused', { paused: true, mediaKey: null })
    await later(150)
    await fire(element(), 'loadedmetadata')
    expect(element().paused).toBe(true)
  })
})

describe('an element error while the filter is on', () => {
  it('marks the graph broken for the item until the item changes', async () => {
    const { render, emit, later, fire, reports, element, video } = await playingAt()
    // With the filter off an error is only the element's own.
    await fire(video, 'error')
    expect(video.paused).toBe(false)
    expect(reports()).not.toContainEqual({ enabled: false })

    await emit(...filterChanged(true))
    await later(150)
    const fresh = element()
    await fire(fresh, 'loadedmetadata')
    expect(fresh.paused).toBe(false)
    await fire(fresh, 'error')
    expect(fresh.paused).toBe(true)
    await vi.waitFor(() => expect(reports().at(-1)).toEqual({ enabled: false }))
    const count = reports().length
    await act(async () => fresh.play())
    await fire(fresh, 'loadedmetadata')
    await flushReports()
    expect(reports()).toHaveLength(count)

    // Off and on again for the same item: still broken.
    await render(clip, false)
    await render(clip, true)
    await act(async () => element().play())
    await flushReports()
    expect(reports().slice(count).filter((r) => r.enabled)).toEqual([])

    // A new item reports again.
    await render({ file_path: '/films/b.mp4', video_fps: 30 })
    await fire(element(), 'loadedmetadata')
    await vi.waitFor(() => expect(reports().at(-1)).toMatchObject({ enabled: true, mediaKey: '/films/b.mp4' }))
  })
})

const flushReports = () => act(async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve()
})
