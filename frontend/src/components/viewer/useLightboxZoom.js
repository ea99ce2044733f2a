import { useCallback, useEffect, useRef, useState } from 'react'
import {
  DEFAULT_ZOOM, fillScale, GESTURE_BLOCK_SELECTOR, gestureKey, isDefaultZoom, pinchZoom, swipeDirection, wheelZoom,
  WHEEL_IGNORE_SELECTOR, zoomTransform,
} from './viewerRules.js'

const MOVE_PX = 10
const PAN_PX = 5

const isVideoElement = (el) => el?.tagName === 'VIDEO'
const centreOffset = (container, x, y) => {
  const r = container.getBoundingClientRect()
  return { x: x - (r.left + r.width / 2), y: y - (r.top + r.height / 2) }
}
const distance = (a, b) => Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY)
const midpoint = (a, b) => ({ x: (a.clientX + b.clientX) / 2, y: (a.clientY + b.clientY) / 2 })

// Zoom and pan of the shown media with the wheel, the mouse and fingers, and the horizontal
// swipe of touch screens. The media and container are refs; onInteraction shows the controls.
export function useLightboxZoom(mediaRef, containerRef, onInteraction, item, gestureVersion = 0) {
  const [zoom, setZoom] = useState(DEFAULT_ZOOM)
  const zoomRef = useRef(zoom)
  zoomRef.current = zoom
  const interaction = useRef(onInteraction)
  interaction.current = onInteraction
  const drag = useRef(null)
  const touch = useRef(null)
  const touchMoved = useRef(false)
  const touchHandled = useRef(false)
  const key = gestureKey(item, gestureVersion)
  const keyRef = useRef(key)
  keyRef.current = key

  const resetZoom = useCallback(() => setZoom(DEFAULT_ZOOM), [])

  // Non-passive, so zooming never scrolls the page.
  useEffect(() => {
    const container = containerRef.current
    if (!container) return undefined
    const onWheel = (e) => {
      if (e.target.closest?.(WHEEL_IGNORE_SELECTOR)) return
      e.preventDefault()
      if (isVideoElement(mediaRef.current)) return
      interaction.current?.()
      const p = centreOffset(container, e.clientX, e.clientY)
      setZoom((z) => wheelZoom(z, e.deltaY, p))
    }
    container.addEventListener('wheel', onWheel, { passive: false })
    return () => container.removeEventListener('wheel', onWheel)
  }, [containerRef, mediaRef])

  const calculateFillScale = useCallback(() => {
    const media = mediaRef.current
    const container = containerRef.current
    if (!media || !container) return null
    const size = media.naturalWidth
      ? { width: media.naturalWidth, height: media.naturalHeight }
      : media.videoWidth
        ? { width: media.videoWidth, height: media.videoHeight }
        : { width: media.clientWidth, height: media.clientHeight }
    return fillScale(size, { width: container.clientWidth, height: container.clientHeight })
  }, [mediaRef, containerRef])

  const handleMouseDown = useCallback((e) => {
    if (zoomRef.current.scale <= 1 || e.button !== 0 || e.target.closest?.(WHEEL_IGNORE_SELECTOR)) return
    e.preventDefault()
    drag.current = { startX: e.clientX - zoomRef.current.x, startY: e.clientY - zoomRef.current.y, moved: false }
  }, [])
  const handleMouseMoveDrag = useCallback((e) => {
    const d = drag.current
    if (!d) return
    d.moved = true
    setZoom((z) => ({ ...z, x: e.clientX - d.startX, y: e.clientY - d.startY }))
  }, [])
  // Answers whether a drag ended, so the click that follows a drag does not page.
  const handleMouseUp = useCallback(() => {
    const d = drag.current
    drag.current = null
    return Boolean(d?.moved)
  }, [])

  const handleTouchStart = useCallback((e) => {
    const first = e.touches[0]
    touchMoved.current = false
    touchHandled.current = false
    touch.current = {
      count: e.touches.length,
      key: keyRef.current,
      blocked: Boolean(e.target.closest?.(GESTURE_BLOCK_SELECTOR)),
      startX: first?.clientX ?? 0,
      startY: first?.clientY ?? 0,
      lastX: first?.clientX ?? 0,
      lastY: first?.clientY ?? 0,
      pinch: e.touches.length === 2 ? distance(e.touches[0], e.touches[1]) : null,
    }
    interaction.current?.()
  }, [])

  const handleTouchMove = useCallback((e) => {
    const t = touch.current
    if (!t) return
    t.count = Math.max(t.count, e.touches.length)
    const first = e.touches[0]
    if (e.touches.length === 1 && first &&
      (Math.abs(first.clientX - t.startX) > MOVE_PX || Math.abs(first.clientY - t.startY) > MOVE_PX)) {
      touchMoved.current = true
    }
  }, [])

  const handleTouchMoveZoom = useCallback((e) => {
    const t = touch.current
    const container = containerRef.current
    if (!t || !container) return
    if (e.touches.length === 2) {
      if (isVideoElement(mediaRef.current)) return
      const d = distance(e.touches[0], e.touches[1])
      if (t.pinch !== null) {
        const m = midpoint(e.touches[0], e.touches[1])
        const p = centreOffset(container, m.x, m.y)
        const previous = t.pinch
        setZoom((z) => pinchZoom(z, d, previous, p))
        touchHandled.current = true
        touchMoved.current = true
      }
      t.pinch = d
      return
    }
    const first = e.touches[0]
    if (e.touches.length !== 1 || zoomRef.current.scale <= 1 || !first) return
    const dx = first.clientX - t.lastX
    const dy = first.clientY - t.lastY
    if (Math.abs(dx) > PAN_PX || Math.abs(dy) > PAN_PX) {
      setZoom((z) => ({ ...z, x: z.x + dx, y: z.y + dy }))
      t.lastX = first.clientX
      t.lastY = first.clientY
      touchHandled.current = true
      touchMoved.current = true
    }
  }, [containerRef, mediaRef])

  const handleTouchEndZoom = useCallback(() => {
    if (touch.current) touch.current.pinch = null
  }, [])

  // The end of a gesture: a swipe goes first to the handler, then opens or closes the sidebar.
  const handleTouchEnd = useCallback((e, onSidebar, sidebarOpen, onSwipe) => {
    const t = touch.current
    touch.current = null
    if (!t || t.key !== keyRef.current) return
    const end = e.changedTouches?.[0]
    const deltaX = (end?.clientX ?? t.startX) - t.startX
    const deltaY = (end?.clientY ?? t.startY) - t.startY
    if (onSwipe && t.blocked && touchMoved.current) {
      e.preventDefault?.()
      touchHandled.current = true
    }
    const direction = swipeDirection({
      deltaX, deltaY, zoomScale: zoomRef.current.scale, touchCount: t.count,
      blocked: onSwipe ? t.blocked : false, handled: touchHandled.current,
    })
    if (!direction) return
    if (onSwipe?.(direction)) return
    if (direction === 'right' && !sidebarOpen) onSidebar?.(true)
    if (direction === 'left' && sidebarOpen) onSidebar?.(false)
  }, [])

  const getZoomTransform = useCallback(() => zoomTransform(zoomRef.current), [])

  return {
    zoom, setZoom, resetZoom, isZoomDefault: isDefaultZoom(zoom), calculateFillScale,
    handleMouseDown, handleMouseMoveDrag, handleMouseUp,
    handleTouchStart, handleTouchMove, handleTouchEnd, handleTouchMoveZoom, handleTouchEndZoom,
    getZoomTransform, touchMoved, touchHandled,
  }
}

export default useLightboxZoom
