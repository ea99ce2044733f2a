import { describe, expect, test } from 'vitest'
import {
  canvasPixels, dragView, normaliseVrSettings, pinchFov, readVrSettings, viewDirection, vrKey, vrSourcePoint, wheelFov,
  withProjection, VR_SETTINGS_KEY, ZERO_ORIENTATION,
} from '../src/components/viewer/vrMath.js'

const memoryStorage = (value) => ({ getItem: () => value, setItem: () => { throw new Error('full') } })

describe('stored settings', () => {
  test('out-of-range values take their defaults; fov is clamped', () => {
    expect(normaliseVrSettings({ fov: 200, stereo: 'xyz', inputProjection: 'equirectangular', projection: '360', eye: 'right' }))
      .toEqual({ fov: 120, stereo: 'sbs', inputProjection: 'equirectangular', projection: '360', eye: 'right' })
    expect(normaliseVrSettings({ fov: 5 }).fov).toBe(30)
    expect(normaliseVrSettings(null)).toEqual({ inputProjection: 'fisheye', projection: '180', stereo: 'sbs', eye: 'left', fov: 100 })
  })
  test('fisheye input is always a 180 degree view', () => {
    expect(normaliseVrSettings({ inputProjection: 'fisheye', projection: '360' }).projection).toBe('180')
  })
  test('garbled storage reads as the defaults', () => {
    expect(readVrSettings(memoryStorage('{not json')).fov).toBe(100)
    expect(readVrSettings(memoryStorage(JSON.stringify({ fov: 45 }))).fov).toBe(45)
    expect(VR_SETTINGS_KEY).toBe('mirrowdale_vr_view_settings')
  })
})

describe('orientation', () => {
  test('dragging far to the side stops the yaw at 90 in a 180 view and wraps in a 360 view', () => {
    expect(dragView(ZERO_ORIENTATION, -2000, 0, '180').yaw).toBe(90)
    expect(dragView(ZERO_ORIENTATION, 2000, 0, '180').yaw).toBe(-90)
    expect(dragView({ yaw: 170, pitch: 0, roll: 0 }, -100, 0, '360').yaw).toBeCloseTo(-172)
  })
  test('dragging down looks up; pitch stops at 89', () => {
    expect(dragView(ZERO_ORIENTATION, 0, 10, '180').pitch).toBeCloseTo(1.8)
    expect(dragView(ZERO_ORIENTATION, 0, 5000, '180').pitch).toBe(89)
  })
  test('pinch, wheel and keys change the field of view within 30..120', () => {
    expect(pinchFov(100, 90, 100)).toBeCloseTo(101.2)
    expect(pinchFov(100, 100.4, 100)).toBe(100)
    expect(wheelFov(100, -1)).toBe(95)
    expect(wheelFov(118, 1)).toBe(120)
    expect(vrKey('+', ZERO_ORIENTATION, 32, '180').fov).toBe(30)
    expect(vrKey('_', ZERO_ORIENTATION, 100, '180').fov).toBe(105)
    expect(vrKey('ArrowLeft', ZERO_ORIENTATION, 100, '180').orientation.yaw).toBe(-5)
    expect(vrKey('ArrowUp', ZERO_ORIENTATION, 100, '180').orientation.pitch).toBe(5)
    expect(vrKey('0', { yaw: 40, pitch: 10, roll: 0 }, 60, '180')).toEqual({ orientation: ZERO_ORIENTATION, fov: 100 })
    expect(vrKey('q', ZERO_ORIENTATION, 100, '180')).toBeNull()
  })
  test('choosing fisheye forces 180 and clamps the yaw', () => {
    const next = withProjection({ inputProjection: 'equirectangular', projection: '360' }, { yaw: 150, pitch: 0, roll: 0 }, { inputProjection: 'fisheye' })
    expect(next.settings.projection).toBe('180')
    expect(next.orientation.yaw).toBe(90)
  })
  test('canvas pixels cap the device pixel ratio at 2', () => {
    expect(canvasPixels(500, 3)).toBe(1000)
    expect(canvasPixels(500.4, 1)).toBe(500)
    expect(canvasPixels(0, 2)).toBe(1)
  })
})

describe('pixel mapping', () => {
  const view = { aspect: 1, fov: 90, yaw: 0, pitch: 0, roll: 0, inputProjection: 'equirectangular', projection: '180', stereo: 'mono', eye: 'left' }
  const close = ([a, b], [c, d]) => {
    expect(a).toBeCloseTo(c, 6)
    expect(b).toBeCloseTo(d, 6)
  }
  test('the centre looks straight ahead', () => {
    close(viewDirection(0.5, 0.5, view).slice(0, 2), [0, 0])
    close(vrSourcePoint(0.5, 0.5, view), [0.5, 0.5])
    close(vrSourcePoint(0.5, 0.5, { ...view, inputProjection: 'fisheye' }), [0.5, 0.5])
  })
  test('yaw turns to the right, pitch up, as a frame point', () => {
    close(vrSourcePoint(0.5, 0.5, { ...view, yaw: 45 }), [0.75, 0.5])
    close(vrSourcePoint(0.5, 0.5, { ...view, pitch: 45 }), [0.5, 0.25])
    // The right edge of a 90 degree view is 45 degrees to the right.
    close(vrSourcePoint(1, 0.5, view), [0.75, 0.5])
    close(vrSourcePoint(1, 0.5, { ...view, inputProjection: 'fisheye' }), [0.75, 0.5])
  })
  test('behind the viewer is black in 180 views and wraps in 360 views', () => {
    expect(vrSourcePoint(0.5, 0.5, { ...view, yaw: 135 })).toBeNull()
    expect(vrSourcePoint(0.5, 0.5, { ...view, yaw: 135, inputProjection: 'fisheye' })).toBeNull()
    close(vrSourcePoint(0.5, 0.5, { ...view, yaw: 180, projection: '360' }), [0, 0.5])
    close(vrSourcePoint(0.5, 0.5, { ...view, yaw: 90, projection: '360' }), [0.75, 0.5])
  })
  test('stereo layouts take one eye', () => {
    close(vrSourcePoint(0.5, 0.5, { ...view, stereo: 'sbs' }), [0.25, 0.5])
    close(vrSourcePoint(0.5, 0.5, { ...view, stereo: 'sbs', eye: 'right' }), [0.75, 0.5])
    close(vrSourcePoint(0.5, 0.5, { ...view, stereo: 'tb', eye: 'right' }), [0.5, 0.75])
  })
  test('roll turns about the viewing axis', () => {
    // With a quarter roll, a point right of centre looks up.
    const [x, y] = viewDirection(1, 0.5, { ...view, roll: 90 })
    expect(x).toBeCloseTo(0, 6)
    expect(y).toBeGreaterThan(0)
  })
})
