import { useEffect, useRef, useState } from 'react'
import { subscribeDialogs } from '../lib/dialog.js'

// Draws the confirmation dialogs asked for with `confirmDialog`, one at a time in the order they
// were asked. Escape, Cancel and a click beside the dialog answer no; the confirm button yes. A
// dangerous action starts with Cancel focused, any other with its confirm button.
export function DialogHost() {
  const [queue, setQueue] = useState([])
  const current = queue[0] ?? null
  const cancelRef = useRef(null)
  const confirmRef = useRef(null)

  useEffect(() => subscribeDialogs((request) => setQueue((q) => [...q, request])), [])

  useEffect(() => {
    if (!current) return undefined
    const target = current.danger ? cancelRef.current : confirmRef.current
    target?.focus()
    return undefined
  }, [current])

  if (!current) return null
  const answer = (value) => {
    current.resolve(value)
    setQueue((q) => q.filter((r) => r.id !== current.id))
  }
  const paragraphs = String(current.message || '').split('\n\n').filter((p) => p.trim() !== '')
  return (
    <div key={current.id} className="modal-overlay confirm-dialog-overlay" onClick={() => answer(false)}>
      <div
        className="modal confirm-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={`confirm-dialog-title-${current.id}`}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.stopPropagation()
            answer(false)
          }
        }}
      >
        <h3 id={`confirm-dialog-title-${current.id}`} className="confirm-dialog-title">{current.title}</h3>
        {paragraphs.map((p, i) => <p key={i} className="confirm-dialog-text">{p}</p>)}
        <div className="modal-actions">
          <button type="button" ref={cancelRef} className="confirm-dialog-cancel" onClick={() => answer(false)}>
            {current.cancelLabel}
          </button>
          <button
            type="button" ref={confirmRef} className={`confirm-dialog-confirm${current.danger ? ' danger' : ' primary'}`}
            onClick={() => answer(true)}
          >
            {current.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  )
}

export default DialogHost
