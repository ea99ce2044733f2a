import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { subscribeToLibraryEvents } from '../src/lib/apiClient.js'
import { applyWatchChange } from '../src/screens/ContinueWatchingPanel.jsx'
import { relayLibraryEvent } from '../src/screens/LibraryChangeRelay.jsx'
import { RecordingEventSource } from './helpers.js'

beforeEach(() => {
  RecordingEventSource.instances = []
  vi.stubGlobal('EventSource', RecordingEventSource)
})
afterEach(() => vi.unstubAllGlobals())

it('every subscriber of a page shares one library stream, closed with the last', () => {
  const seen = { a: [], b: [] }
  const offA = subscribeToLibraryEvents((e) => seen.a.push(e.type))
  const offB = subscribeToLibraryEvents((e) => seen.b.push(e.type))
  expect(RecordingEventSource.instances).toHaveLength(1)
  const [source] = RecordingEventSource.instances
  expect(source.url).toBe('/api/library/events')

  vi.spyOn(console, 'error').mockImplementation(() => {})
  source.emit({ type: 'image_added' })
  source.emit('not json')
  expect(seen).toEqual({ a: ['image_added'], b: ['image_added'] })
  expect(console.error).toHaveBeenCalledWith('[SSE] Failed to parse event:', expect.anything())

  offA()
  offA()
  expect(source.closed).toBe(false)
  offB()
  expect(source.closed).toBe(true)

  subscribeToLibraryEvents(() => {})()
  expect(RecordingEventSource.instances).toHaveLength(2)
})

it('a connection error reaches every subscriber that asked for it', () => {
  const errors = []
  const off1 = subscribeToLibraryEvents(() => {}, () => errors.push(1))
  const off2 = subscribeToLibraryEvents(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  RecordingEventSource.instances[0].onerror(new Event('error'))
  expect(errors).toEqual([1])
  off1()
  off2()
})

it('positions and add-on changes of other clients reach the screens as their window events', () => {
  const target = new EventTarget()
  const heard = []
  target.addEventListener('mirrowdale-watch-history-changed', (e) => heard.push(['watch', e.detail.image_id]))
  target.addEventListener('mirrowdale-addons-changed', () => heard.push(['addons']))
  relayLibraryEvent({ type: 'image_updated', data: { image_id: 4, watch_history: null } }, target)
  relayLibraryEvent({ type: 'image_updated', data: { image_id: 5, is_favorite: true } }, target)
  relayLibraryEvent({ type: 'addon_updated', data: { addon_id: 'cast', succeeded: true } }, target)
  relayLibraryEvent({ type: 'image_added', data: {} }, target)
  expect(heard).toEqual([['watch', 4], ['addons']])
})

it('Continue Watching applies a stored position in place, and drops finished or forgotten videos', () => {
  const a = { id: 1, directory_id: 2, library_id: 'u', playback_position: 10, duration: 60, progress: 1 / 6 }
  const b = { id: 3, directory_id: 2, library_id: 'u', playback_position: 20, duration: 60, progress: 1 / 3 }
  const change = (id, record) => ({ image_id: id, directory_id: 2, library_id: 'u', watch_history: record })
  expect(applyWatchChange([a, b], change(3, { playback_position: 30, duration: 60, completed: false })))
    .toEqual([{ ...b, playback_position: 30, progress: 0.5 }, a])
  expect(applyWatchChange([a, b], change(1, { playback_position: 58, duration: 60, completed: true }))).toEqual([b])
  expect(applyWatchChange([a, b], change(1, null))).toEqual([b])
  expect(applyWatchChange([a, b], change(9, { playback_position: 5, duration: 60, completed: false }))).toBe(null)
  expect(applyWatchChange([a, b], change(9, null))).toEqual([a, b])
  expect(applyWatchChange([a, b], { image_id: null, watch_history: null })).toEqual([])
})
