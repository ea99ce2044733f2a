import { describe, expect, test } from 'vitest'
import {
  bufferedAhead, cutShortEnd, directFileStage, dragSeekAmount, fasterSpeed, mayAutoAdvance, nextDisplayMode, previewFrameIndex, retryDelayMs,
  seekWithinStream, slowerSpeed, speedLabel, svpTargetBuffered, tapZone, videoKeyAction,
} from '../src/components/viewer/playerRules.js'

const key = (k, mods = {}) => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods })

describe('video keys', () => {
  test.each([
    [key(' '), { action: 'play-pause' }],
    [key('ArrowLeft'), null],
    [key('ArrowRight'), null],
    [key('ArrowLeft', { shiftKey: true }), { action: 'seek', amount: -1 }],
    [key('ArrowRight', { shiftKey: true }), { action: 'seek', amount: 1 }],
    [key('ArrowLeft', { ctrlKey: true }), { action: 'seek', amount: -30 }],
    [key('ArrowRight', { metaKey: true }), { action: 'seek', amount: 30 }],
    [key('ArrowUp'), { action: 'volume', amount: 0.05 }],
    [key('ArrowDown'), { action: 'volume', amount: -0.05 }],
    [key('m'), { action: 'mute' }], [key('M'), { action: 'mute' }],
    [key('+'), { action: 'faster' }], [key('='), { action: 'faster' }], [key(']'), { action: 'faster' }],
    [key('-'), { action: 'slower' }], [key('['), { action: 'slower' }],
    [key('Backspace'), { action: 'normal-speed' }],
    [key('e'), { action: 'frame' }], [key('E'), { action: 'frame' }],
    [key('c'), { action: 'subtitles' }], [key('i'), { action: 'stats' }], [key('b'), { action: 'bare' }],
    // The viewer's own: fullscreen, VR, close; and nothing with Ctrl or Alt but the seeks.
    [key('f'), null], [key('v'), null], [key('Escape'), null], [key('m', { ctrlKey: true }), null], [key(' ', { altKey: true }), null],
  ])('%o → %o', (e, expected) => expect(videoKeyAction(e)).toEqual(expected))
})

test('speed steps stay within 0.25..4 and read without trailing zeros', () => {
  expect(fasterSpeed(1)).toBe(1.25)
  expect(fasterSpeed(4)).toBe(4)
  expect(slowerSpeed(0.25)).toBe(0.25)
  expect(slowerSpeed(1)).toBe(0.75)
  expect([1.25, 1.5, 2, 0.25, 3.75].map(speedLabel)).toEqual(['1.25x', '1.5x', '2x', '0.25x', '3.75x'])
  expect(['fit', 'original', 'fill'].map(nextDisplayMode)).toEqual(['original', 'fill', 'fit'])
})

describe('seeking', () => {
  test('an interpolated stream counts a target as buffered within half a second of a range', () => {
    expect(svpTargetBuffered(30.4, 20, [[0, 10]], 12)).toBe(true)
    expect(svpTargetBuffered(30.6, 20, [[0, 10]], 12)).toBe(false)
    expect(svpTargetBuffered(19.8, 20, [[0, 10]], 12)).toBe(true)
    expect(svpTargetBuffered(19.7, 20, [[0, 10]], 12)).toBe(false)
    // No range yet: the buffered duration decides.
    expect(svpTargetBuffered(32.4, 20, [], 12)).toBe(true)
    expect(svpTargetBuffered(32.6, 20, [], 12)).toBe(false)
  })
  test('a transcode is sought within when the target lies in its window', () => {
    expect(seekWithinStream(9, 10, 20)).toBe(true)
    expect(seekWithinStream(8.9, 10, 20)).toBe(false)
    expect(seekWithinStream(32, 10, 20)).toBe(true)
    expect(seekWithinStream(32.1, 10, 20)).toBe(false)
  })
  test('taps and drags', () => {
    expect([0.1, 0.329, 0.33, 0.5, 0.67, 0.671].map(tapZone)).toEqual(['back', 'back', 'toggle', 'toggle', 'toggle', 'forward'])
    expect(dragSeekAmount(21, 0)).toBe(10)
    expect(dragSeekAmount(70, 0)).toBe(20)
    expect(dragSeekAmount(-71, 0)).toBe(-20)
    expect(dragSeekAmount(20, 0)).toBe(null)
    expect(dragSeekAmount(30, 25)).toBe(null)
  })
  test('preview frames and the buffer ahead', () => {
    expect(previewFrameIndex(0, 8)).toBe(0)
    expect(previewFrameIndex(0.5, 8)).toBe(4)
    expect(previewFrameIndex(1, 8)).toBe(7)
    expect(previewFrameIndex(0.5, 0)).toBe(-1)
    expect(bufferedAhead([[0, 4], [6, 20]], 7)).toBe(13)
    expect(bufferedAhead([[0, 4]], 5)).toBe(0)
  })
})

test('stream retries back off from one second to at most thirty', () => {
  expect([1, 2, 3, 4, 5, 6, 10].map(retryDelayMs)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000])
})

describe('the countdown to the next item', () => {
  const base = { hasNext: true, transitioning: false, buffering: false, pendingSeek: null, streaming: false, duration: 20, position: 20, bufferedEnd: 0, readyState: 4 }
  test.each([
    [{}, true],
    [{ hasNext: false }, false],
    [{ transitioning: true }, false],
    [{ buffering: true }, false],
    [{ pendingSeek: 12 }, false],
    [{ position: 17.5 }, false],
    [{ position: 18.5 }, true],
    // A stream that ended with 3 s of the source left only ran out of data.
    [{ streaming: true, position: 17 }, false],
    [{ streaming: true, position: 19.5, bufferedEnd: 20 }, true],
    [{ streaming: true, position: 19.5, bufferedEnd: 21 }, false],
    [{ streaming: true, duration: 0 }, false],
    [{ streaming: true, readyState: 1 }, false],
  ])('%o → %s', (change, expected) => expect(mayAutoAdvance({ ...base, ...change })).toBe(expected))
})

test('a direct file stage names the event and the element state', () => {
  const video = { readyState: 4, networkState: 1, currentTime: 1.23456, duration: Infinity, paused: false, loop: false, error: null }
  expect(directFileStage('playing', video)).toBe('playing ready=4 network=1 time=1.235 duration=Infinity paused=false loop=false')
  expect(directFileStage('error', { ...video, duration: 20, error: { code: 4, message: 'no decoder' } }))
    .toBe('error ready=4 network=1 time=1.235 duration=20.000 paused=false loop=false error=4:no decoder')
})

describe('a file cut short', () => {
  test.each([
    // A third of a 30 s clip: it ends where its data ends.
    [8.6, 30, 8.6],
    // The last frames of a whole clip come a fraction of a second before its length.
    [29.96, 30, null], [28.6, 30, null],
    // Nothing played, or no length known: no verdict.
    [0, 30, null], [8.6, 0, null], [8.6, NaN, null], [8.6, Infinity, null],
  ])('played to %o of %o → %o', (there, declared, expected) => expect(cutShortEnd(there, declared)).toBe(expected))
})
