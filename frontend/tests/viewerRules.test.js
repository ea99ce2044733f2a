import { describe, expect, test } from 'vitest'
import {
  clickZone, detectVrProjection, doubleClickZoom, fillScale, formatTime, isVideoFile, pinchZoom, preloadTargets,
  swipeDirection, viewerKeyAction, wheelZoom, zoomAround, zoomTransform,
} from '../src/components/viewer/viewerRules.js'

describe('file kinds and times', () => {
  test.each([
    ['clip.MP4', true], ['a.b.webm', true], ['movie.mkv', true], ['photo.png', false], ['mp4', false], ['', false], [undefined, false],
  ])('isVideoFile(%s) is %s', (name, video) => expect(isVideoFile(name)).toBe(video))

  test.each([
    [0, false, '0:00'], [59.9, false, '0:59'], [61, false, '1:01'], [3725, false, '62:05'],
    [NaN, false, '0:00'], [Infinity, true, '--:--'], [undefined, true, '--:--'], [null, false, '0:00'],
  ])('formatTime(%s, %s) reads %s', (seconds, dashes, text) => expect(formatTime(seconds, dashes)).toBe(text))
})

describe('VR detection by file name', () => {
  test.each([
    ['holiday_vr180.mp4', '180'], ['Beach VR 180.mp4', '180'], ['clip.180.mp4', '180'], ['scene_180deg.mp4', '180'],
    ['trip-180-degrees.mkv', '180'], ['room_hequirect.mp4', '180'],
    ['concert 360.mp4', '360'], ['tour_VR360.webm', '360'], ['360vr.mp4', '360'], ['x.equirect.mp4', '360'],
    ['both_180_360.mp4', '360'], ['sphere 360 degree.mp4', '360'],
    ['screen_1360x768.mp4', null], ['clip_2180.mp4', null], ['clip1800.mp4', null], ['plain.mp4', null],
  ])('%s is %s', (name, projection) => expect(detectVrProjection(name)).toBe(projection))
})

describe('swipes', () => {
  const base = { deltaX: 60, deltaY: 20, zoomScale: 1 }
  test.each([
    [base, 'right'],
    [{ ...base, deltaX: -60 }, 'left'],
    [{ ...base, zoomScale: 1.5 }, null],
    [{ ...base, deltaX: 50 }, null],
    [{ ...base, deltaY: 70 }, null],
    [{ ...base, touchCount: 2 }, null],
    [{ ...base, blocked: true }, null],
    [{ ...base, handled: true }, null],
  ])('%o gives %s', (gesture, direction) => expect(swipeDirection(gesture)).toBe(direction))
})

describe('zoom', () => {
  const origin = { x: 0, y: 0 }
  test('zooming out at 1.04 ends exactly at the default view', () => {
    expect(wheelZoom({ scale: 1.04, x: 12, y: -7 }, 100, origin)).toEqual({ scale: 1, x: 0, y: 0 })
  })
  test('the point under the pointer stays put', () => {
    const p = { x: 100, y: -50 }
    const z = wheelZoom({ scale: 2, x: 10, y: 20 }, -1, p)
    expect(z.scale).toBeCloseTo(2.1)
    // The content point under p before: (p - offset) / scale; after, the same point maps to p.
    const before = { x: (p.x - 10) / 2, y: (p.y - 20) / 2 }
    expect(before.x * z.scale + z.x).toBeCloseTo(p.x)
    expect(before.y * z.scale + z.y).toBeCloseTo(p.y)
  })
  test('scale stays within 1..10', () => {
    expect(zoomAround({ scale: 9.9, x: 0, y: 0 }, 50, origin).scale).toBe(10)
    expect(pinchZoom({ scale: 2, x: 5, y: 5 }, 10, 200, origin)).toEqual({ scale: 1, x: 0, y: 0 })
    expect(pinchZoom({ scale: 2, x: 0, y: 0 }, 150, 100, origin).scale).toBeCloseTo(3)
  })
  test('transform only away from the default view', () => {
    expect(zoomTransform({ scale: 1, x: 0, y: 0 })).toEqual({})
    expect(zoomTransform({ scale: 2, x: 3, y: -4 })).toEqual({ transform: 'translate(3px, -4px) scale(2)', cursor: 'grab' })
  })
  test('fill scale covers the container; double click uses it or 2x', () => {
    expect(fillScale({ width: 1000, height: 500 }, { width: 800, height: 800 })).toBeCloseTo(2)
    expect(fillScale({ width: 0, height: 500 }, { width: 800, height: 800 })).toBeNull()
    expect(doubleClickZoom({ scale: 1, x: 0, y: 0 }, 2)).toEqual({ scale: 2, x: 0, y: 0 })
    expect(doubleClickZoom({ scale: 1, x: 0, y: 0 }, 1.03)).toEqual({ scale: 2, x: 0, y: 0 })
    expect(doubleClickZoom({ scale: 1, x: 0, y: 0 }, 3.5).scale).toBe(3.5)
    expect(doubleClickZoom({ scale: 1, x: 0, y: 0 }, null)).toBeNull()
    expect(doubleClickZoom({ scale: 3, x: 9, y: 9 }, 2)).toEqual({ scale: 1, x: 0, y: 0 })
  })
})

