import { describe, expect, it, vi } from 'vitest'
import { qualityOptionsFor } from '../src/components/viewer/QualitySelector.jsx'
import { seekWithinStream, stalledTooLong } from '../src/components/viewer/useVideoSource.js'
import { resumeOffer } from '../src/components/viewer/useWatchPosition.js'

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

  it('offers no quality above the source height', () => {
    vi.spyOn(console, 'debug').mockImplementation(() => {})
    expect(qualityOptionsFor({ height: 720 }).map((o) => o.id)).toEqual(['original', '720p', '480p'])
    expect(qualityOptionsFor(null)).toHaveLength(6)
    expect(qualityOptionsFor({ height: 360 }).map((o) => o.id)).toEqual(['original'])
  })
})
