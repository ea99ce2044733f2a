import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import './styles.css'
import AppRoot from './screens/AppShell.jsx'

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
)
