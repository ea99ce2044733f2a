// Pure rules of the VR view: its stored settings, how input turns the view, and the mapping of
// an output pixel to a point of the video frame (the fragment shader computes the same).

export const VR_SETTINGS_KEY = 'mirrowdale_vr_view_settings'

const CHOICES = {
  inputProjection: [['equirectangular', 'fisheye'], 'fisheye'],
  projection: [['180', '360'], '180'],
  stereo: [['mono', 'sbs', 'tb'], 'sbs'],
  eye: [['left', 'right'], 'left'],
}
export const FOV_MIN = 30
export const FOV_MAX = 120
export const FOV_DEFAULT = 100
export const DEFAULT_VR_SETTINGS = Object.freeze({
  inputProjection: 'fisheye', projection: '180', stereo: 'sbs', eye: 'left', fov: FOV_DEFAULT,
})

const clamp = (v, low, high) => Math.min(high, Math.max(low, v))
export const clampFov = (fov) => clamp(fov, FOV_MIN, FOV_MAX)

// A stored value outside its list takes the default; a stored field of view is clamped.
export function normaliseVrSettings(raw) {
  const source = raw && typeof raw === 'object' ? raw : {}
  const out = {}
  for (const [field, [values, fallback]] of Object.entries(CHOICES)) {
    out[field] = values.includes(source[field]) ? source[field] : fallback
  }
  const fov = Number(source.fov)
  out.fov = source.fov !== undefined && source.fov !== null && Number.isFinite(fov) ? clampFov(fov) : FOV_DEFAULT
  if (out.inputProjection === 'fisheye') out.projection = '180'
  return out
}

export function readVrSettings(storage = globalThis.localStorage) {
  try {
    return normaliseVrSettings(JSON.parse(storage?.getItem(VR_SETTINGS_KEY) || 'null'))
  } catch {
    return { ...DEFAULT_VR_SETTINGS }
  }
}

export function writeVrSettings(settings, storage = globalThis.localStorage) {
  try {
    storage?.setItem(VR_SETTINGS_KEY, JSON.stringify(settings))
  } catch {
    // A full or refused storage only costs the settings of the next visit.
  }
}

// ---------------------------------------------------------------------------- orientation

export const DEGREES_PER_PIXEL = 0.18
export const FOV_PER_PINCH_PIXEL = 0.12
export const STEP_DEGREES = 5
export const ZERO_ORIENTATION = Object.freeze({ yaw: 0, pitch: 0, roll: 0 })

export const wrapYaw = (yaw) => ((((yaw + 180) % 360) + 360) % 360) - 180
export const fitYaw = (yaw, projection) => (projection === '360' ? wrapYaw(yaw) : clamp(yaw, -90, 90))

export function turnView(orientation, dYaw, dPitch, projection) {
  return {
    ...orientation,
    yaw: fitYaw(orientation.yaw + dYaw, projection),
    pitch: clamp(orientation.pitch + dPitch, -89, 89),
  }
}

// Dragging right turns the view left; dragging down looks up.
export const dragView = (orientation, dx, dy, projection) =>
  turnView(orientation, -dx * DEGREES_PER_PIXEL, dy * DEGREES_PER_PIXEL, projection)

// Fingers moving apart narrow the field of view; changes of half a pixel or less do nothing.
export function pinchFov(fov, distance, previousDistance) {
  const change = distance - previousDistance
  if (Math.abs(change) <= 0.5) return fov
  return clampFov(fov - change * FOV_PER_PINCH_PIXEL)
}

export const wheelFov = (fov, deltaY) => clampFov(fov + (deltaY < 0 ? -STEP_DEGREES : STEP_DEGREES))

// Keys on the focused view: answers the new {orientation, fov}, or null for other keys.
export function vrKey(key, orientation, fov, projection) {
  const turn = (dYaw, dPitch) => ({ orientation: turnView(orientation, dYaw, dPitch, projection), fov })
  switch (key) {
    case 'ArrowLeft': return turn(-STEP_DEGREES, 0)
    case 'ArrowRight': return turn(STEP_DEGREES, 0)
    case 'ArrowUp': return turn(0, STEP_DEGREES)
    case 'ArrowDown': return turn(0, -STEP_DEGREES)
    case '+': case '=': return { orientation, fov: clampFov(fov - STEP_DEGREES) }
    case '-': case '_': return { orientation, fov: clampFov(fov + STEP_DEGREES) }
    case '0': return { orientation: ZERO_ORIENTATION, fov: FOV_DEFAULT }
    default: return null
  }
}

// A change of the input projection or the 180/360 choice, with the yaw brought into range.
export function withProjection(settings, orientation, change) {
  const next = { ...settings, ...change }
  if (next.inputProjection === 'fisheye') next.projection = '180'
  return { settings: next, orientation: { ...orientation, yaw: fitYaw(orientation.yaw, next.projection) } }
}

// ------------------------------------------------------------------------------- mapping

