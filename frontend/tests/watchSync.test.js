import { describe, expect, it, vi } from 'vitest'
import { applySync, syncOfEvent } from '../src/screens/WatchPage.jsx'

function fakeVideo({ currentTime = 10, paused = true, playbackRate = 1 } = {}) {
  return {
    currentTime,
    paused,
    playbackRate,
    play: vi.fn(function play() { this.paused = false; return Promise.resolve() }),
    pause: vi.fn(function pause() { this.paused = true }),
  }
}

describe('following the host', () => {
  it.each([
    ['a 1.5 s drift is left alone', { playing: false, position: 11.5 }, 10, false],
    ['a 3 s jump seeks', { playing: false, position: 13 }, 13, true],
    ['a jump backwards seeks', { playing: false, position: 2 }, 2, true],
  ])('%s', (_, sync, time, seeked) => {
    const video = fakeVideo()
    expect(applySync(video, sync)).toBe(seeked)
    expect(video.currentTime).toBe(time)
  })

  it('starts, pauses and changes speed as the host does', () => {
    const video = fakeVideo()
    applySync(video, { playing: true, position: 10, speed: 1.5 })
    expect(video.play).toHaveBeenCalledOnce()
    expect(video.playbackRate).toBe(1.5)
    applySync(video, { playing: false, position: 10 })
    expect(video.pause).toHaveBeenCalledOnce()
  })

  it.each([
    ['the server stream', { type: 'playback_sync', data: { is_playing: true, current_time: 12.0 } },
      { playing: true, position: 12, speed: undefined }],
    ['its greeting', { type: 'connected', data: { is_playing: false, current_time: 0.0 } },
      { playing: false, position: 0, speed: undefined }],
    ['the older form with data', { type: 'sync', data: { playing: true, position: 3, speed: 2 } },
      { playing: true, position: 3, speed: 2 }],
    ['the older form flat', { type: 'sync', playing: false, position: 4 },
      { playing: false, position: 4, speed: undefined }],
    ['anything else', { type: 'other' }, null],
  ])('reads %s', (_, event, sync) => {
    expect(syncOfEvent(event)).toEqual(sync)
  })
})
