import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { subscribeToLibraryEvents } from '../src/lib/apiClient.js'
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