const RAD = Math.PI / 180

// The viewing direction of the output point (u, v in 0..1, v upwards), turned by roll about
// the viewing axis, then pitch, then yaw.
export function viewDirection(u, v, { aspect, fov, yaw, pitch, roll }) {
  const t = Math.tan((fov * RAD) / 2)
  let x = (2 * u - 1) * aspect * t
  let y = (2 * v - 1) * t
  let z = 1
  const n = Math.hypot(x, y, z)
  x /= n; y /= n; z /= n
  const [cr, sr] = [Math.cos(roll * RAD), Math.sin(roll * RAD)]
  ;[x, y] = [x * cr - y * sr, x * sr + y * cr]
  const [cp, sp] = [Math.cos(pitch * RAD), Math.sin(pitch * RAD)]
  ;[y, z] = [y * cp + z * sp, -y * sp + z * cp]
  const [cy, sy] = [Math.cos(yaw * RAD), Math.sin(yaw * RAD)]
  ;[x, z] = [x * cy + z * sy, -x * sy + z * cy]
  return [x, y, z]
}

const fract = (v) => v - Math.floor(v)

// The frame point (s from the left, t from the top) an output point shows, or null for black.
export function vrSourcePoint(u, v, view) {
  const [x, y, z] = viewDirection(u, v, view)
  let s
  let t
  if (view.inputProjection === 'fisheye') {
    const theta = Math.acos(clamp(z, -1, 1))
    if (theta > Math.PI / 2) return null
    const phi = Math.atan2(y, x)
    s = 0.5 + (Math.cos(phi) * theta) / Math.PI
    t = 0.5 - (Math.sin(phi) * theta) / Math.PI
  } else {
    const lon = Math.atan2(x, z)
    const lat = Math.asin(clamp(y, -1, 1))
    if (view.projection === '180') {
      if (Math.abs(lon) > Math.PI / 2 || Math.abs(lat) > Math.PI / 2) return null
      s = lon / Math.PI + 0.5
    } else {
      s = fract(lon / (2 * Math.PI) + 0.5)
    }
    t = 0.5 - lat / Math.PI
  }
  const eye = view.eye === 'right' ? 1 : 0
  if (view.stereo === 'sbs') s = s * 0.5 + eye * 0.5
  if (view.stereo === 'tb') t = t * 0.5 + eye * 0.5
  return [s, t]
}

// Canvas pixels: the displayed size times the device pixel ratio (at most 2), at least 1.
export const canvasPixels = (cssSize, ratio) => Math.max(1, Math.round(cssSize * Math.min(ratio || 1, 2)))

export const VERTEX_SHADER = `
attribute vec2 position;
varying vec2 uv;
void main() {
  uv = (position + 1.0) * 0.5;
  gl_Position = vec4(position, 0.0, 1.0);
}`

export const FRAGMENT_SHADER = `
precision highp float;
varying vec2 uv;
uniform sampler2D frame;
uniform float aspect;
uniform float halfFov;
uniform vec3 angles; // yaw, pitch, roll in radians
uniform int fisheye;
uniform int full360;
uniform int stereo; // 0 mono, 1 side by side, 2 top and bottom
uniform float eye;
const float PI = 3.14159265358979;
void main() {
  float t = tan(halfFov);
  vec3 d = normalize(vec3((2.0 * uv.x - 1.0) * aspect * t, (2.0 * uv.y - 1.0) * t, 1.0));
  float cr = cos(angles.z), sr = sin(angles.z);
  d.xy = vec2(d.x * cr - d.y * sr, d.x * sr + d.y * cr);
  float cp = cos(angles.y), sp = sin(angles.y);
  d.yz = vec2(d.y * cp + d.z * sp, -d.y * sp + d.z * cp);
  float cy = cos(angles.x), sy = sin(angles.x);
  d.xz = vec2(d.x * cy + d.z * sy, -d.x * sy + d.z * cy);
  vec2 src;
  if (fisheye == 1) {
    float theta = acos(clamp(d.z, -1.0, 1.0));
    if (theta > PI * 0.5) { gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0); return; }
    float phi = atan(d.y, d.x);
    src = vec2(0.5 + cos(phi) * theta / PI, 0.5 - sin(phi) * theta / PI);
  } else {
    float lon = atan(d.x, d.z);
    float lat = asin(clamp(d.y, -1.0, 1.0));
    if (full360 == 1) {
      src = vec2(fract(lon / (2.0 * PI) + 0.5), 0.5 - lat / PI);
    } else {
      if (abs(lon) > PI * 0.5 || abs(lat) > PI * 0.5) { gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0); return; }
      src = vec2(lon / PI + 0.5, 0.5 - lat / PI);
    }
  }
  if (stereo == 1) src.x = src.x * 0.5 + eye * 0.5;
  if (stereo == 2) src.y = src.y * 0.5 + eye * 0.5;
  gl_FragColor = texture2D(frame, src);
}`
