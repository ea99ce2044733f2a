import { Pause, Play } from 'lucide-react'
import { useState } from 'react'
import { getDesktopAPI } from '../../lib/desktop.js'
import toast from '../../lib/toast.js'
import { useLoaded } from '../../lib/useLoaded.js'
import { DUMPSTER_KEY } from '../directories.js'
import FamilyModeSettings from './FamilyModeSettings.jsx'
import { useQueueProgress } from './useSettingsData.js'
import { confirmAction } from '../../lib/dialog.js'
import { formatCount } from '../../lib/format.js'

const CONTINUE_WATCHING_KEY = 'mirrowdale_continueWatching'

function InterfaceSection() {
  const [continueWatching, setContinueWatching] = useState(
    () => localStorage.getItem(CONTINUE_WATCHING_KEY) !== 'false',
  )
  return (
    <section className="settings-section">
      <h3>Interface</h3>
      <label className="settings-check">
        <input
          type="checkbox"
          checked={continueWatching}
          onChange={(e) => {
            setContinueWatching(e.target.checked)
            localStorage.setItem(CONTINUE_WATCHING_KEY, String(e.target.checked))
            window.dispatchEvent(new Event('mirrowdale-settings-changed'))
          }}
        />
        Show &quot;Continue Watching&quot; panel
      </label>
    </section>
  )
}

function DumpsterSection() {
  const [path, setPath] = useState(() => localStorage.getItem(DUMPSTER_KEY) || '')
  return (
    <section className="settings-section">
      <h3>Dumpster Location</h3>
      <p className="settings-hint">
        Where pruned or discarded media is moved. Leave empty to use each watched directory’s dumpster subfolder.
      </p>
      <input
        type="text"
        className="settings-text"
        aria-label="Dumpster folder"
        placeholder="/path/to/dumpster"
        value={path}
        onChange={(e) => {
          setPath(e.target.value)
          if (e.target.value) localStorage.setItem(DUMPSTER_KEY, e.target.value)
          else localStorage.removeItem(DUMPSTER_KEY)
        }}
      />
    </section>
  )
}

// Shown while the queue has work; polls every two seconds until it has none.
function TaggingProgress() {
  const { counts, paused, busy, togglePause } = useQueueProgress()
  if (!busy) return null
  const { completed = 0, pending = 0, processing = 0 } = counts
  const total = completed + pending + processing
  const percent = total > 0 ? Math.round((completed / total) * 100) : 0
  return (
    <section className="settings-section">
      <h3>Tagging Progress</h3>
      <div className="progress-bar"><div className="progress-fill" style={{ width: `${percent}%` }} /></div>
      <div className="settings-hint">
        {paused ? 'Paused' : processing > 0 ? 'Processing...' : ''} {formatCount(pending)} remaining
      </div>
      <button
        type="button"
        title={paused ? 'Resume processing' : 'Pause processing'}
        onClick={togglePause}
      >
        {paused ? <><Play aria-hidden="true" /> Resume</> : <><Pause aria-hidden="true" /> Pause</>}
      </button>
    </section>
  )
}

// "Start on system login": hidden until the shell has said whether it is on.
export function AutostartToggle() {
  const [enabled, setEnabled] = useLoaded(() => getDesktopAPI()?.isAutostartEnabled().then(Boolean, () => false) ?? null, [])
  const [busy, setBusy] = useState(false)
  if (enabled === null) return null
  const change = async (next) => {
    setBusy(true)
    try {
      await getDesktopAPI().setAutostart(next)
      setEnabled(next)
    } catch (error) {
      toast.error(`Failed to change start on login: ${error?.message || error}`)
    } finally {
      setBusy(false)
    }
  }
  return (
    <label className="settings-check">
      <input type="checkbox" checked={enabled} disabled={busy} onChange={(e) => change(e.target.checked)} />
      Start on system login
    </label>
  )
}

function ApplicationSection() {
  const desktop = getDesktopAPI()
  if (!desktop) return null
  return (
    <section className="settings-section">
      <h3>Application</h3>
      <AutostartToggle />
      <button
        type="button"
        className="danger"
        onClick={async () => {
          const text = 'Quit Mirrowdale completely?\n\nThis will stop the background server and close the application.'
          if (await confirmAction(text, 'Quit', { danger: true })) desktop.quitApp()
        }}
      >
        Quit Application
      </button>
    </section>
  )
}

export function GeneralSettingsTab() {
  return (
    <>
      <InterfaceSection />
      <FamilyModeSettings />
      <DumpsterSection />
      <TaggingProgress />
      <ApplicationSection />
    </>
  )
}

export default GeneralSettingsTab
