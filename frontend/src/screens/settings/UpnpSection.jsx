import { useUpnp } from './useSettingsData.js'

// UPnP port forwarding: the switch that allows the server to map a port on the router, the
// gateway search, and mapping the forwarded port.  The server removes its mappings again when the
// switch is turned off.
export function UpnpSection({ enabled: storedEnabled, port, status, onStatus }) {
  const { enabled, busy, discover, toggle, openPort } = useUpnp({ storedEnabled, port, onStatus })
  return (
    <div className="upnp-section">
      <h4>UPnP Port Forwarding</h4>
      <p className="settings-hint">Automatically configure your router to forward ports (if supported).</p>
      <label className="settings-check">
        <input type="checkbox" checked={enabled} disabled={busy} onChange={(e) => toggle(e.target.checked)} />
        Enable UPnP port forwarding
      </label>
      <button type="button" className="upnp-btn" disabled={busy} onClick={discover}>
        {busy ? 'Discovering...' : 'Discover Gateway'}
      </button>
      {enabled && status?.found && <button type="button" className="upnp-btn primary" onClick={openPort}>{`Open Port ${port}`}</button>}
      {status && (status.found || status.error) && (
        <div className={`upnp-status ${status.found ? 'success' : 'error'}`}>
          {status.found ? (
            <>
              <div>Gateway found: {status.gateway}</div>
              {status.external_ip && <div>External IP: {status.external_ip}</div>}
            </>
          ) : `No UPnP gateway found: ${status.error}`}
        </div>
      )}
    </div>
  )
}

export default UpnpSection
