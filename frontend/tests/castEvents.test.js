import { describe, expect, it } from 'vitest'
import { devicesFoundText, normalizeCastEvent, relativeSeekTarget, relativeVolume } from '../src/components/viewer/castEvents.js'

describe('cast status messages', () => {
  it.each([
    [{ status: 'casting', live: { position: 12 } }, { type: 'cast_status', data: { state: 'playing', current_time: 12, duration: 0, volume: 1, title: null } }],
    [
      { status: 'casting', live: { status: 'paused', current_time: 5, duration: 60, volume: 0.4, title: 'T' } },
      { type: 'cast_status', data: { state: 'paused', current_time: 5, duration: 60, volume: 0.4, title: 'T' } },
    ],
    [{ status: 'casting', current_media: { position: 3, duration: 9 } }, { type: 'cast_status', data: { state: 'playing', current_time: 3, duration: 9, volume: 1, title: null } }],
    [{ status: 'casting', live: { status: 'idle', current_time: 0 } }, { type: 'cast_disconnected', data: { state: 'idle', current_time: 0, duration: 0, volume: 1, title: null } }],
    [{}, { type: 'cast_disconnected', data: { state: 'idle', current_time: 0, duration: 0, volume: 1, title: null } }],
    [{ type: 'cast_error', data: { error: 'x' } }, { type: 'cast_error', data: { error: 'x' } }],
  ])('%j', (message, expected) => {
    expect(normalizeCastEvent(message)).toEqual(expected)
  })
})

describe('relative cast commands', () => {
  it('keep seeks within what is known', () => {
    expect(relativeSeekTarget({ current_time: 10, duration: 0 }, -30)).toBe(0)
    expect(relativeSeekTarget({ current_time: 10, duration: 0 }, 30)).toBe(40)
    expect(relativeSeekTarget({ current_time: 50, duration: 60 }, 30)).toBe(60)
    expect(relativeVolume({ volume: 0.95 }, 0.1)).toBe(1)
    expect(relativeVolume(null, -0.25)).toBe(0.75)
  })
  it('count devices in words', () => {
    expect([0, 1, 3].map(devicesFoundText)).toEqual(['0 devices found', '1 device found', '3 devices found'])
  })
})
