import { RotateCcw } from 'lucide-react'
import { useCallback, useEffect, useRef, useState } from 'react'
import {
  canvasPixels, dragView, FRAGMENT_SHADER, pinchFov, readVrSettings, VERTEX_SHADER, vrKey, wheelFov,
  withProjection, writeVrSettings, ZERO_ORIENTATION,
} from './vrMath.js'

const RAD = Math.PI / 180
const UNAVAILABLE = 'VR view unavailable: '
const VIEW_CHANGE = 'vrviewchange'

function compile(gl, type, source) {
  const shader = gl.createShader(type)
  gl.shaderSource(shader, source)
  gl.compileShader(shader)
  if (gl.getShaderParameter(shader, gl.COMPILE_STATUS)) return shader
  const log = gl.getShaderInfoLog(shader)
  gl.deleteShader(shader)
  throw new Error(log || 'Unknown WebGL shader error')
}

// The WebGL objects of one active view; throws the reason when any part cannot be built.
function buildRenderer(canvas) {
  const gl = canvas.getContext('webgl', { alpha: false, antialias: false, powerPreference: 'high-performance' })
  if (!gl) throw new Error('WebGL is not supported by this device')
  const vertex = compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER)
  const fragment = compile(gl, gl.FRAGMENT_SHADER, FRAGMENT_SHADER)
  const program = gl.createProgram()
  gl.attachShader(program, vertex)
  gl.attachShader(program, fragment)
  gl.linkProgram(program)
  gl.deleteShader(vertex)
  gl.deleteShader(fragment)
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    const log = gl.getProgramInfoLog(program)
    gl.deleteProgram(program)
    throw new Error(log || 'Unknown WebGL link error')
  }
  const buffer = gl.createBuffer()
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer)
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), gl.STATIC_DRAW)
  const texture = gl.createTexture()
  gl.bindTexture(gl.TEXTURE_2D, texture)
  for (const [name, value] of [
    [gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE], [gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE],
    [gl.TEXTURE_MIN_FILTER, gl.LINEAR], [gl.TEXTURE_MAG_FILTER, gl.LINEAR],
  ]) gl.texParameteri(gl.TEXTURE_2D, name, value)
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array([0, 0, 0, 255]))
  const u = (name) => gl.getUniformLocation(program, name)
  const uniforms = {
    aspect: u('aspect'), halfFov: u('halfFov'), angles: u('angles'), fisheye: u('fisheye'),
    full360: u('full360'), stereo: u('stereo'), eye: u('eye'), frame: u('frame'),
  }
  const position = gl.getAttribLocation(program, 'position')
  return {
    gl,
    upload(video) {
      gl.bindTexture(gl.TEXTURE_2D, texture)
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video)
    },
    render(view) {
      gl.viewport(0, 0, canvas.width, canvas.height)
      gl.useProgram(program)
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer)
      gl.enableVertexAttribArray(position)
      gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0)
      gl.activeTexture(gl.TEXTURE0)
      gl.bindTexture(gl.TEXTURE_2D, texture)
      gl.uniform1i(uniforms.frame, 0)
      gl.uniform1f(uniforms.aspect, canvas.width / canvas.height)
      gl.uniform1f(uniforms.halfFov, (view.fov * RAD) / 2)
      gl.uniform3f(uniforms.angles, view.yaw * RAD, view.pitch * RAD, view.roll * RAD)
      gl.uniform1i(uniforms.fisheye, view.inputProjection === 'fisheye' ? 1 : 0)
      gl.uniform1i(uniforms.full360, view.projection === '360' ? 1 : 0)
      gl.uniform1i(uniforms.stereo, { mono: 0, sbs: 1, tb: 2 }[view.stereo] ?? 0)
      gl.uniform1f(uniforms.eye, view.eye === 'right' ? 1 : 0)
      gl.drawArrays(gl.TRIANGLES, 0, 6)
    },
    dispose() {
      gl.deleteTexture(texture)
      gl.deleteBuffer(buffer)
      gl.deleteProgram(program)
    },
  }
}

