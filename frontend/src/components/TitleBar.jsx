import { ArrowLeftRight, Copy, FolderOpen, Minus, Power, Square, X } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { createPortal } from 'react-dom'
import { getDesktopAPI } from '../lib/desktop.js'
import { confirmDialog } from '../lib/dialog.js'
import { isDesktopApp, isMobileApp } from '../lib/runtime.js'
import { getServers } from '../lib/servers.js'

export const RESIZE_EDGES = [
  ['North', 'north'], ['South', 'south'], ['East', 'east'], ['West', 'west'],
  ['NorthEast', 'north-east'], ['NorthWest', 'north-west'], ['SouthEast', 'south-east'], ['SouthWest', 'south-west'],
]
const RESIZE_SETTLE_MS = 80

// Closing hides the window to the tray; the first time, the user is told so, and how to get the
// window back: a click on the tray icon, or its menu's "Open Mirrowdale" on panels that open the
// menu on every click.
export const TRAY_NOTE_KEY = 'mirrowdale_tray_note_shown'
export const TRAY_NOTE = {
  title: 'Mirrowdale keeps running in the tray',
  message: [
    'Closing the window hides it: your folders stay watched and the library stays reachable from your other devices.',
    'To bring the window back, click the Mirrowdale icon in the tray, or choose "Open Mirrowdale" from its menu. To end Mirrowdale, choose "Quit" there, or press the power button in this title bar.',
  ].join('\n\n'),
  confirmLabel: 'Hide to Tray',
}

async function closeToTray(api) {
  if (!localStorage.getItem(TRAY_NOTE_KEY)) {
    if (!(await confirmDialog(TRAY_NOTE))) return
    localStorage.setItem(TRAY_NOTE_KEY, 'true')
  }
  api.closeWindow()
}

const isMac = () => typeof navigator !== 'undefined' && /Mac/.test(navigator.platform || '')

// Starts a native resize from an edge; only the primary button of a restored desktop window.
export function startEdgeResize(event, direction, maximized) {
  if (event.button !== 0 || maximized !== false) return false
  const desktop = getDesktopAPI()
  if (!desktop) return false
  event.preventDefault()
  event.stopPropagation()
  desktop.startResizeDragging(direction)
  return true
}

function publishFrame(mobile, desktop) {
  const root = document.documentElement
  if (mobile) {
    root.style.setProperty('--title-bar-height', 'calc(44px + var(--safe-top))')
    root.classList.remove('desktop-app')
  } else if (desktop) {
    root.style.setProperty('--title-bar-height', '32px')
    root.classList.add('desktop-app')
  } else {
    root.style.setProperty('--title-bar-height', '0px')
    root.classList.remove('desktop-app')
  }
}

const Mark = () => (
  <svg className="title-bar-icon" width="18" height="18" viewBox="0 0 24 24" aria-hidden="true">
    <rect x="3" y="3" width="18" height="18" rx="4" fill="none" stroke="currentColor" strokeWidth="2" />
    <circle cx="15.5" cy="8.5" r="1.8" fill="currentColor" />
    <path d="M5 17l4.5-6 3 4 2-2.5L19 17z" fill="currentColor" />
  </svg>
)

