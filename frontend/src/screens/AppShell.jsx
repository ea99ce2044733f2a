import { lazy, Suspense, useCallback, useEffect, useState } from 'react'
import { BrowserRouter, Navigate, Route, Routes, useLocation } from 'react-router'
import DialogHost from '../components/DialogHost.jsx'
import ToastContainer from '../components/Toasts.jsx'
import TitleBar from '../components/TitleBar.jsx'
import { healthCheck, updateServerConfig } from '../lib/api.js'
import { isDesktopApp, isMobileApp, isWindowsOrMacDesktopApp } from '../lib/runtime.js'
import { getActiveServer, getServers, LOCAL_SERVER, pingAllServers, setActiveServerId } from '../lib/servers.js'
import { loadWindowControl } from '../lib/shell/invoke.js'
import DirectFileHandler from './DirectFileHandler.jsx'
import WebVideoHandler from './webVideo/WebVideoHandler.jsx'
import { OPEN_FILE_EVENT } from './directFile.js'
import GalleryPage from './GalleryPage.jsx'
import LibraryChangeRelay from './LibraryChangeRelay.jsx'
import NotFoundPage from './NotFoundPage.jsx'
import { appendStartupLine, startupLineText } from './startupLog.js'

// The server picker (with pairing and the QR scanner) is for the phone and the desktop shell only.
const ServerSelectScreen = lazy(() => import('./ServerSelectScreen.jsx'))
const DirectoriesPage = lazy(() => import('./DirectoriesPage.jsx'))
const CollectionsPage = lazy(() => import('./CollectionsPage.jsx'))
const CollectionDetailPage = lazy(() => import('./CollectionDetailPage.jsx'))
const WatchPage = lazy(() => import('./WatchPage.jsx'))
const SettingsPage = lazy(() => import('./SettingsPage.jsx'))

const HEALTH_RETRY_MS = 500
export { OPEN_FILE_EVENT } from './directFile.js'

