import { useEffect, useState } from 'react'
import { authorizeDesktop, canAuthorizeWith, confirmOnDevice, fingerprintGroups } from '../lib/pairing.js'
import { getServers, probeServer } from '../lib/servers.js'
import './desktopAuthorization.css'

const nowSeconds = () => Date.now() / 1000
const messageOf = (error) => error?.message || String(error)

// The phone's answer to a scanned desktop authorization request: the user picks which of the
// phone's servers the desktop may use, and each chosen server issues the desktop its own grant.
export function DesktopAuthorizationDialog({ request, servers: given, onClose, onComplete }) {
  const [servers, setServers] = useState(given || [])
  const [chosen, setChosen] = useState(() => new Set())
  const [working, setWorking] = useState(false)
  const [results, setResults] = useState(null)
  const [error, setError] = useState(null)
  const [now, setNow] = useState(nowSeconds)

  useEffect(() => {
    let live = true
    getServers().then((list) => live && setServers(list))
    const timer = setInterval(() => setNow(nowSeconds()), 1000)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [])

  const eligible = servers.filter(canAuthorizeWith)
  const expired = now >= request.expiresAt
  const toggle = (id) =>
    setChosen((set) => {
      const next = new Set(set)
      if (next.has(id)) next.delete(id)
      else next.add(id)
      return next
    })

  const authorize = async () => {
    const picked = eligible.filter((s) => chosen.has(s.id))
    if (picked.length === 0) return
    if (nowSeconds() >= request.expiresAt) {
      setError('This authorization request has expired.')
      return
    }
    setWorking(true)
    setError(null)
    try {
      await confirmOnDevice()
    } catch (e) {
      setError(messageOf(e))
      setWorking(false)
      return
    }
    if (nowSeconds() >= request.expiresAt) {
      setError('This authorization request expired during device confirmation.')
      setWorking(false)
      return
    }
    const outcomes = await Promise.all(picked.map(async (server) => {
      try {
        if (nowSeconds() >= request.expiresAt) throw new Error('Authorization request expired')
        return { success: true, server, value: await authorizeDesktop(server, request, { probe: probeServer }) }
      } catch (e) {
        return { success: false, server, error: messageOf(e) }
      }
    }))
    setResults(outcomes)
    setWorking(false)
    if (outcomes.some((o) => o.success)) onComplete?.(outcomes)
    else setError('No selected server could complete authorization.')
  }

  const count = chosen.size
  return (
    <div className="pairing-approval-overlay" role="dialog" aria-modal="true" aria-labelledby="pairing-approval-title">
      <div className="pairing-approval-card">
        <h3 id="pairing-approval-title">Authorize this desktop</h3>
        <div className="pairing-request-identity">
          <strong>{request.displayName}</strong>
          <div>Fingerprint <code>{fingerprintGroups(request.publicKeyFingerprint)}</code></div>
          <div>Requested access: browse and curate over local network</div>
          <div>Desktop destination: {(request.callbackUrls || []).join(', ')}</div>
          <div>{expired ? 'This request has expired.' : `Expires at ${new Date(request.expiresAt * 1000).toLocaleTimeString()}`}</div>
        </div>
        {error && <div className="scan-error">{error}</div>}
        {results ? (
          <>
            <ul className="pairing-phone-results">
              {results.map((o) => (
                <li key={o.server.id} className={o.success ? 'success' : 'failure'}>
                  {o.server.name}: {o.success ? 'authorized' : o.error}
                </li>
              ))}
            </ul>
            <div className="pairing-approval-actions">
              <button type="button" className="pairing-authorize" onClick={onClose}>Done</button>
            </div>
          </>
        ) : (
          <>
            <p>Choose exactly which authenticated servers this desktop may connect to. Your phone sessions are never copied.</p>
            <div className="pairing-server-choices">
              {eligible.map((s) => (
                <label key={s.id} className="pairing-server-choice">
                  <input type="checkbox" checked={chosen.has(s.id)} disabled={working || expired} onChange={() => toggle(s.id)} />
                  <span>{s.name}</span> <small>{s.url}</small>
                </label>
              ))}
            </div>
            {eligible.length === 0 && (
              <div className="pairing-warning">
                No saved server has a compatible authenticated token. Reconnect this phone to a current Mirrowdale server first.
              </div>
            )}
            {eligible.length < servers.length && (
              <p className="pairing-ineligible">
                Some saved servers are not eligible: they have no authenticated token session, or their address is not a private local-network address. Reconnect to them over the local network first.
              </p>
            )}
            <div className="pairing-approval-actions">
              <button type="button" className="pairing-cancel" onClick={onClose}>Reject</button>
              <button type="button" className="pairing-authorize" disabled={working || expired || count === 0} onClick={authorize}>
                {working ? 'Authorizing…' : `Authorize ${count} server${count === 1 ? '' : 's'}`}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  )
}

export default DesktopAuthorizationDialog
