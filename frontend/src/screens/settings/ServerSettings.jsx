import { useEffect, useState } from 'react'
import { isDesktopApp, isMobileApp } from '../../lib/runtime.js'
import { scanQrCode } from '../../lib/qrScanner.js'
import { handleScannedQr, normalizeServerUrl, serverRecordFromForm, testServerForm } from '../../lib/serverForms.js'
import { LOCAL_SERVER_ID, testServerConnection } from '../../lib/servers.js'
import DesktopAuthorizationDialog from '../../components/DesktopAuthorizationDialog.jsx'
import './servers.css'
import { confirmAction } from '../../lib/dialog.js'
import { useSavedServers } from './useSavedServers.js'

const SCAN_FAILED = 'Failed to start QR scanner. Check camera permissions.'

export function ServerCard({ server, isActive, onSetActive, onEdit, onDelete }) {
  const [status, setStatus] = useState('testing')
  useEffect(() => {
    let live = true
    setStatus('testing')
    testServerConnection(server.url, server.username, server.password, server.token)
      .then((answer) => live && setStatus(answer.success ? 'connected' : 'failed'))
      .catch(() => live && setStatus('failed'))
    return () => {
      live = false
    }
    // Tested again only when its address changes.
  }, [server.url])
  const label = { testing: 'Testing...', connected: 'Connected', failed: 'Connection failed' }[status]
  const stop = (fn) => (e) => {
    e.stopPropagation()
    fn()
  }
  return (
    <div className={`server-card${isActive ? ' active' : ''}`} onClick={() => !isActive && onSetActive(server)}>
      <span className={`status-dot ${status}`} title={label} />
      <div className="server-info">
        <div className="server-name">{server.name}</div>
        <div className="server-url">{server.url}</div>
        <div className="server-status-text">{label}</div>
        {server.lastConnected && (
          <div className="server-last-connected">Last connected: {new Date(server.lastConnected).toLocaleDateString()}</div>
        )}
      </div>
      <div className="server-actions">
        {isActive && <span className="active-badge">Active</span>}
        <button type="button" className="edit-btn" onClick={stop(() => onEdit(server))}>Edit</button>
        <button type="button" className="delete-btn" onClick={stop(() => onDelete(server))}>Delete</button>
      </div>
    </div>
  )
}

const emptyForm = (server) => ({
  url: server?.url || '',
  fallbackUrl: server?.fallbackUrl || '',
  name: server?.name || '',
  username: server?.username || '',
  password: server?.password || '',
})

// The add/edit form. `requireTest`: saving needs a successful connection test.
export function ServerFormModal({ server, onSave, onClose, requireTest = true, saveLabel = 'Save' }) {
  const [form, setForm] = useState(() => emptyForm(server))
  const [testing, setTesting] = useState(false)
  const [result, setResult] = useState(null)
  const set = (key) => (e) => {
    setForm((f) => ({ ...f, [key]: e.target.value }))
    setResult(null)
  }

  const test = async () => {
    setTesting(true)
    const answer = await testServerForm(form)
    setForm((f) => ({ ...f, url: answer.url, fallbackUrl: answer.fallbackUrl }))
    setResult(answer)
    setTesting(false)
  }

  const save = () => onSave(serverRecordFromForm(form))
  const canSave = Boolean(normalizeServerUrl(form.url)) && (!requireTest || result?.success === true)
  const field = (key, label, props = {}, hint = null) => (
    <div className="form-group">
      <label>
        {label}
        <input type="text" value={form[key]} onChange={set(key)} {...props} />
      </label>
      {hint && <small className="form-hint">{hint}</small>}
    </div>
  )

  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className="modal-content" role="dialog" aria-label={server ? 'Edit Server' : 'Add Server'} onClick={(e) => e.stopPropagation()}>
        <h3>{server ? 'Edit Server' : 'Add Server'}</h3>
        {field('url', 'Server URL', { placeholder: '192.168.1.100:8790' }, 'IP address or hostname with port')}
        {field(
          'fallbackUrl',
          'Fallback URL (optional)',
          { placeholder: '100.x.x.x:8790 (Tailscale)' },
          'Used when the primary URL is unreachable (e.g. away from LAN)',
        )}
        {field('name', 'Name (optional)', { placeholder: 'My Server' })}
        {field('username', 'Username (optional)', { autoComplete: 'username' })}
        {field('password', 'Password (optional)', { type: 'password', autoComplete: 'current-password' })}
        {result && <div className={`test-result ${result.success ? 'success' : 'error'}`}>{result.message}</div>}
        <div className="modal-actions">
          <button type="button" className="cancel-btn" onClick={onClose}>Cancel</button>
          <button type="button" className="test-btn" disabled={testing || !form.url.trim()} onClick={test}>
            {testing ? 'Testing...' : 'Test Connection'}
          </button>
          <button type="button" className="save-btn" disabled={!canSave} onClick={save}>{saveLabel}</button>
        </div>
      </div>
    </div>
  )
}