// The window's own title bar and resize edges inside the desktop shell; a slim header with a
// server switch on the phone; nothing in a browser.
export function TitleBar({ onSwitchServer, onOpenFile }) {
  const mobile = isMobileApp()
  const desktop = isDesktopApp() && !mobile && !isMac()
  const [maximized, setMaximized] = useState(null)
  const [hasServers, setHasServers] = useState(false)
  const askSeq = useRef(0)
  // The button that just hid the window (Close, Minimize), and where the pointer was then. When
  // the window comes back the web view still takes the pointer to be there, and even sends moves
  // at that same point, so the hover colour is held off until the pointer moves somewhere else.
  const [leftBy, setLeftBy] = useState(null)
  const leave = (name) => (event) => setLeftBy({ name, x: event.clientX, y: event.clientY })
  const away = (name) => ({
    className: leftBy?.name === name ? ' hover-reset' : '',
    onPointerMove: leftBy?.name === name
      ? (event) => Math.abs(event.clientX - leftBy.x) + Math.abs(event.clientY - leftBy.y) > 2 && setLeftBy(null)
      : undefined,
  })

  useEffect(() => publishFrame(mobile, desktop), [mobile, desktop])

  useEffect(() => {
    if (!desktop) return undefined
    getServers().then((list) => setHasServers(list.length > 0))
    const api = getDesktopAPI()
    let timer = null
    let unsubscribe = () => {}
    let alive = true
    const ask = () => {
      const seq = ++askSeq.current
      api.isMaximized().then((m) => {
        if (alive && seq === askSeq.current) setMaximized(m)
      })
    }
    api.onWindowResized(() => {
      clearTimeout(timer)
      timer = setTimeout(ask, RESIZE_SETTLE_MS)
    }).then((off) => {
      if (alive) unsubscribe = off
      else off()
      ask()
    })
    return () => {
      alive = false
      clearTimeout(timer)
      unsubscribe()
    }
  }, [desktop])

  if (mobile) {
    return (
      <div className="title-bar mobile">
        <div className="title-bar-drag">
          <Mark />
          <span className="title-bar-title">Mirrowdale</span>
        </div>
        <div className="title-bar-controls">
          <button type="button" className="title-bar-btn switch-server" title="Switch Server" onClick={onSwitchServer}><ArrowLeftRight aria-hidden="true" size={14} /></button>
        </div>
      </div>
    )
  }
  if (!desktop) return null
  const api = getDesktopAPI()

  return (
    <>
      <div className="title-bar">
        <div className="title-bar-drag" data-shell-drag-region="true">
          <Mark />
          <span className="title-bar-title">Mirrowdale</span>
        </div>
        <div className="title-bar-controls">
          {hasServers && (
            <button type="button" className="title-bar-btn switch-server" title="Switch paired server" onClick={onSwitchServer}><ArrowLeftRight aria-hidden="true" size={14} /></button>
          )}
          <button type="button" className="title-bar-btn" title="Open video file (Ctrl+O)" onClick={onOpenFile}><FolderOpen aria-hidden="true" size={14} /></button>
          <button type="button" className="title-bar-btn quit" title="Quit (fully exit app)" onClick={() => api.quitApp()}><Power aria-hidden="true" size={14} /></button>
          <button
            type="button" className={`title-bar-btn minimize${away('minimize').className}`} title="Minimize to tray"
            onPointerMove={away('minimize').onPointerMove}
            onClick={(event) => {
              leave('minimize')(event)
              api.minimizeWindow()
            }}
          >
            <Minus aria-hidden="true" size={14} />
          </button>
          <button
            type="button"
            className="title-bar-btn maximize"
            title={maximized ? 'Restore' : 'Maximize'}
            onClick={() => api.maximizeWindow().then(setMaximized)}
          >
            {maximized ? <Copy aria-hidden="true" size={12} /> : <Square aria-hidden="true" size={12} />}
          </button>
          <button
            type="button" className={`title-bar-btn close${away('close').className}`} title="Close"
            onPointerMove={away('close').onPointerMove}
            onClick={(event) => {
              leave('close')(event)
              closeToTray(api)
            }}
          >
            <X aria-hidden="true" size={14} />
          </button>
        </div>
      </div>
      {maximized === false &&
        createPortal(
          RESIZE_EDGES.map(([direction, edge]) => (
            <div
              key={edge}
              className={`window-resize-handle ${edge}`}
              onMouseDown={(e) => startEdgeResize(e, direction, maximized)}
            />
          )),
          document.body,
        )}
    </>
  )
}

export default TitleBar
