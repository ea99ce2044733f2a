import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import './styles.css'
import AppRoot from './screens/AppShell.jsx'
import { startFirstPage } from './screens/firstPage.js'

// Before the first render, so the library's first page is on its way while the interface builds.
startFirstPage()

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
)
