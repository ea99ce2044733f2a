import { useCallback, useEffect, useRef, useState } from 'react'
import { loadQrCode } from '../../lib/qr.js'
import { isMobileApp, servingPort, withPort } from '../../lib/runtime.js'
import { isUsingLocalServer } from '../../lib/apiClient.js'
import {
  cancelDesktopPairingSession,
  createDesktopPairingSession,
  exchangePairingGrant,
  fingerprintGroups,
  getDesktopPairingSession,
  listPairedDevices,
  openPairingDelivery,
  revokePairedDevice,
} from '../../lib/pairing.js'
import { useMobileQrData } from './useNetworkConfig.js'
import { activateServer } from './useSavedServers.js'
import './mobileConnect.css'
import { confirmAction } from '../../lib/dialog.js'

export const DEVICE_NAME_KEY = 'mirrowdale_device_name'
const MAX_NAME = 80

export function defaultDeviceName() {
  const platform = typeof navigator !== 'undefined' ? navigator.platform : ''
  return `${platform || 'Mirrowdale'} Desktop`
}

const storedDeviceName = () => (localStorage.getItem(DEVICE_NAME_KEY) || defaultDeviceName()).slice(0, MAX_NAME)
const messageOf = (error) => error?.message || String(error)
const secondsUntil = (expiresAt) => Math.max(0, Math.ceil(Number(expiresAt) - Date.now() / 1000))

// The QR drawing library loads on first use.
function QrCode(props) {
  const [lib, setLib] = useState(null)
  useEffect(() => {
    let live = true
    loadQrCode().then((m) => live && setLib(m))
    return () => {
      live = false
    }
  }, [])
  if (!lib) return <div className="qr-placeholder" style={{ width: props.size, height: props.size }} />
  return <lib.QRCodeSVG {...props} />
}

// UTC texts without a zone ("2026-01-02 03:04:05"), shown in local time.
function localTime(text) {
  const date = new Date(`${String(text).replace(' ', 'T')}Z`)
  return Number.isNaN(date.getTime()) ? String(text) : date.toLocaleString()
}

