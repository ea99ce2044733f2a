import { lazy, Suspense } from 'react'
import { BrowserRouter, Navigate, Route, Routes, useLocation, useParams } from 'react-router'
import { SETTINGS_TABS } from '../components/Sidebar.jsx'
import DialogHost from '../components/DialogHost.jsx'
import ToastContainer from '../components/Toasts.jsx'
import TitleBar from '../components/TitleBar.jsx'
import DirectFileHandler from './DirectFileHandler.jsx'
import WebVideoHandler from './webVideo/WebVideoHandler.jsx'
import { OPEN_FILE_EVENT } from './directFile.js'
import GalleryPage from './GalleryPage.jsx'
import LibraryChangeRelay from './LibraryChangeRelay.jsx'
import NotFoundPage from './NotFoundPage.jsx'
import { startupLineText } from './startupLog.js'
import { useAppStartup } from './useAppStartup.js'

// The server picker (with pairing and the QR scanner) is for the phone and the desktop shell only.
const ServerSelectScreen = lazy(() => import('./ServerSelectScreen.jsx'))
const DirectoriesPage = lazy(() => import('./DirectoriesPage.jsx'))
const CollectionsPage = lazy(() => import('./CollectionsPage.jsx'))
const CollectionDetailPage = lazy(() => import('./CollectionDetailPage.jsx'))
const WatchPage = lazy(() => import('./WatchPage.jsx'))
const SettingsPage = lazy(() => import('./SettingsPage.jsx'))

export { OPEN_FILE_EVENT } from './directFile.js'

// The desktop window opens "/index.html": the address of the page itself stands for the gallery.
function ToGallery() {
  const { search, hash } = useLocation()
  return <Navigate to={{ pathname: '/', search, hash }} replace />
}

// A settings tab named by path ("/settings/network") is the same screen as its "?tab=" form.
function SettingsTabAddress() {
  const { tab } = useParams()
  if (!SETTINGS_TABS.some(([id]) => id === tab)) return <NotFoundPage />
  return <Navigate to={{ pathname: '/settings', search: tab === 'general' ? '' : `?tab=${tab}` }} replace />
}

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

// The root of the page: once the local server inside the shell answers and the server to use is
// settled, shows the title bar, the toasts and the routed screens.
export function AppShell() {
  const { backendReady, initialised, selector, servers, statuses, connectionError, log, switchServer, connected } = useAppStartup()

  if (!backendReady) return <LoadingScreen line="Starting backend..." log={log} />
  if (!initialised) return <LoadingScreen line="Loading..." log={log} />
  if (selector) {
    return (
      <Suspense fallback={<LoadingScreen line="Loading..." log={log} />}>
        <ServerSelectScreen
          servers={servers}
          statuses={statuses}
          error={connectionError}
          onConnect={connected}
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
          <Route path="/settings/:tab" element={<SettingsTabAddress />} />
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