// The "servers" settings tab: the saved servers, which one the page uses, and adding, editing
// and removing them.
export function ServerSettings({ onServerChange }) {
  const [editing, setEditing] = useState(null)
  const [error, setError] = useState(null)
  const [scanning, setScanning] = useState(false)
  const [desktopRequest, setDesktopRequest] = useState(null)
  const mobile = isMobileApp()
  const managed = isDesktopApp()
  const saved = useSavedServers(managed, onServerChange)
  const { servers, activeId, applied } = saved

  const choose = async (id) => {
    if ((await saved.choose(id)) && !mobile) window.location.reload()
  }

  const remove = async (server) => {
    if (!(await confirmAction('Remove this server?', 'Remove Server', { danger: true }))) return
    await saved.remove(server.id)
  }

  const save = async (record) => {
    try {
      await saved.save(editing?.server?.id, record, () => setEditing(null))
    } catch (e) {
      setError(e?.message || String(e))
    }
  }

  const scan = async () => {
    setScanning(true)
    setError(null)
    try {
      const text = await scanQrCode()
      const outcome = await handleScannedQr(text)
      if (outcome.desktopRequest) setDesktopRequest(outcome.desktopRequest)
      else await applied()
    } catch (e) {
      setError(e?.message || SCAN_FAILED)
    } finally {
      setScanning(false)
    }
  }

  if (!managed) {
    return (
      <div className="server-settings">
        <h2 className="settings-tab-title">Servers</h2>
        <p>Running as web app - connects to the server that hosts it.</p>
      </div>
    )
  }
  if (servers === null) return <div className="server-settings">Loading servers...</div>
  const localActive = !activeId || activeId === LOCAL_SERVER_ID
  return (
    <div className="server-settings">
      <div className="server-header">
        <h2 className="settings-tab-title">Servers</h2>
        {mobile && (
          <button type="button" className="scan-qr-btn" disabled={scanning} onClick={scan}>
            {scanning ? 'Scanning...' : 'Scan QR'}
          </button>
        )}
        <button type="button" className="add-server-btn" onClick={() => setEditing({ server: null })}>+ Add</button>
      </div>
      {error && (
        <div className="scan-error" role="alert">
          {error}
          <button type="button" className="dismiss-btn" onClick={() => setError(null)}>Dismiss</button>
        </div>
      )}
      {mobile && servers.length === 0 ? (
        <div className="no-servers">
          <p>No servers configured.</p>
          <p>Add a server to connect to your Mirrowdale library.</p>
        </div>
      ) : (
        <div className="server-list">
          {!mobile && (
            <div className={`server-card local-server${localActive ? ' active' : ''}`}>
              <span className="status-dot connected" title="Available" />
              <div className="server-info">
                <div className="server-name">This Device</div>
                <div className="server-url">Embedded local backend</div>
              </div>
              <div className="server-actions">
                {localActive ? (
                  <span className="active-badge">Active</span>
                ) : (
                  <button type="button" className="connect-btn" onClick={() => choose(LOCAL_SERVER_ID)}>Use server</button>
                )}
              </div>
            </div>
          )}
          {servers.map((s) => (
            <ServerCard
              key={s.id}
              server={s}
              isActive={s.id === activeId}
              onSetActive={() => choose(s.id)}
              onEdit={() => setEditing({ server: s })}
              onDelete={remove}
            />
          ))}
        </div>
      )}
      {editing && <ServerFormModal server={editing.server} onSave={save} onClose={() => setEditing(null)} />}
      {desktopRequest && <DesktopAuthorizationDialog request={desktopRequest} onClose={() => setDesktopRequest(null)} />}
    </div>
  )
}

export default ServerSettings