export function DesktopPairingPanel({ active = true }) {
  const [name, setName] = useState(storedDeviceName)
  const [phase, setPhase] = useState('idle')
  const [request, setRequest] = useState(null)
  const [remaining, setRemaining] = useState(0)
  const [outcomes, setOutcomes] = useState([])
  const [connecting, setConnecting] = useState({})
  const [error, setError] = useState(null)
  const requestRef = useRef(null)
  const seen = useRef(new Set())

  const cancelCurrent = useCallback(() => {
    const current = requestRef.current
    requestRef.current = null
    if (current) cancelDesktopPairingSession(current.session.sessionId, current.session.sessionSecret)
  }, [])

  const start = async () => {
    cancelCurrent()
    setError(null)
    setOutcomes([])
    seen.current = new Set()
    setPhase('creating')
    const trimmed = name.trim().slice(0, MAX_NAME)
    try {
      const created = await createDesktopPairingSession(trimmed)
      localStorage.setItem(DEVICE_NAME_KEY, trimmed)
      requestRef.current = created
      setRequest(created)
      setRemaining(secondsUntil(created.session.expiresAt))
      setPhase('waiting')
    } catch (e) {
      setPhase('idle')
      setError(messageOf(e))
    }
  }

  // Once a second while waiting: count down, then poll for new deliveries.
  useEffect(() => {
    if (phase !== 'waiting' || !request) return undefined
    let busy = false
    const tick = async () => {
      const left = secondsUntil(request.session.expiresAt)
      setRemaining(left)
      if (left <= 0) {
        setPhase('expired')
        return
      }
      if (busy) return
      busy = true
      try {
        const state = await getDesktopPairingSession(request.session.sessionId, request.session.sessionSecret)
        for (const delivery of state.deliveries || []) {
          const key = `${delivery.serverId}:${delivery.encryptedPayload}`
          if (seen.current.has(key)) continue
          seen.current.add(key)
          try {
            const payload = await openPairingDelivery(delivery, request)
            setOutcomes((list) => [...list, { success: null, payload }])
          } catch (e) {
            setOutcomes((list) => [...list, { success: false, serverId: delivery.serverId, error: messageOf(e) }])
          }
        }
      } catch (e) {
        if (requestRef.current === request && secondsUntil(request.session.expiresAt) > 1) setError(messageOf(e))
      } finally {
        busy = false
      }
    }
    const timer = setInterval(tick, 1000)
    return () => clearInterval(timer)
  }, [phase, request])

  // A panel no longer shown drops its request; leaving the screen deletes it on the server.
  useEffect(() => {
    if (active) return
    cancelCurrent()
    setRequest(null)
    setPhase('idle')
  }, [active, cancelCurrent])
  useEffect(() => cancelCurrent, [cancelCurrent])

  const connect = async (outcome) => {
    const id = outcome.payload.serverId
    if (connecting[id]) return
    setConnecting((c) => ({ ...c, [id]: true }))
    let next
    try {
      next = { success: true, server: await exchangePairingGrant(outcome.payload, request) }
    } catch (e) {
      next = { success: false, serverId: id, error: messageOf(e), payload: outcome.payload }
    }
    setOutcomes((list) => list.map((o) => (o === outcome ? next : o)))
    setConnecting((c) => ({ ...c, [id]: false }))
  }

  const switchToServer = async (server) => {
    await activateServer(server.id)
    window.location.reload()
  }

  const pending = outcomes.filter((o) => o.success === null)
  const connected = outcomes.filter((o) => o.success === true)
  const failed = outcomes.filter((o) => o.success === false)
  const showing = phase === 'waiting' || phase === 'expired'
  const session = request?.session
  const busy = phase === 'creating' || phase === 'waiting'

  return (
    <section className="settings-section desktop-pairing-panel">
      <h3>Connect servers from phone</h3>
      <p className="settings-hint">Authorize this desktop from a phone that is already connected to your Mirrowdale servers.</p>
      <label className="settings-field">
        Desktop name
        <input
          type="text"
          className="device-name-input"
          value={name}
          maxLength={MAX_NAME}
          disabled={busy}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      {!showing && connected.length === 0 && (
        <button type="button" className="pairing-start-btn" disabled={phase === 'creating' || !name.trim()} onClick={start}>
          {phase === 'creating' ? 'Creating secure request…' : 'Show authorization QR'}
        </button>
      )}
      {error && <div className="pairing-error" role="alert">{error}</div>}
      {showing && session && (
        <div className={`pairing-request${phase === 'expired' ? ' expired' : ''}`}>
          <div className="pairing-qr">
            <QrCode
              value={JSON.stringify(session)}
              size={480}
              level="L"
              marginSize={4}
              bgColor="#ffffff"
              fgColor="#000000"
              boostLevel={false}
              title="Mirrowdale desktop authorization"
            />
          </div>
          <div className="pairing-identity">
            <strong>{session.displayName}</strong>
            <div>Fingerprint: {fingerprintGroups(session.publicKeyFingerprint)}</div>
            <div className="pairing-expiry">{phase === 'expired' ? 'Request expired' : `Expires in ${remaining}s`}</div>
            <div>Scope: browse and curate over local network</div>
          </div>
          {phase === 'waiting' ? (
            <p>On your phone, tap Scan QR and choose exactly which servers to authorize.</p>
          ) : (
            <button type="button" className="pairing-start-btn" onClick={start}>Create a new QR</button>
          )}
        </div>
      )}
      {pending.length > 0 && (
        <div className="pairing-pending">
          <h4>Confirm servers on this desktop</h4>
          <p>The phone approved these destinations. Check each address before exchanging its one-time grant.</p>
          {pending.map((o) => (
            <div key={o.payload.serverId} className="pairing-outcome pending">
              <span className="pairing-server-name">{o.payload.serverName}</span>{' '}
              <span className="pairing-server-url">{o.payload.url}</span>
              <button type="button" disabled={Boolean(connecting[o.payload.serverId])} onClick={() => connect(o)}>
                {connecting[o.payload.serverId] ? 'Connecting…' : 'Connect server'}
              </button>
            </div>
          ))}
        </div>
      )}
      {connected.length > 0 && (
        <div className="pairing-connected">
          <h4>
            {connected.length} {connected.length === 1 ? 'server' : 'servers'} connected to “{session?.displayName ?? name.trim()}”
          </h4>
          {connected.map((o) => (
            <div key={o.server.id} className="pairing-outcome success">
              <span className="pairing-server-name">{o.server.name}</span>
              <button type="button" onClick={() => switchToServer(o.server)}>Use server</button>
            </div>
          ))}
          {phase === 'waiting' && (
            <button type="button" className="pairing-start-btn" onClick={start}>Authorize more servers</button>
          )}
        </div>
      )}
      {failed.map((o, i) => (
        <div key={`${o.serverId}-${i}`} className="pairing-outcome failure">
          {o.serverId}: {o.error}
          {o.payload && (
            <button type="button" disabled={Boolean(connecting[o.serverId])} onClick={() => connect(o)}>Retry</button>
          )}
        </div>
      ))}
      <ul className="pairing-notes">
        <li>The QR expires after two minutes and contains no reusable server credential.</li>
        <li>Each server issues this desktop a separate, independently revocable session.</li>
        {showing && session && (
          <li>Approval is bound to the fingerprint shown above; a copied QR cannot redeem the grant on another device.</li>
        )}
      </ul>
    </section>
  )
}

