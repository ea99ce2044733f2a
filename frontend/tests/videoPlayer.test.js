import { describe, expect, it, vi } from 'vitest'
import { qualityOptionsFor } from '../src/components/viewer/QualitySelector.jsx'
import { seekWithinStream, stallReason, stalledTooLong } from '../src/components/viewer/useVideoSource.js'
import { keptPlace, mayOverwrite, resumeOffer } from '../src/components/viewer/useWatchPosition.js'

describe('video player rules', () => {
  it('offers to resume only past 10 seconds of an unfinished video', () => {
    const cases = [
      [{ playback_position: 10 }, null], [{ playback_position: 10.5 }, 10.5], [{ position: 42 }, 42],
      [{ playback_position: 80, completed: true }, null], [{}, null], [null, null],
    ]
    for (const [record, offer] of cases) expect(resumeOffer(record)).toBe(offer)
  })

  it('seeks inside a transcode only within what it holds, with a little slack', () => {
    // A stream that starts at 100 s of the source and holds 20 s.
    const cases = [[98.9, false], [99, true], [110, true], [122, true], [122.1, false]]
    for (const [target, inside] of cases) expect(seekWithinStream(target, 100, 20)).toBe(inside)
  })

  it('takes a file as undecodable only after six seconds without progress', () => {
    const playing = (time, ready = 4) => ({ playing: true, ended: false, ready, network: 2, seeking: false, time })
    const seconds = (n, sample) => Array.from({ length: n }, (_, i) => sample(i))
    expect(stalledTooLong(seconds(7, () => playing(0)))).toBe(true)
    expect(stalledTooLong(seconds(6, () => playing(0)))).toBe(false)
    expect(stalledTooLong(seconds(7, (i) => playing(i * 0.9)))).toBe(false)
    // Waiting for data is buffering, not a missing decoder.
    expect(stalledTooLong(seconds(7, () => playing(3, 2)))).toBe(false)
    expect(stalledTooLong(seconds(7, () => ({ ...playing(0), seeking: true })))).toBe(false)
    expect(stalledTooLong(seconds(7, () => ({ ...playing(0), playing: false })))).toBe(false)
    // No metadata while the element has stopped loading; still loading is not a failure.
    const empty = (network) => ({ playing: false, ended: false, ready: 0, network, seeking: false, time: 0 })
    expect(stalledTooLong(seconds(7, () => empty(3)))).toBe(true)
    expect(stalledTooLong(seconds(7, () => empty(1)))).toBe(true)
    expect(stalledTooLong(seconds(7, () => empty(2)))).toBe(false)
  })

  it('takes a clock that stopped after its first frames as a stall, whatever the element says it holds', () => {
    // The window's media stack showed frame 5 and kept saying it had only that frame, with the
    // whole file, a little of it or nothing loaded past it.
    const stuck = (ahead, more = {}) => ({ playing: true, ended: false, ready: 2, network: 1, seeking: false, time: 0.167, ahead, ran: true, ...more })
    const seconds = (n, sample) => Array.from({ length: n }, (_, i) => sample(i))
    const cases = [
      ['the whole file loaded', () => stuck(19.8), true],
      ['a low fill', () => stuck(0.03), true],
      ['nothing loaded past the frame', () => stuck(0), true],
      ['five seconds only', () => stuck(0.03), false, 6],
      ['paused', () => stuck(0.03, { playing: false }), false],
      ['seeking', () => stuck(0.03, { seeking: true }), false],
      // The network is slow: more of the file keeps arriving past the still clock.
      ['data still arriving', (i) => stuck(0.03 + i * 0.1), false],
      // A start waiting for its first frames: the clock has not run since the file was loaded.
      ['a slow start with metadata', () => stuck(0, { time: 0, ran: false, ready: 1 }), false],
      ['a slow start with its first frame', () => stuck(0.03, { time: 0, ran: false }), false],
      ['a slow start after a resume', () => stuck(0, { time: 606, ran: false, ready: 1, network: 2 }), false],
    ]
    for (const [name, sample, stall, n = 7] of cases) expect(stalledTooLong(seconds(n, sample)), name).toBe(stall)
    expect(stallReason(seconds(7, () => stuck(0.03)))).toBe('playback stopped after its first frames')
    expect(stallReason(seconds(7, () => ({ ...stuck(19.8, { ready: 4 }), time: 606, ran: false })))).toBe('playback did not start')
  })

  it('keeps a stored place from a play that did not get past it', () => {
    const places = [
      [{ playback_position: 606, duration: 1200 }, 606], [{ playback_position: 8, duration: 8, completed: true }, 8],
      [{ playback_position: 7.5, duration: 8, completed: true }, 8], [{ playback_position: 0, duration: 30 }, null], [null, null],
    ]
    for (const [record, kept] of places) expect(keptPlace(record)).toBe(kept)
    const saves = [[606, 8, false], [606, 606, false], [606, 607, true], [null, 1, true]]
    for (const [kept, position, allowed] of saves) expect(mayOverwrite(kept, position)).toBe(allowed)
  })

  it('offers no quality above the source height', () => {
    vi.spyOn(console, 'debug').mockImplementation(() => {})
    expect(qualityOptionsFor({ height: 720 }).map((o) => o.id)).toEqual(['original', '720p', '480p'])
    expect(qualityOptionsFor(null)).toHaveLength(6)
    expect(qualityOptionsFor({ height: 360 }).map((o) => o.id)).toEqual(['original'])
  })
})
