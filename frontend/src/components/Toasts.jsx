import { useEffect, useRef, useState } from 'react'
import { subscribeToasts, TOAST_EXIT_MS, TOAST_ICONS } from '../lib/toast.js'

// Shows every toast raised anywhere on the page; each mounted container shows all of them.
export function ToastContainer() {
  const [toasts, setToasts] = useState([])
  const timers = useRef(new Set())
  const dismissRef = useRef(() => {})

  useEffect(() => {
    const later = (fn, ms) => {
      const t = setTimeout(() => {
        timers.current.delete(t)
        fn()
      }, ms)
      timers.current.add(t)
    }
    const dismiss = (id) => {
      setToasts((list) => list.map((t) => (t.id === id ? { ...t, visible: false } : t)))
      later(() => setToasts((list) => list.filter((t) => t.id !== id)), TOAST_EXIT_MS)
    }
    dismissRef.current = dismiss
    const off = subscribeToasts((item) => {
      setToasts((list) => [...list, { ...item, visible: true }])
      if (item.duration > 0) later(() => dismiss(item.id), item.duration)
    })
    const pending = timers.current
    return () => {
      off()
      pending.forEach(clearTimeout)
      pending.clear()
    }
  }, [])

  if (toasts.length === 0) return null
  return (
    <div className="toast-container">
      {toasts.map((t) => (
        <div
          key={t.id}
          className={`toast toast-${t.type} ${t.visible ? 'toast-enter' : 'toast-exit'}`}
          onClick={() => dismissRef.current(t.id)}
          role="status"
        >
          <span className="toast-icon">{TOAST_ICONS[t.type] || TOAST_ICONS.info}</span>
          <span className="toast-message">{t.message}</span>
        </div>
      ))}
    </div>
  )
}

export default ToastContainer
