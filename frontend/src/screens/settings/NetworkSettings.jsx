import { getDesktopAPI } from '../../lib/desktop.js'
import { isUsingLocalServer } from '../../lib/apiClient.js'
import { servingPort } from '../../lib/runtime.js'
import toast from '../../lib/toast.js'
import { UpnpSection } from './UpnpSection.jsx'
import { NETWORK_DEFAULTS, useNetworkConfig, withDefaults } from './useNetworkConfig.js'
import { upnpView } from './useSettingsData.js'

export const AUTH_LEVELS = [
  ['none', 'No one (open access)'],
  ['public', 'Public internet only'],
  ['local_network', 'Local network and public'],
  ['always', 'Everyone (including localhost)'],
]

export { NETWORK_DEFAULTS, withDefaults }
const KEYS = Object.keys(NETWORK_DEFAULTS)
export const networkChanged = (form, loaded) => KEYS.some((k) => form[k] !== withDefaults(loaded)[k])

// A port field's text as a port: 1024 to 65535, anything else the fallback.
export function portFrom(text, fallback) {
  const n = Number.parseInt(text, 10)
  return Number.isInteger(n) && n >= 1024 && n <= 65535 ? n : fallback
}

export { upnpView }

function PortTest({ port, result, onTest }) {
  return (
    <>
      <button type="button" className="port-test-btn" onClick={() => onTest(port)}>Test Port</button>
      {result && result.port === port && (
        <div className={`port-test-result ${result.available ? 'success' : 'error'}`}>
          {result.available ? 'Port is available' : `Port unavailable: ${result.error || ''}`}
        </div>
      )}
    </>
  )
}

// The network tab: who may reach the server from other machines, on which ports, with which login.
export function NetworkSettings() {
  const { loaded, form, set, localIp, upnp, setUpnp, saving, save, restartNeeded, restarted, portTest, runPortTest } =
    useNetworkConfig()

  if (loaded === null) {
    return (
      <div className="network-settings loading">
        <span className="spinner" /> Loading network settings...
      </div>
    )
  }

  const restart = async () => {
    const desktop = getDesktopAPI()
    if (!desktop) {
      toast.warning('Please restart the application manually for changes to take effect.')
      return
    }
    await desktop.restartBackend()
    restarted()
  }
  // Other devices reach the server on the port it listens on, which is the one this page uses.
  const runningPort = isUsingLocalServer() ? servingPort() : null
  const accessUrl = `http://${localIp}:${runningPort ?? form.local_port}`
  const forwardedPort = form.public_network_enabled ? form.public_port : form.local_port
  const lanSettings = form.allow_settings_local_network

  return (
    <div className="network-settings">
      <h3>Network Access</h3>
      <p className="settings-hint">
        Configure how Mirrowdale can be accessed from other devices on your network or the internet. Remote access is read-only, except for accounts allowed to make changes in the Users tab.
      </p>
      {restartNeeded && (
        <div className="restart-notice">
          Restart required for changes to take effect
          <button type="button" className="restart-btn" onClick={restart}>Restart Now</button>
        </div>
      )}

      <section className="settings-section">
        <h4>Local Network Access</h4>
        <p className="settings-hint">Allow devices on your local network (LAN) to browse your library.</p>
        <label className="settings-check">
          <input type="checkbox" checked={form.local_network_enabled} onChange={(e) => set({ local_network_enabled: e.target.checked })} />
          Enable local network access
        </label>
        <label className="settings-check">
          <input
            type="checkbox"
            checked={form.allow_settings_local_network}
            disabled={!form.local_network_enabled}
            onChange={(e) => set({ allow_settings_local_network: e.target.checked })}
          />
          Allow settings access from LAN
        </label>
        <p className="settings-hint">Allow devices on your local network to access settings and admin features. Requires local network access to be enabled.</p>
        {localIp && <p>Your Local IP: <code>{localIp}</code></p>}
        {runningPort !== null && (
          <p className="network-serving-port">
            The server runs on port <code>{runningPort}</code>
            {runningPort !== form.local_port && <>; the saved Local Port below ({form.local_port}) is not the port it listens on</>}.
          </p>
        )}
        <div className="settings-field">
          <label htmlFor="network-local-port">Local Port:</label>
          <input id="network-local-port" type="number" min={1024} max={65535} defaultValue={form.local_port} key={form.local_port}
            onBlur={(e) => set({ local_port: portFrom(e.target.value, 8790) })}
            onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()} />
          <PortTest port={form.local_port} result={portTest.local} onTest={runPortTest('local')} />
        </div>
        {localIp && (
          <p>Access URL: <a className="settings-access-url" href={accessUrl} target="_blank" rel="noreferrer">{accessUrl}</a></p>
        )}
      </section>

      <section className="settings-section">
        <h4>Public Internet Access</h4>
        <p className="settings-hint">Allow access from the internet. Requires port forwarding on your router.</p>
        <label className="settings-check">
          <input type="checkbox" checked={form.public_network_enabled} onChange={(e) => set({ public_network_enabled: e.target.checked })} />
          Enable public internet access
        </label>
        <div className="settings-field">
          <label htmlFor="network-public-port">Public Port:</label>
          <input id="network-public-port" type="number" min={1024} max={65535} defaultValue={form.public_port} key={form.public_port}
            onBlur={(e) => set({ public_port: portFrom(e.target.value, 8791) })}
            onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()} />
          <PortTest port={form.public_port} result={portTest.public} onTest={runPortTest('public')} />
        </div>
        <UpnpSection enabled={loaded.upnp_enabled === true} port={forwardedPort} status={upnp} onStatus={setUpnp} />
        {form.public_network_enabled && upnp?.external_ip && <p>Public URL: <code>{`http://${upnp.external_ip}:${form.public_port}`}</code></p>}
      </section>

      <section className="settings-section">
        <h4>Authentication</h4>
        <p className="settings-hint">Require login for remote access. Manage users in the Users tab.</p>
        <label className="settings-field">
          Require authentication for:
          <select value={form.auth_required_level} onChange={(e) => set({ auth_required_level: e.target.value })}>
            {AUTH_LEVELS.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
          </select>
        </label>
      </section>

      <section className="settings-section info-section">
        <h4>Remote Access Restrictions</h4>
        <ul className="restrictions-list">
          <li className="allowed">✓ Browse images and tags</li>
          <li className="allowed">✓ View image details and metadata</li>
          <li className="allowed">✓ Download images</li>
          <li className="limited">◐ Add or remove directories</li>
          <li className="limited">◐ Delete images</li>
          <li className="limited">◐ Modify tags or ratings</li>
          <li className={lanSettings ? 'allowed' : 'denied'}>{lanSettings ? '✓ Change settings (LAN only)' : '✗ Change settings'}</li>
        </ul>
        <p className="settings-hint">◐ Only for signed-in accounts that can make changes (Users tab); everyone else can only look.</p>
      </section>

      <div className="settings-actions">
        <button type="button" className="save-btn" disabled={saving || !networkChanged(form, loaded)} onClick={save}>
          {saving ? 'Saving...' : 'Save Changes'}
        </button>
      </div>
    </div>
  )
}

export default NetworkSettings