function activeCueText(video) {
  const lines = []
  for (const track of video?.textTracks ?? []) {
    if (track.mode === 'disabled') continue
    for (const cue of track.activeCues ?? []) {
      const text = String(cue.text ?? '').trim()
      if (text) lines.push(text)
    }
  }
  return lines.join('\n')
}

// The 180 and 360 degree view of a VR video, drawn from the video element with WebGL.
// `element` counts re-creations of the video element: the view follows the new one.
export function VrVideoView({ active, videoRef, mediaKey, element, onUnavailable, onTap, onContextMenu, onInteraction }) {
  const canvasRef = useRef(null)
  const [settings, setSettings] = useState(readVrSettings)
  const [orientation, setOrientation] = useState(ZERO_ORIENTATION)
  const [dragging, setDragging] = useState(false)
  const [subtitles, setSubtitles] = useState('')
  const view = useRef({ ...settings, ...orientation })
  view.current = { ...settings, ...orientation }
  const pointers = useRef(new Map())
  const gesture = useRef(null)
  const reported = useRef(false)
  const callbacks = useRef({})
  callbacks.current = { onUnavailable, onTap, onInteraction }

  useEffect(() => writeVrSettings(settings), [settings])
  useEffect(() => setOrientation(ZERO_ORIENTATION), [mediaKey])

  // Any change of the view asks the renderer for one draw.
  useEffect(() => {
    canvasRef.current?.dispatchEvent(new Event(VIEW_CHANGE))
  }, [settings, orientation])

  useEffect(() => {
    if (!active) return undefined
    const canvas = canvasRef.current
    const video = videoRef.current
    if (!canvas) return undefined
    const fail = (reason) => {
      if (reported.current) return
      reported.current = true
      callbacks.current.onUnavailable?.(UNAVAILABLE + reason)
    }
    reported.current = false
    let renderer
    try {
      renderer = buildRenderer(canvas)
    } catch (error) {
      fail(error?.message || String(error))
      return undefined
    }
    let alive = true
    let uploaded = false
    let dirty = true
    let lastTime = -1
    let frameHandle = null
    let rafHandle = null

    const draw = () => {
      if (!alive) return
      if (video && video.readyState >= 2 && video.videoWidth > 0 && video.videoHeight > 0 && video.currentTime !== lastTime) {
        try {
          renderer.upload(video)
        } catch (error) {
          // A frame the page may not read (a cross-origin source without CORS) ends the view.
          alive = false
          fail(error?.message || String(error))
          return
        }
        lastTime = video.currentTime
        uploaded = true
        dirty = true
      }
      if (uploaded && dirty) {
        renderer.render(view.current)
        dirty = false
      }
    }
    const perFrame = Boolean(video && typeof video.requestVideoFrameCallback === 'function')
    const onVideoFrame = () => {
      draw()
      if (alive) frameHandle = video.requestVideoFrameCallback(onVideoFrame)
    }
    const onAnimation = () => {
      rafHandle = null
      draw()
      if (alive && video && !video.paused && !video.ended) rafHandle = requestAnimationFrame(onAnimation)
    }
    const kick = () => {
      if (!rafHandle) rafHandle = requestAnimationFrame(onAnimation)
    }
    if (perFrame) frameHandle = video.requestVideoFrameCallback(onVideoFrame)
    else video?.addEventListener('play', kick)
    const forceDraw = () => {
      dirty = true
      lastTime = -1
      draw()
    }
    canvas.addEventListener(VIEW_CHANGE, forceDraw)
    video?.addEventListener('loadeddata', forceDraw)
    video?.addEventListener('seeked', forceDraw)
    const onLost = (e) => {
      e.preventDefault()
      fail('WebGL context was lost')
    }
    canvas.addEventListener('webglcontextlost', onLost)
    const resize = () => {
      const rect = canvas.getBoundingClientRect()
      canvas.width = canvasPixels(rect.width, window.devicePixelRatio)
      canvas.height = canvasPixels(rect.height, window.devicePixelRatio)
      dirty = true
      draw()
    }
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(resize) : null
    observer?.observe(canvas)
    resize()
    kick()
    return () => {
      alive = false
      if (frameHandle !== null) video?.cancelVideoFrameCallback?.(frameHandle)
      if (rafHandle !== null) cancelAnimationFrame(rafHandle)
      video?.removeEventListener('play', kick)
      video?.removeEventListener('loadeddata', forceDraw)
      video?.removeEventListener('seeked', forceDraw)
      canvas.removeEventListener(VIEW_CHANGE, forceDraw)
      canvas.removeEventListener('webglcontextlost', onLost)
      observer?.disconnect()
      renderer.dispose()
    }
  }, [active, mediaKey, element, videoRef])

  // Subtitles of the video's tracks, shown over the view.
  useEffect(() => {
    const video = videoRef.current
    if (!active || !video) return undefined
    const refresh = () => setSubtitles(activeCueText(video))
    const tracks = video.textTracks
    const hooked = new Set()
    const hook = () => {
      for (const track of tracks ?? []) {
        if (hooked.has(track)) continue
        hooked.add(track)
        track.addEventListener('cuechange', refresh)
      }
      refresh()
    }
    hook()
    tracks?.addEventListener?.('addtrack', hook)
    video.addEventListener('timeupdate', refresh)
    return () => {
      hooked.forEach((t) => t.removeEventListener('cuechange', refresh))
      tracks?.removeEventListener?.('addtrack', hook)
      video.removeEventListener('timeupdate', refresh)
    }
  }, [active, mediaKey, element, videoRef])

  const pointerDistance = () => {
    const [a, b] = [...pointers.current.values()]
    return Math.hypot(a.x - b.x, a.y - b.y)
  }

  const onPointerDown = (e) => {
    if (e.pointerType === 'mouse' && e.button !== 0) return
    e.currentTarget.focus()
    e.currentTarget.setPointerCapture?.(e.pointerId)
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY })
    callbacks.current.onInteraction?.()
    if (pointers.current.size === 1) {
      gesture.current = { moved: false, travelled: 0, multi: false }
      setDragging(true)
    } else {
      gesture.current = { moved: false, travelled: 0, ...gesture.current, multi: true, distance: pointerDistance() }
    }
  }
  const onPointerMove = (e) => {
    const last = pointers.current.get(e.pointerId)
    const g = gesture.current
    if (!last || !g) return
    const dx = e.clientX - last.x
    const dy = e.clientY - last.y
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY })
    if (pointers.current.size === 1) {
      g.travelled += Math.abs(dx) + Math.abs(dy)
      if (g.travelled > 2) g.moved = true
      setOrientation((o) => dragView(o, dx, dy, view.current.projection))
    } else if (pointers.current.size === 2) {
      const d = pointerDistance()
      const fov = pinchFov(view.current.fov, d, g.distance)
      if (fov !== view.current.fov) setSettings((s) => ({ ...s, fov }))
      if (Math.abs(d - g.distance) > 0.5) g.distance = d
    }
  }
  const endPointer = (e, cancelled) => {
    if (!pointers.current.delete(e.pointerId)) return
    const g = gesture.current
    if (pointers.current.size > 0) return
    gesture.current = null
    setDragging(false)
    if (!cancelled && g && !g.moved && !g.multi) callbacks.current.onTap?.()
  }
  const onWheel = useCallback((e) => {
    e.preventDefault()
    e.stopPropagation()
    setSettings((s) => ({ ...s, fov: wheelFov(s.fov, e.deltaY) }))
  }, [])

  // The wheel must not scroll the page nor reach the viewer's zoom.
  useEffect(() => {
    const canvas = canvasRef.current
    if (!active || !canvas) return undefined
    canvas.addEventListener('wheel', onWheel, { passive: false })
    return () => canvas.removeEventListener('wheel', onWheel)
  }, [active, onWheel])

  const onKeyDown = (e) => {
    const next = vrKey(e.key, orientation, settings.fov, settings.projection)
    if (!next) return
    e.preventDefault()
    e.stopPropagation()
    setOrientation(next.orientation)
    if (next.fov !== settings.fov) setSettings((s) => ({ ...s, fov: next.fov }))
  }

  const changeProjection = (change) => {
    const next = withProjection(settings, orientation, change)
    setSettings(next.settings)
    setOrientation(next.orientation)
  }
  const stop = (e) => e.stopPropagation()
  if (!active) return null
  const stereo = settings.stereo !== 'mono'
  return (
    <div className="vr-video-view">
      <canvas
        ref={canvasRef}
        className="vr-video-canvas"
        tabIndex={0}
        aria-label={`${settings.projection} degree VR video view. Drag to look around.`}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={(e) => endPointer(e, false)}
        onPointerCancel={(e) => endPointer(e, true)}
        onClick={(e) => e.stopPropagation()}
        onContextMenu={(e) => {
          e.preventDefault()
          e.stopPropagation()
          onContextMenu?.(e)
        }}
        onTouchStart={stop}
        onTouchMove={stop}
        onTouchEnd={stop}
        onKeyDown={onKeyDown}
      />
      {subtitles && <div className="vr-video-subtitles">{subtitles}</div>}
      <div className={`vr-drag-hint${dragging ? ' active' : ''}`}>
        {dragging ? `${Math.round(orientation.yaw)}° / ${Math.round(orientation.pitch)}°` : 'Drag to look • wheel or pinch to zoom'}
      </div>
      <div className="vr-video-controls" data-curation-gesture-block="" onPointerDown={stop} onMouseDown={stop} onClick={stop} onTouchStart={stop} onTouchEnd={stop}>
        <select
          value={settings.inputProjection}
          aria-label="Input projection"
          onChange={(e) => changeProjection({ inputProjection: e.target.value })}
        >
          <option value="equirectangular">Equirectangular (rectangular)</option>
          <option value="fisheye">Fisheye</option>
        </select>
        <button type="button" className={settings.projection === '180' ? 'active' : ''} onClick={() => changeProjection({ projection: '180' })}>180°</button>
        <button
          type="button"
          className={settings.projection === '360' ? 'active' : ''}
          disabled={settings.inputProjection === 'fisheye'}
          title={settings.inputProjection === 'fisheye' ? 'Fisheye input is 180°' : undefined}
          onClick={() => changeProjection({ projection: '360' })}
        >
          360°
        </button>
        <select value={settings.stereo} aria-label="Stereo layout" onChange={(e) => setSettings((s) => ({ ...s, stereo: e.target.value }))}>
          <option value="mono">Mono</option>
          <option value="sbs">Side by side</option>
          <option value="tb">Top / bottom</option>
        </select>
        {stereo && (
          <button
            type="button"
            title="Switch the displayed eye"
            onClick={() => setSettings((s) => ({ ...s, eye: s.eye === 'left' ? 'right' : 'left' }))}
          >
            {settings.eye === 'left' ? 'Eye: L' : 'Eye: R'}
          </button>
        )}
        <span className="vr-fov">{Math.round(settings.fov)}°</span>
        <button
          type="button"
          title="Recenter VR view (0)"
          onClick={() => {
            setOrientation(ZERO_ORIENTATION)
            setSettings((s) => ({ ...s, fov: 100 }))
          }}
        >
          <RotateCcw aria-hidden="true" size={16} />
        </button>
      </div>
    </div>
  )
}

export default VrVideoView
