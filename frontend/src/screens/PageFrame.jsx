import { ArrowLeft, Menu } from 'lucide-react'
import { useCallback, useEffect, useState } from 'react'
import { useNavigate } from 'react-router'
import Sidebar from '../components/Sidebar.jsx'

// The sidebar drawer of small screens; Escape closes it while open.
export function useSidebarDrawer() {
  const [isOpen, setOpen] = useState(false)
  const open = useCallback(() => setOpen(true), [])
  const close = useCallback(() => setOpen(false), [])
  const toggle = useCallback(() => setOpen((o) => !o), [])
  useEffect(() => {
    if (!isOpen) return undefined
    const onKey = (e) => e.key === 'Escape' && setOpen(false)
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [isOpen])
  return { isOpen, open, close, toggle }
}

// The frame that the directories, collections and settings screens share.
export function PageFrame({ children, backButton = false, sidebarProps = {} }) {
  const drawer = useSidebarDrawer()
  const navigate = useNavigate()
  return (
    <div className="app">
      <div className="main-container">
        {drawer.isOpen && <div className="sidebar-backdrop" onClick={drawer.close} />}
        <Sidebar mobileOpen={drawer.isOpen} onClose={drawer.close} {...sidebarProps} />
        <main className="content with-sidebar">
          <div className="page-header mobile-only">
            <button type="button" className="menu-btn" aria-label="Open menu" onClick={drawer.open}><Menu aria-hidden="true" size={20} /></button>
            {backButton && (
              <button type="button" className="back-btn" aria-label="Back to gallery" onClick={() => navigate('/')}><ArrowLeft aria-hidden="true" size={20} /></button>
            )}
          </div>
          <div className="page">{children}</div>
        </main>
      </div>
    </div>
  )
}

export default PageFrame
