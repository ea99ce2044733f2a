import { useCallback, useEffect, useState } from 'react'
import { RefreshCw } from 'lucide-react'
import { errorDetail } from '../lib/apiClient.js'
import { scanQrCode } from '../lib/qrScanner.js'
import { THROUGH_SHELL, handleScannedQr } from '../lib/serverForms.js'
import {
  LOCAL_SERVER_ID,
  addServer,
  getServers,
  pingAllServers,
  probeServer,
  removeServer,
  updateServer,
} from '../lib/servers.js'
import DesktopAuthorizationDialog from '../components/DesktopAuthorizationDialog.jsx'
import { ServerFormModal } from './settings/ServerSettings.jsx'
import { activateServer } from './settings/useSavedServers.js'
import './settings/servers.css'
import { confirmAction } from '../lib/dialog.js'

const SCAN_FAILED = 'Failed to start QR scanner. Check camera permissions.'
const DOTS = {
  online: ['connected', 'Online'],
  offline: ['error', 'Offline'],
  auth_failed: ['error', 'Auth Failed'],
}

// The add/edit form of this screen: a new server needs a successful test and is used at once.
export function ServerSelectFormModal({ server, onSave, onClose }) {
  return <ServerFormModal server={server} onSave={onSave} onClose={onClose} requireTest={!server} saveLabel={server ? 'Save' : 'Save & Connect'} />
}

// The full screen on which the user picks the server to use (the phone app at start, or a
// desktop whose chosen server is gone).
export function ServerSelectScreen({ servers: given, serverStatuses, statuses: legacyStatuses, error: givenError, onConnect }) {
  const [servers, setServers] = useState(given || [])
  const [statuses, setStatuses] = useState(serverStatuses || legacyStatuses || {})
  const [checking, setChecking] = useState(false)
  const [connecting, setConnecting] = useState(null)
  const [connectError, setConnectError] = useState(givenError || null)
  const [scanError, setScanError] = useState(null)
  const [scanning, setScanning] = useState(false)
  const [editing, setEditing] = useState(null)
  const [desktopRequest, setDesktopRequest] = useState(null)

  const refresh = useCallback(async () => {
    const list = await getServers()
    setServers(list)
    if (list.length === 0) return
    setChecking(true)
    setStatuses({})
    setStatuses(await pingAllServers(list))
    setChecking(false)
  }, [])
  useEffect(() => {
    if (!given) refresh()
  }, [given, refresh])

  // A server the page cannot switch to is shown as such, and the picker stays.
  const activate = async (id, url) => {
    try {
      await activateServer(id, url)
    } catch (e) {
      setConnectError(`Failed to switch server: ${errorDetail(e, 'Unknown error')}`)
      return
    }
    onConnect?.()
  }

  const connect = async (server) => {
    setConnecting(server.id)
    setConnectError(null)
    const answer = await probeServer(server)
    setConnecting(null)
    if (answer.success) return activate(server.id, answer.url)
    const authFailed = /401|Authentication/.test(answer.error || '')
    setStatuses((s) => ({ ...s, [server.id]: authFailed ? 'auth_failed' : 'offline' }))
    setConnectError(authFailed
      ? `Authentication failed for ${server.name}. Please re-scan QR code to re-pair.`
      : `Could not connect to ${server.name}: ${answer.error}`)
  }

  const scan = async () => {
    setScanning(true)
    setScanError(null)
    try {
      const outcome = await handleScannedQr(await scanQrCode(), { ...THROUGH_SHELL, collectFailures: true })
      if (outcome.desktopRequest) setDesktopRequest(outcome.desktopRequest)
      else await activate(outcome.server.id)
    } catch (e) {
      setScanError(e?.message || SCAN_FAILED)
    } finally {
      setScanning(false)
    }
  }

  const save = async (record) => {
    if (editing.server) {
      await updateServer(editing.server.id, record)
      setEditing(null)
      await refresh()
      return
    }
    const created = await addServer(record)
    await refresh()
    setEditing(null)
    await activate(created.id)
  }

  const remove = async (server) => {
    if (!(await confirmAction(`Remove "${server.name}"?`, 'Remove', { danger: true }))) return
    await removeServer(server.id)
    await refresh()
  }

  return (
    <div className="server-select-screen">
      <div className="server-select-header">
        <h1>Mirrowdale</h1>
        <p>Select a server to connect</p>
      </div>
      {[connectError, scanError].map((text, i) => text && (
        <div key={i} className="scan-error" role="alert">
          {text}
          <button type="button" className="dismiss-btn" onClick={() => (i === 0 ? setConnectError(null) : setScanError(null))}>Dismiss</button>
        </div>
      ))}
      <div className="server-select-list">
        <div className={`server-select-card local-server${connecting === LOCAL_SERVER_ID ? ' connecting' : ''}`}>
          <span className="status-dot connected" title="Online" />
          <div className="server-info">
            <div className="server-name">This Device <span className="local-badge">Local</span></div>
            <div className="server-select-url">Embedded server</div>
          </div>
          <button type="button" className="connect-btn" onClick={() => activate(LOCAL_SERVER_ID)}>Connect</button>
        </div>
        {servers.map((s) => {
          const status = statuses[s.id]
          const [dot, title] = DOTS[status] || ['testing', 'Checking...']
          const authFailed = status === 'auth_failed'
          return (
            <div key={s.id} className={`server-select-card${connecting === s.id ? ' connecting' : ''}${authFailed ? ' auth-failed' : ''}`}>
              <span className={`status-dot ${dot}`} title={title} />
              <div className="server-info">
                <div className="server-name">{s.name}</div>
                <div className="server-select-url">{s.url}</div>
                {authFailed && <div className="server-select-auth-error">Authentication failed — re-scan QR to re-pair</div>}
              </div>
              {authFailed ? (
                <button type="button" className="connect-btn re-pair-btn" disabled={scanning} onClick={scan}>Re-pair</button>
              ) : (
                <button type="button" className="connect-btn" disabled={connecting === s.id} onClick={() => connect(s)}>
                  {connecting === s.id ? 'Connecting...' : 'Connect'}
                </button>
              )}
              <button type="button" className="edit-server-btn" title="Edit server" onClick={() => setEditing({ server: s })}>✎</button>
              <button type="button" className="delete-server-btn" title="Remove server" onClick={() => remove(s)}>✕</button>
            </div>
          )
        })}
      </div>
      <div className="server-select-footer">
        <button type="button" className="refresh-btn" title="Refresh server status" onClick={refresh}>
          <RefreshCw size={16} className={checking ? 'spinning' : ''} />
        </button>
        <button type="button" className="scan-qr-btn" disabled={scanning} onClick={scan}>{scanning ? 'Scanning...' : 'Scan QR'}</button>
        <button type="button" className="add-server-btn" onClick={() => setEditing({ server: null })}>+ Add Server</button>
      </div>
      {editing && <ServerSelectFormModal server={editing.server} onSave={save} onClose={() => setEditing(null)} />}
      {desktopRequest && (
        <DesktopAuthorizationDialog request={desktopRequest} onClose={() => setDesktopRequest(null)} />
      )}
    </div>
  )
}

export default ServerSelectScreen
