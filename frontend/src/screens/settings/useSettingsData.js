// The server's side of the smaller settings sections: each hook reads its section when the
// section mounts and writes the changes it is given.
import { useEffect, useState } from 'react'
import {
  configureFamilyMode,
  discoverUPnP,
  getAddon,
  getFamilyModeStatus,
  getQueuePaused,
  getQueueStatus,
  getUPnPExternalIP,
  getVideoPlaybackConfig,
  openUPnPPort,
  pauseQueue,
  resumeQueue,
  updateNetworkConfig,
  updateVideoPlaybackConfig,
} from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import toast from '../../lib/toast.js'
import { useLoaded } from '../../lib/useLoaded.js'

// The video tab's settings. A change shows at once and is replaced by the server's answer; a
// refused one is shown and its values put back as they were.
export function useVideoPlaybackConfig() {
  const [config, setConfig] = useLoaded(getVideoPlaybackConfig, [], { failure: 'Failed to load video playback config:' })
  const [saving, setSaving] = useState(false)
  const save = async (change) => {
    const before = Object.fromEntries(Object.keys(change).map((key) => [key, config?.[key]]))
    setSaving(true)
    setConfig((c) => ({ ...c, ...change }))
    try {
      setConfig(await updateVideoPlaybackConfig(change))
    } catch (e) {
      setConfig((c) => ({ ...c, ...before }))
      toast.error(`Failed to save video playback config: ${errorDetail(e, 'Unknown error')}`)
    } finally {
      setSaving(false)
    }
  }
  return { config, saving, save }
}

// The cast add-on's record: null until it is read, empty when it could not be.
export function useCastAddon() {
  const [addon] = useLoaded(
    () =>
      getAddon('cast').then(
        (answer) => answer?.addon || {},
        (e) => {
          console.error('Failed to load cast add-on status:', e)
          return {}
        },
      ),
    [],
  )
  return addon
}

// Family mode's configuration: null until it is read. `configure` sends a change as given and
// shows it with the server's answer, the current PIN sent with it left out; it fails as the
// server refused. `shownAtOnce` shows the change before the answer and reads the status again
// after a refusal.
export function useFamilyModeStatus() {
  const [status, setStatus] = useLoaded(getFamilyModeStatus, [], { failure: 'Failed to load family mode status:' })
  const reread = () => getFamilyModeStatus().then(setStatus).catch(() => {})
  const configure = async (change, shownAtOnce = false) => {
    if (shownAtOnce) setStatus((s) => ({ ...s, ...change }))
    let answer
    try {
      answer = await configureFamilyMode(change)
    } catch (e) {
      if (shownAtOnce) reread()
      throw e
    }
    const { current_pin: _sent, ...shown } = change
    setStatus((s) => ({ ...s, ...shown, ...answer }))
    // Turning family mode off also takes the lock away.
    if (change.enabled === false) reread()
  }
  return { status, configure }
}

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

// UPnP port forwarding: the stored switch (`storedEnabled`, followed when it changes), the
// gateway search and mapping `port`. Each search's outcome goes to `onStatus`, and null when
// the switch goes off; `busy` while the switch is saved or a search runs.
export function useUpnp({ storedEnabled, port, onStatus }) {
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
  return { enabled, busy, discover, toggle, openPort }
}

const QUEUE_POLL_MS = 2000

// The task queue's counts by status (null until read) and whether it is paused, read once and then
// every two seconds while it has work (`busy`). `togglePause` pauses or resumes it.
export function useQueueProgress() {
  const [counts, setCounts] = useState(null)
  const [paused, setPaused] = useState(false)
  const busy = counts && (counts.pending > 0 || counts.processing > 0)

  useEffect(() => {
    let alive = true
    const load = () =>
      Promise.all([getQueueStatus(), getQueuePaused()])
        .then(([status, p]) => {
          if (!alive) return
          setCounts(status?.by_status || {})
          setPaused(Boolean(p?.paused))
        })
        .catch((e) => console.error('Failed to load queue status:', e))
    if (counts === null) load()
    const timer = busy ? setInterval(load, QUEUE_POLL_MS) : null
    return () => {
      alive = false
      if (timer) clearInterval(timer)
    }
    // Only the busy flag starts and stops the poll.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [busy])

  // A refusal leaves the queue as it was and says so.
  const togglePause = async () => {
    try {
      await (paused ? resumeQueue() : pauseQueue())
      setPaused(!paused)
    } catch (e) {
      toast.error(`Failed to ${paused ? 'resume' : 'pause'} processing: ${errorDetail(e, 'Unknown error')}`)
    }
  }
  return { counts, paused, busy, togglePause }
}
