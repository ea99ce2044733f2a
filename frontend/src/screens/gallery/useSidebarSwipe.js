import { useRef } from 'react'
import { sidebarSwipeAction } from '../galleryQuery.js'

// Horizontal swipes on small screens open and close the gallery's drawer; touches that start on
// a control do not count, except on the menu button and the swipe hint.
export function useSidebarSwipe({ open, setOpen, disabled }) {
  const touch = useRef(null)
  const onTouchStart = (e) => {
    const t = e.target
    const control = t.closest?.('button, input, select, textarea, [role="slider"]')
    const allowed = t.closest?.('.gallery-menu-btn, .swipe-hint')
    if (window.innerWidth > 1024 || disabled || (control && !allowed)) {
      touch.current = null
      return
    }
    touch.current = { x: e.touches[0].clientX, y: e.touches[0].clientY }
  }
  const onTouchEnd = (e) => {
    if (!touch.current) return
    const end = e.changedTouches[0]
    const action = sidebarSwipeAction({ dx: end.clientX - touch.current.x, dy: end.clientY - touch.current.y, open })
    touch.current = null
    if (action === 'open') setOpen(true)
    if (action === 'close') setOpen(false)
  }
  return { onTouchStart, onTouchEnd }
}
