import { useEffect, useLayoutEffect, useRef, useState } from 'react'

const MARGIN = 8

function safeInset(name) {
  const value = parseFloat(getComputedStyle(document.documentElement).getPropertyValue(name))
  return Number.isFinite(value) ? value : 0
}

// Keeps a box of the given size inside the window and its safe area, 8 pixels from each edge.
export function clampMenuPosition(position, size, viewport, insets) {
  const clamp = (v, low, high) => Math.min(Math.max(v, low), Math.max(low, high))
  const minX = insets.left + MARGIN
  const minY = insets.top + MARGIN
  return {
    x: clamp(position.x, minX, viewport.width - insets.right - size.width - MARGIN),
    y: clamp(position.y, minY, viewport.height - insets.bottom - size.height - MARGIN),
  }
}

// A menu drawn by the page at the pointer; it closes on a press outside, Escape or any scroll.
export function ContextMenu({ items, position, onClose }) {
  const ref = useRef(null)
  const [placed, setPlaced] = useState(position)

  useLayoutEffect(() => {
    const el = ref.current
    if (!el) return
    const rect = el.getBoundingClientRect()
    setPlaced(
      clampMenuPosition(
        position,
        { width: rect.width, height: rect.height },
        { width: window.innerWidth, height: window.innerHeight },
        { left: safeInset('--safe-left'), top: safeInset('--safe-top'), right: safeInset('--safe-right'), bottom: safeInset('--safe-bottom') },
      ),
    )
  }, [position])

  useEffect(() => {
    const onDown = (e) => {
      if (ref.current && !ref.current.contains(e.target)) onClose()
    }
    const onKey = (e) => {
      if (e.key === 'Escape') onClose()
    }
    const onScroll = () => onClose()
    document.addEventListener('mousedown', onDown)
    document.addEventListener('keydown', onKey)
    window.addEventListener('scroll', onScroll, true)
    return () => {
      document.removeEventListener('mousedown', onDown)
      document.removeEventListener('keydown', onKey)
      window.removeEventListener('scroll', onScroll, true)
    }
  }, [onClose])

  return (
    <div className="context-menu" ref={ref} style={{ left: placed.x, top: placed.y }} onContextMenu={(e) => e.preventDefault()}>
      {items.map((item, i) =>
        item.separator ? (
          <div key={`sep-${i}`} className="context-menu-separator" />
        ) : (
          <button
            key={item.label}
            type="button"
            className={`context-menu-item${item.disabled ? ' disabled' : ''}`}
            aria-disabled={item.disabled || undefined}
            onClick={() => {
              if (item.disabled) return
              item.onClick?.()
              onClose()
            }}
          >
            {item.icon && <span className="context-menu-icon">{item.icon}</span>}
            <span className="context-menu-label">{item.label}</span>
          </button>
        ),
      )}
    </div>
  )
}

export default ContextMenu