// The desktop window opens "/index.html": the address of the page itself stands for the gallery.
function ToGallery() {
  const { search, hash } = useLocation()
  return <Navigate to={{ pathname: '/', search, hash }} replace />
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const usable = (s, statuses) => statuses[s.id] === 'online' && (s.token || (s.username && s.password))

function LoadingScreen({ line, log }) {
  return (
    <div className="app loading-screen">
      <div className="loading-content">
        <h1>Mirrowdale</h1>
        <p>{line}</p>
        {log.length > 0 && <pre className="startup-log">{log.map(startupLineText).join('\n')}</pre>}
      </div>
    </div>
  )
}

// The root of the page: waits for the local server inside the shell, settles which server to
// use, then shows the title bar, the toasts and the routed screens.
export function AppShell() {
  const shell = isDesktopApp()
  const [backendReady, setBackendReady] = useState(!shell)
  const [initialised, setInitialised] = useState(false)
  const [selector, setSelector] = useState(false)
  const [servers, setServers] = useState([])
  const [statuses, setStatuses] = useState({})
  const [connectionError, setConnectionError] = useState(null)
  const [log, setLog] = useState([])

  const note = useCallback((message) => {
    console.log(`[Startup] ${message}`)
    setLog((lines) => appendStartupLine(lines, message))
  }, [])

  // Backend wait: every 500 ms until the server answers, without limit.
  useEffect(() => {
    if (!shell || backendReady) return undefined
    let alive = true
    ;(async () => {
      note('Waiting for backend...')
      for (let attempt = 1; alive; attempt++) {
        note(`Health check attempt #${attempt}...`)
        try {
          await healthCheck()
          if (!alive) return
          note('Backend ready!')
          setBackendReady(true)
          return
        } catch (error) {
          if (!alive) return
          note(`Attempt #${attempt} failed: ${error?.message ?? error}`)
          await sleep(HEALTH_RETRY_MS)
        }
      }
    })()
    return () => {
      alive = false
    }
  }, [shell, backendReady, note])

  // Regaining the window focus re-checks the server; a lost one brings back the wait.
  useEffect(() => {
    if (!shell || !backendReady) return undefined
    let off = () => {}
    let alive = true
    loadWindowControl()
      .then((win) =>
        win.onFocusChanged((focused) => {
          if (!focused) return
          healthCheck().catch(() => setBackendReady(false))
        }),
      )
      .then((unlisten) => {
        if (alive) off = unlisten
        else unlisten()
      })
      .catch((error) => console.warn('[Startup] Focus watch unavailable:', error))
    return () => {
      alive = false
      off()
    }
  }, [shell, backendReady])

  // Which server to use, once per page.
  useEffect(() => {
    let alive = true
    ;(async () => {
      try {
        note(`isMobileApp=${isMobileApp()} shell=${shell}`)
        if (isMobileApp()) {
          const list = await getServers()
          note(`Found ${list.length} saved servers`)
          if (list.length === 0) {
            note('No servers — showing server selector')
            setServers([])
            setSelector(true)
          } else {
            const pings = await pingAllServers(list)
            const candidates = list.filter((s) => usable(s, pings))
            setServers(list)
            if (candidates.length === 1) {
              const chosen = candidates[0]
              setActiveServerId(chosen.id)
              await updateServerConfig()
              try {
                await healthCheck()
                setStatuses(pings)
              } catch {
                setStatuses({ ...pings, [chosen.id]: 'auth_failed' })
                setConnectionError(
                  `Failed to connect to ${chosen.name}. Server may be busy or token invalid — try again or re-pair.`,
                )
                setSelector(true)
              }
            } else {
              setStatuses(pings)
              setSelector(true)
            }
          }
        } else if (isWindowsOrMacDesktopApp()) {
          const list = await getServers()
          const active = await getActiveServer()
          if (active && active.id !== LOCAL_SERVER.id) {
            note(`Restoring paired server ${active.name || active.id}`)
            await updateServerConfig()
          } else if (!active && list.length > 0) {
            setServers(list)
            setStatuses(await pingAllServers(list))
            setSelector(true)
          }
        }
        note('Client server initialization complete')
        if (alive) setInitialised(true)
      } catch (error) {
        note(`initMobile error: ${error?.message ?? error}`)
      }
    })()
    return () => {
      alive = false
    }
  }, [shell, note])

  const switchServer = async () => {
    setSelector(true)
    const list = await getServers()
    setServers(list)
    if (list.length > 0) setStatuses(await pingAllServers(list))
  }

  if (!backendReady) return <LoadingScreen line="Starting backend..." log={log} />
  if (!initialised) return <LoadingScreen line="Loading..." log={log} />
  if (selector) {
    return (
      <Suspense fallback={<LoadingScreen line="Loading..." log={log} />}>
        <ServerSelectScreen
          servers={servers}
          statuses={statuses}
          error={connectionError}
          onConnect={() => {
            setSelector(false)
            setConnectionError(null)
          }}
        />
      </Suspense>
    )
  }
  return (
    <BrowserRouter>
      <TitleBar onSwitchServer={switchServer} onOpenFile={() => window.dispatchEvent(new Event(OPEN_FILE_EVENT))} />
      <ToastContainer />
      <LibraryChangeRelay />
      <Suspense fallback={null}>
        <Routes>
          <Route path="/" element={<GalleryPage />} />
          <Route path="/directories" element={<DirectoriesPage />} />
          <Route path="/collections" element={<CollectionsPage />} />
          <Route path="/collections/:id" element={<CollectionDetailPage />} />
          <Route path="/watch/:token" element={<WatchPage />} />
          <Route path="/share/:token" element={<WatchPage />} />
          <Route path="/settings" element={<SettingsPage />} />
          <Route path="/index.html" element={<ToGallery />} />
          <Route path="*" element={<NotFoundPage />} />
        </Routes>
      </Suspense>
    </BrowserRouter>
  )
}

export function AppRoot() {
  return (
    <>
      <DirectFileHandler />
      <WebVideoHandler />
      <AppShell />
      <DialogHost />
    </>
  )
}

export default AppRoot