export function PairedDevicesList() {
  const [devices, setDevices] = useState([])
  const [error, setError] = useState(null)
  const [revoking, setRevoking] = useState(null)

  const load = useCallback(async () => {
    try {
      setDevices(await listPairedDevices())
      setError(null)
    } catch (e) {
      setError(messageOf(e))
    }
  }, [])
  useEffect(() => {
    load()
  }, [load])

  const revoke = async (device) => {
    if (!(await confirmAction(`Revoke “${device.displayName}”? It will immediately lose access to this server.`, 'Revoke', { danger: true }))) return
    setRevoking(device.deviceId)
    try {
      await revokePairedDevice(device.deviceId)
      await load()
    } catch (e) {
      setError(messageOf(e))
    } finally {
      setRevoking(null)
    }
  }

  if (devices.length === 0 && !error) return null
  return (
    <section className="settings-section paired-devices">
      {devices.length > 0 && <h3>Authorized desktops</h3>}
      {devices.map((d) => (
        <div key={d.deviceId} className={`paired-device${d.revokedAt ? ' revoked' : ''}`}>
          <strong className="paired-device-name">{d.displayName}</strong>
          <span className="paired-device-fingerprint">{String(d.publicKeyFingerprint || '').slice(0, 24)}</span>
          <span className="paired-device-time">
            {d.revokedAt ? `Revoked ${localTime(d.revokedAt)}` : `Authorized ${localTime(d.createdAt)}`}
          </span>
          {!d.revokedAt && (
            <button type="button" disabled={revoking === d.deviceId} onClick={() => revoke(d)}>
              {revoking === d.deviceId ? 'Revoking…' : 'Revoke'}
            </button>
          )}
        </div>
      ))}
      {error && <div className="pairing-error" role="alert">{error}</div>}
    </section>
  )
}

function LegacyMobileQr({ active }) {
  const [attempt, setAttempt] = useState(0)
  const { data, failed } = useMobileQrData(active, attempt)

  if (failed) {
    return (
      <div className="legacy-qr error">
        Could not fetch server info
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>Retry</button>
      </div>
    )
  }
  if (!data) return <div className="legacy-qr">Loading...</div>
  if (!data.local) {
    return <p className="legacy-qr">Enable local network access in Network settings to generate this legacy mobile-connect QR.</p>
  }
  // The phone connects where the server listens: the port this page reached it on.
  const offered = isUsingLocalServer() ? { ...data, local: withPort(data.local, servingPort()) } : data
  return (
    <div className="legacy-qr">
      <QrCode value={JSON.stringify(offered)} size={200} level="M" bgColor="#ffffff" fgColor="#000000" marginSize={4} />
      <p>Scan this QR code with the Mirrowdale mobile app to connect.</p>
      <ol>
        <li>Open the Mirrowdale app on your phone</li>
        <li>Go to Settings &gt; Servers</li>
        <li>Tap &quot;Scan QR Code&quot;</li>
      </ol>
      <div className="legacy-qr-details">
        <div>Local: {offered.local}</div>
        {data.public && <div>Public: {data.public}</div>}
        {data.auth && <div>Authentication required - enter credentials in the app</div>}
      </div>
    </div>
  )
}

// The "mobile" settings tab: how other devices reach this server. Empty on a phone.
export function MobileConnectPanel({ active = true }) {
  if (isMobileApp()) return null
  return (
    <div className="mobile-connect-panel">
      <h2 className="settings-tab-title">Mobile</h2>
      <DesktopPairingPanel active={active} />
      <PairedDevicesList />
      <div className="mobile-connect-divider">or</div>
      <section className="settings-section">
        <h3>Connect Mobile App</h3>
        <LegacyMobileQr active={active} />
      </section>
    </div>
  )
}

export default MobileConnectPanel
