import { useEffect, useState } from 'react'
import { getNetworkConfig, getQRData, testPort, updateNetworkConfig } from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import { upnpView } from './useSettingsData.js'

export const NETWORK_DEFAULTS = {
  local_network_enabled: false,
  public_network_enabled: false,
  local_port: 8790,
  public_port: 8791,
  auth_required_level: 'none',
  allow_settings_local_network: false,
}
const KEYS = Object.keys(NETWORK_DEFAULTS)

export const withDefaults = (settings) => Object.fromEntries(KEYS.map((k) => [k, settings?.[k] ?? NETWORK_DEFAULTS[k]]))

// The network tab's section: as stored (`loaded`: null until read, empty when it could not be),
// the form edited from it (`set` changes keys of it), this machine's address on the network and
// the UPnP state the server reported. `save` posts the form and reads the section again; once
// the server answers that a change needs a restart, `restartNeeded` until `restarted`. A port
// test's outcome is kept per field (`local`, `public`) with the port it was for.
export function useNetworkConfig() {
  const [loaded, setLoaded] = useState(null)
  const [form, setForm] = useState(NETWORK_DEFAULTS)
  const [localIp, setLocalIp] = useState(null)
  const [upnp, setUpnp] = useState(null)
  const [saving, setSaving] = useState(false)
  const [restartNeeded, setRestartNeeded] = useState(false)
  const [portTest, setPortTest] = useState({ local: null, public: null })

  const load = async () => {
    try {
      const answer = await getNetworkConfig()
      setLoaded(answer?.settings || {})
      setForm(withDefaults(answer?.settings))
      setLocalIp(answer?.local_ip || null)
      setUpnp(upnpView(answer?.upnp_status))
    } catch (e) {
      console.error('Failed to load network config:', e)
      setLoaded((l) => l || {})
    }
  }
  useEffect(() => {
    load()
  }, [])

  const set = (change) => setForm((f) => ({ ...f, ...change }))
  const save = async () => {
    setSaving(true)
    try {
      const answer = await updateNetworkConfig(form)
      if (answer?.restart_required) setRestartNeeded(true)
      await load()
    } catch (e) {
      console.error('Failed to save network config:', e)
    } finally {
      setSaving(false)
    }
  }
  const restarted = () => setRestartNeeded(false)
  const runPortTest = (which) => async (port) => {
    let result
    try {
      const answer = await testPort(port)
      result = { port, available: Boolean(answer?.available), error: answer?.error }
    } catch (e) {
      result = { port, available: false, error: errorDetail(e, null) }
    }
    setPortTest((t) => ({ ...t, [which]: result }))
  }
  return { loaded, form, set, localIp, upnp, setUpnp, saving, save, restartNeeded, restarted, portTest, runPortTest }
}

// The QR a phone scans to reach this server, read while `active` and again for each new
// `attempt`: `data` null until read, `failed` when it could not be.
export function useMobileQrData(active, attempt) {
  const [data, setData] = useState(null)
  const [failed, setFailed] = useState(false)

  useEffect(() => {
    if (!active) return undefined
    let live = true
    setFailed(false)
    setData(null)
    // The QR is offered only while other devices may reach this server on the local network.
    Promise.all([getQRData(), getNetworkConfig().catch(() => null)])
      .then(([answer, network]) => {
        const lanOff = network?.settings && network.settings.local_network_enabled !== true
        if (live) setData(lanOff ? { ...answer, local: null } : answer)
      })
      .catch((error) => {
        console.error('QR data fetch error:', error?.message || error)
        if (live) setFailed(true)
      })
    return () => {
      live = false
    }
  }, [active, attempt])
  return { data, failed }
}