describe('click zones', () => {
  test.each([
    [30, 400, false, null], [50, 400, false, 'prev'], [200, 400, false, null], [300, 400, false, 'next'],
    [90, 1200, false, null], [150, 1200, false, 'prev'], [800, 1200, false, 'next'], [150, 1200, true, null],
    [50, 400, true, 'prev'],
  ])('x=%s on a %s wide viewer (zoomed %s) gives %s', (x, w, zoomed, zone) => expect(clickZone(x, w, zoomed)).toBe(zone))
})

test('preloads the next three images with a URL and the nearest earlier one', () => {
  const items = [
    { url: 'a', filename: 'a.png' }, { url: 'b', filename: 'b.png' }, { filename: 'c.png' }, { url: 'd', filename: 'd.png' },
    { url: 'e', filename: 'e.mp4' }, { url: 'f', filename: 'f.png' }, { url: 'g', filename: 'g.png' }, { url: 'h', filename: 'h.png' },
  ]
  expect(preloadTargets(items, 2)).toEqual(['d', 'f', 'g', 'b'])
  expect(preloadTargets(items, 0)).toEqual(['b', 'd', 'f'])
})

describe('keys', () => {
  const image = { confirmOpen: false, isVideo: false, vrActive: false }
  test.each([
    [{ key: 'Escape' }, image, 'close'],
    [{ key: 'a' }, image, 'prev'],
    [{ key: 'ArrowRight' }, image, 'next'],
    [{ key: 'ArrowRight' }, { ...image, isVideo: true, vrActive: true }, null],
    [{ key: 'f' }, image, 'favorite'],
    [{ key: 'f' }, { ...image, isVideo: true }, 'fullscreen'],
    [{ key: 'Delete' }, image, 'delete'],
    [{ key: 'c', ctrlKey: true }, image, 'copy'],
    [{ key: 'C', metaKey: true }, image, 'copy'],
    [{ key: 'Enter' }, { ...image, confirmOpen: true }, 'activate-focused'],
    [{ key: 'Escape' }, { ...image, confirmOpen: true }, 'cancel-delete'],
    [{ key: 'ArrowRight' }, { ...image, confirmOpen: true }, 'focus-delete'],
    [{ key: 'f' }, { ...image, confirmOpen: true }, 'swallow'],
    [{ key: 'x' }, image, null],
  ])('%o in %o is %s', (event, state, action) => expect(viewerKeyAction(event, state)).toBe(action))

  const game = { ...image, curation: { busy: false, lastAction: { kind: 'keep' } } }
  test.each([
    [{ key: 'd' }, game, 'curation-discard'], [{ key: 'D' }, game, 'curation-discard'], [{ key: 'ArrowLeft' }, game, 'curation-discard'],
    [{ key: 'k' }, game, 'curation-keep'], [{ key: 'ArrowRight' }, game, 'curation-keep'],
    [{ key: 'u' }, game, 'curation-undo'], [{ key: 'U' }, game, 'curation-undo'], [{ key: 'Backspace' }, game, 'curation-undo'],
    [{ key: 'u' }, { ...game, curation: { busy: false, lastAction: null } }, 'swallow'],
    // Favourite and delete are not the game's: nothing happens, no dialog opens.
    [{ key: 'Delete' }, game, 'swallow'], [{ key: 'f' }, game, 'swallow'], [{ key: 'F' }, game, 'swallow'],
    [{ key: 'k', repeat: true }, game, 'swallow'],
    [{ key: 'd' }, { ...game, curation: { busy: true, lastAction: null } }, 'swallow'],
    [{ key: 'Escape' }, game, 'close'],
    [{ key: 'c', ctrlKey: true }, game, 'copy'],
  ])('in the curation game %o is %s', (event, state, action) => expect(viewerKeyAction(event, state)).toBe(action))
})
