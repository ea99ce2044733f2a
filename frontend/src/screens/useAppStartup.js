// The page's start: inside the shell, waiting for the local server (and waiting again when a
// regained focus finds it gone), then settling once which server to use, from the saved ones
// on the phone and from the active one on the other desktops. `log` holds the lines of the
// loading screen; `selector` is whether the server picker shows.
import { useCallback, useEffect, useState } from 'react'
import { healthCheck, updateServerConfig } from '../lib/api.js'
import { errorDetail } from '../lib/apiClient.js'
import { isDesktopApp, isMobileApp, isWindowsOrMacDesktopApp } from '../lib/runtime.js'
import { getActiveServer, getServers, LOCAL_SERVER, pingAllServers } from '../lib/servers.js'
import { loadWindowControl } from '../lib/shell/invoke.js'
import { activateServer } from './settings/useSavedServers.js'
import { appendStartupLine } from './startupLog.js'

const HEALTH_RETRY_MS = 500
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const usable = (s, statuses) => statuses[s.id] === 'online' && (s.token || (s.username && s.password))

// `switchServer` opens the picker with the saved servers pinged again; `connected` closes it.
export function useAppStartup() {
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
              const refused = await activateServer(chosen.id).then(() => null, (error) => error)
              if (refused) {
                // The page stays on the server it used, and the picker says why.
                setStatuses(pings)
                setConnectionError(`Failed to connect to ${chosen.name}: ${errorDetail(refused, 'Unknown error')}`)
                setSelector(true)
              } else {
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

  const connected = () => {
    setSelector(false)
    setConnectionError(null)
  }

  return { backendReady, initialised, selector, servers, statuses, connectionError, log, switchServer, connected }
}
