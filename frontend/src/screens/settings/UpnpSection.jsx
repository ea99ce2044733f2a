import { useEffect, useState } from 'react'
import { discoverUPnP, getUPnPExternalIP, openUPnPPort, updateNetworkConfig } from '../../lib/api.js'
import toast from '../../lib/toast.js'
import { errorDetail } from '../../lib/apiClient.js'


// The network routes speak of `gateway_found` and a gateway record; the tab reads one shape.
export function upnpView(status) {
  if (!status || typeof status !== 'object') return null
  const gateway = status.gateway
  return {
    found: Boolean(status.found ?? status.gateway_found),
    gateway: typeof gateway === 'string' ? gateway : gateway?.friendly_name || gateway?.name || gateway?.addr || null,
    external_ip: status.external_ip ?? gateway?.external_ip ?? null,
    error: status.error ?? null,
  }
}

// UPnP port forwarding: the switch that allows the server to map a port on the router, the
// gateway search, and mapping the forwarded port.  The server removes its mappings again when the
// switch is turned off.
export function UpnpSection({ enabled: storedEnabled, port, status, onStatus }) {
  const [enabled, setEnabled] = useState(Boolean(storedEnabled))
  const [busy, setBusy] = useState(false)
  useEffect(() => setEnabled(Boolean(storedEnabled)), [storedEnabled])

  const discover = async () => {
    setBusy(true)
    try {
      const found = upnpView(await discoverUPnP())
      if (found?.found) {
        try {
          found.external_ip = (await getUPnPExternalIP())?.external_ip ?? found.external_ip
        } catch (e) {
          console.error('Failed to read the external address:', e)
        }
      }
      onStatus(found)
    } catch (e) {
      onStatus({ found: false, gateway: null, external_ip: null, error: errorDetail(e, null) })
    } finally {
      setBusy(false)
    }
  }
  const toggle = async (on) => {
    setBusy(true)
    try {
      await updateNetworkConfig({ upnp_enabled: on })
      setEnabled(on)
      if (!on) onStatus(null)
    } catch (e) {
      toast.error(`Failed to save UPnP setting: ${errorDetail(e, 'Unknown error')}`)
      return
    } finally {
      setBusy(false)
    }
    if (on) await discover()
  }
  const openPort = async () => {
    try {
      await openUPnPPort(port, port, 'Mirrowdale')
      toast.success(`Port ${port} forwarded`)
      await discover()
    } catch (e) {
      toast.error(`Failed to open port: ${errorDetail(e, 'Unknown error')}`)
    }
  }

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
